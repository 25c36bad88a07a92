// The compiled-model cache of one OpenVINO device, on the real CPU device with generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openvino/openvino.hpp>

#include "openvino_model_context_manager.h"
#include "qv_plugin_async_support.h"
#include "qv_plugin_test_support.h"
#include "qv_test_errors.h"

using namespace QV;
using Params = ModelParams<ModelParamsReadAccess, 0>;

namespace {

// The generator runs once, on the first call, and later calls return the same directory. Tests
// below write extra files into it, so a new test needs file names that no other test uses.
const std::string& modelsDir() {
  static const std::string dir = QVTest::modelsGenerate({"all"});
  return dir;
}

std::string model(const std::string& name) { return modelsDir() + "/" + name; }

// One core serves the managers of this file's tests, but each manager keeps a cache of its own.
// That is why a test can expect its entry count to start at zero.
std::shared_ptr<ov::Core> coreGet() {
  static const auto core = std::make_shared<ov::Core>("");
  return core;
}

// Builds parameters with exactly one element under DEVICE; the other top-level keys come from top.
// The default top is a JSON null, not an object, so it is replaced by an empty object first. For
// example, a device of {"ExtraDeviceParams": x} with a top of {"Checksum": "abc"} gives
// {"Checksum": "abc", "DEVICE": [{"ExtraDeviceParams": x}]}. A DEVICE key in top would be
// overwritten.
Params paramsMake(const nlohmann::json& device = nlohmann::json::object(), const nlohmann::json& top = {}) {
  nlohmann::json json = top.is_object() ? top : nlohmann::json::object();
  json["DEVICE"] = nlohmann::json::array({device});
  return Params(json);
}

// Put before the expected texts of errors the manager raises itself, which are compared with this
// prefix included.
const std::string kPrefix = "OpenVINO Model Context Manager: ";

}  // namespace

// Entries are compared by pointer: the same pointer means a cache hit, another one a new
// compilation. The test keeps its own references to the entries, so an evicted one stays alive and
// its address cannot be taken by a newly compiled model.
TEST(OpenVinoModelContextManager, KeepsTenModelsAndEvictsTheLeastRecentlyUsed) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  const Params params = paramsMake();
  std::vector<std::shared_ptr<ModelCacheEntry>> first;
  for (int k = 0; k < 10; ++k)
    first.push_back(manager.getModel(model("lru_" + std::to_string(k) + ".xml"), params));
  EXPECT_EQ(manager.cacheSizeGet(), 10u);

  // Alternating between cached models compiles nothing.
  for (int round = 0; round < 3; ++round) {
    // Loading left the order of use 0, 1, ..., 9, oldest first. These hits move 0 and 5 to the
    // recent end, which leaves 1 as the oldest.
    EXPECT_EQ(manager.getModel(model("lru_0.xml"), params), first[0]);
    EXPECT_EQ(manager.getModel(model("lru_5.xml"), params), first[5]);
  }
  // The eleventh model evicts lru_1, now the least recently used.
  const auto eleventh = manager.getModel(model("lru_10.xml"), params);
  EXPECT_EQ(manager.cacheSizeGet(), 10u);
  // This hit comes before the loop on purpose: the loop then touches the nine others, so lru_10
  // ends up as the oldest entry.
  EXPECT_EQ(manager.getModel(model("lru_10.xml"), params), eleventh);
  // Index 1 is left out because asking for it would compile it again and evict another entry,
  // which would spoil the order the next step relies on.
  for (int k : {0, 2, 3, 4, 5, 6, 7, 8, 9}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(manager.getModel(model("lru_" + std::to_string(k) + ".xml"), params), first[k]);
  }
  // lru_1 comes back compiled anew, and pushes out lru_10, which was used longest ago.
  const auto again = manager.getModel(model("lru_1.xml"), params);
  EXPECT_NE(again, first[1]);
  EXPECT_EQ(manager.cacheSizeGet(), 10u);
  // Loading lru_1 evicted lru_10, so this call must compile it again. The old entry is still held
  // in eleventh, which keeps the pointer comparison meaningful.
  EXPECT_NE(manager.getModel(model("lru_10.xml"), params), eleventh);
}

TEST(OpenVinoModelContextManager, EntriesAreSharedByModelChecksumDeviceOptionsAndFileIdentityOnly) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  const std::string path = model("two_outputs.xml");
  // The identity is taken from the files as they are now and passed as the third argument, the way
  // an agent states which files it took.
  const std::string v1 = modelFilesIdentityGet(openVinoModelFilesGet(path));
  const auto plain = manager.getModel(path, paramsMake(), v1);
  struct Case {
    const char* label;
    std::string path;
    Params params;
    bool shared;
  };
  // Each case changes one thing against the plain request. Post-processing settings lie outside
  // the DEVICE element and do not affect compilation, so only that case may return the same entry.
  const Case cases[] = {
      {"post-processing settings differ",
       path,
       Params(nlohmann::json{{"DEVICE", {nlohmann::json::object()}}, {"POST_PROCESS", {{{"OutputTopK", 5}}}}}),
       true},
      {"other device options", path, paramsMake({{"ExtraDeviceParams", {{"OPENVINO_NUM_STREAMS", 2}}}}), false},
      {"another checksum", path, paramsMake(nlohmann::json::object(), {{"Checksum", "abc"}}), false},
      // The previous frame's entry is not reused for another model file with equal parameters.
      {"another model file", model("lru_3.xml"), paramsMake(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    manager.getModel(path, paramsMake(), v1);  // the previous frame: the plain parameters
    const auto entry = manager.getModel(c.path, c.params, modelFilesIdentityGet(openVinoModelFilesGet(c.path)));
    EXPECT_EQ(entry == plain, c.shared);
  }
  // An agent that took another version of the files shares nothing, and compiles nothing from the
  // files that are there now.
  manager.getModel(path, paramsMake(), v1);
  // The v1 request just above still succeeds. This one asks for an identity that matches neither a
  // cached entry nor the files on disk, so it must be refused rather than served with whatever the
  // path holds now.
  QVTest::expectRaise(
      [&] { manager.getModel(path, paramsMake(), "files v2"); }, QV::ErrorCode::InconsistentData,
      kPrefix + "the model file '" + path + "' changed after this runtime took it, so this device cannot compile the "
                "runtime's model: a runtime made after a rescan of the zoo, or in a new process, compiles the "
                "new file");
}

// A model compiled for a new version of its files drops the idle entries of older versions that
// no agent holds any more (none of them can run again), and keeps those an agent holds, those of
// other models and those with a request in flight.
TEST(OpenVinoModelContextManager, ReplacedVersionsNoAgentHoldsAreDroppedOnceTheNewestIsCompiled) {
  namespace fs = std::filesystem;
  // A folder of its own keeps the file replacement below away from the models that other tests
  // load.
  const fs::path folder = fs::path(modelsDir()) / "versions";
  fs::create_directories(folder);
  const std::string path = (folder / "model.xml").string();
  // Stands in for the agents alive at a given moment. The manager's callback reads it by
  // reference, so assigning it before a getModel call decides which versions count as held during
  // that call. It is declared before the manager and therefore outlives it.
  std::set<std::string> held;
  OpenVinoModelContextManager manager("CPU", coreGet(), [&](const std::string& modelPath, const std::string& identity) {
    // The manager also caches lru_3, so this check shows that it asks only about versions of the
    // model being replaced.
    EXPECT_EQ(modelPath, path);
    return held.count(identity) != 0;
  });
  // Version k: the files of lru_k, renamed over the model's as an installer does.
  const auto versionPut = [&](int k) {
    for (const char* extension : {".xml", ".bin"}) {
      const fs::path target = folder / (std::string("model") + extension);
      fs::copy_file(model("lru_" + std::to_string(k) + extension), target.string() + ".new",
                    fs::copy_options::overwrite_existing);
      // Renaming within one folder swaps the whole file in a single step instead of writing into
      // the old one. Both files must be in place before the identity is taken below, because it
      // covers the weights as well as the XML.
      fs::rename(target.string() + ".new", target);
    }
    return modelFilesIdentityGet(openVinoModelFilesGet(path));
  };
  const Params params = paramsMake();
  const Params streams = paramsMake({{"ExtraDeviceParams", {{"OPENVINO_NUM_STREAMS", 1}}}});
  const std::string other = model("lru_3.xml");
  manager.getModel(other, params, modelFilesIdentityGet(openVinoModelFilesGet(other)));

  const std::string v1 = versionPut(1);
  held = {v1};
  const auto first = manager.getModel(path, params, v1);
  // Other device options make a second entry for the same version, so that dropping version 1
  // later has to remove two entries.
  manager.getModel(path, streams, v1);
  const std::string v2 = versionPut(2);
  held = {v1, v2};
  const auto second = manager.getModel(path, params, v2);
  // The four are lru_3, version 1 with each of the two option sets, and version 2.
  EXPECT_EQ(manager.cacheSizeGet(), 4u) << "a version an agent holds stays";
  // The first version's agent is gone; the second's has a request in flight.
  const size_t busy = second->get_request();
  const std::string v3 = versionPut(5);
  held = {v3};
  const auto third = manager.getModel(path, params, v3);
  // Four entries plus version 3, less the two of version 1, leave three. The test still holds
  // first, so a shared pointer held outside the cache does not keep an entry in it; only the
  // callback and requests in flight do.
  EXPECT_EQ(manager.cacheSizeGet(), 3u) << "both entries of the first version go";
  // With its request back, version 2 is idle as well as unheld, so the next compilation may drop
  // it.
  second->return_request(busy);
  const std::string v4 = versionPut(4);
  held = {v4};
  manager.getModel(path, params, v4);
  // Three entries plus version 4, less versions 2 and 3, leave two.
  EXPECT_EQ(manager.cacheSizeGet(), 2u) << "the other model and the newest version stay";
  EXPECT_EQ(manager.getModel(path, params, v4), manager.getModel(path, params, v4));
  EXPECT_NE(manager.getModel(other, params, modelFilesIdentityGet(openVinoModelFilesGet(other))), nullptr);
  EXPECT_EQ(manager.cacheSizeGet(), 2u);
}

// The files a model's identity covers: an IR's weights, an ONNX model's external data files (of
// tensors in subgraphs too, each once); a damaged ONNX file names no other file.
TEST(OpenVinoModelContextManager, ModelFilesAreTheOnesOpenVinoReads) {
  const std::string dir = modelsDir();
  const std::string external = model("external_data.onnx");
  const std::string bytes = QVTest::fileRead(external);
  // Half of a valid model ends in the middle of its data, while the junk file below consists of
  // bytes whose continuation bit is set, so no number in it ever ends. In both cases the list must
  // hold just the file itself.
  const std::string cut = dir + "/cut.onnx";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const std::string junk = dir + "/junk.onnx";
  std::ofstream(junk, std::ios::binary) << std::string(64, '\xff');
  // An unknown field 100 encoded as a group (start tag, a varint field, end tag), which OpenVINO
  // reads past.
  const std::string grouped = dir + "/grouped.onnx";
  // The start tag is 100 << 3 | 3 = 803, written as a3 06; the end tag is 100 << 3 | 4 = 804,
  // written as a4 06. Between them, 08 07 is field 1 with the value 7. The external files must
  // still be found with this group present.
  std::ofstream(grouped, std::ios::binary) << bytes << "\xa3\x06\x08\x07\xa4\x06";
  struct Case {
    std::string path;
    std::vector<std::string> files;
  };
  // The model's own path comes first in each list. The names after it must be written in sorted
  // order, since the result is sorted from its second element on before the comparison.
  const Case cases[] = {
      {model("two_outputs.xml"), {model("two_outputs.xml"), model("two_outputs.bin")}},
      {model("two_outputs.onnx"), {model("two_outputs.onnx")}},
      {external, {external, model("one"), model("two"), model("yes")}},
      {grouped, {grouped, model("one"), model("two"), model("yes")}},
      {cut, {cut}},
      {junk, {junk}},
      {model("two_outputs.blob"), {model("two_outputs.blob")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files = openVinoModelFilesGet(c.path);
    // Stops the test on an empty list, for which front() and begin() + 1 below would be undefined.
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), c.path);
    std::sort(files.begin() + 1, files.end());
    EXPECT_EQ(files, c.files) << c.path;
  }
  // And OpenVINO runs the model from those files.
  OpenVinoModelContextManager manager("CPU", coreGet());
  EXPECT_EQ(manager.getModel(external, paramsMake(), modelFilesIdentityGet(openVinoModelFilesGet(external)))
                ->outputsGet()
                .size(),
            2u);
}

namespace {

// Protocol-buffer bytes: a length-delimited field, and a tensor whose external data entries name
// the locations given.
std::string protoVarint(uint64_t value) {
  // Writes seven bits per byte, lowest group first, with the high bit set on each byte except the
  // last. For example, 300 becomes ac 02: 300 & 0x7f is 2c, plus the high bit gives ac, and 300 >>
  // 7 is 2. Zero gives a single zero byte.
  std::string bytes;
  for (; value >= 0x80; value >>= 7)
    bytes += static_cast<char>((value & 0x7f) | 0x80);
  return bytes + static_cast<char>(value);
}

// The tag is the field number shifted left by three, with wire type 2 for length-delimited data:
// field 13 gives 13 << 3 | 2 = 106, or 6a. The length counts the bytes of the content, not of the
// tag.
std::string protoField(uint64_t field, const std::string& bytes) {
  return protoVarint(field << 3 | 2) + protoVarint(bytes.size()) + bytes;
}

// Each location becomes a key and value entry in the tensor's external data (field 13), and the
// tensor is wrapped as an initializer of the graph (field 5). The result is graph content, so
// callers wrap it in field 7, the model's graph. Results can be joined, because repeated fields
// simply follow one another.
std::string onnxTensorNaming(const std::vector<std::string>& locations) {
  std::string tensor;
  for (const std::string& location : locations)
    tensor += protoField(13, protoField(1, "location") + protoField(2, location));
  return protoField(5, tensor);
}

}  // namespace

// What an ONNX file names costs a bounded effort: of a tensor's many entries only its last location
// counts, as for OpenVINO; a file naming more distinct files than the bound is refused in words.
TEST(OpenVinoModelContextManager, AnOnnxFileNamingManyFilesCostsABoundedEffort) {
  const std::string dir = modelsDir();
  std::vector<std::string> entries;
  for (int i = 0; i < 20000; ++i)
    entries.push_back("f" + std::to_string(i));
  // A single tensor carries the locations f0 to f19999, so only f19999 may be listed. The test
  // never creates that file: listing the names does not need the files to exist.
  const std::string one = dir + "/one_tensor_many_entries.onnx";
  std::ofstream(one, std::ios::binary) << protoField(7, onnxTensorNaming(entries));
  EXPECT_EQ(openVinoModelFilesGet(one), (std::vector<std::string>{one, dir + "/f19999"}));

  std::string graph;
  // The inclusive bound gives 65537 tensors with distinct names, one more than the limit quoted in
  // the message.
  for (int i = 0; i <= 65536; ++i)
    graph += onnxTensorNaming({"f" + std::to_string(i)});
  const std::string many = dir + "/many_tensors.onnx";
  std::ofstream(many, std::ios::binary) << protoField(7, graph);
  QVTest::expectRaise([&] { openVinoModelFilesGet(many); }, ErrorCode::IncorrectParameter,
                      kPrefix + "the ONNX model '" + many + "' names more than 65536 external data files");
}

TEST(OpenVinoModelContextManager, CacheKeyNamesModelChecksumAndSortedDeviceOptions) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  struct Case {
    Params params;
    std::string key;
  };
  // The model m.xml does not exist, as the key is built from the path and parameters alone. Option
  // b is given before a, yet the key has a first, so the order in which options are written cannot
  // split the cache. Parameters without a DEVICE element give the same key as an empty one.
  const Case cases[] = {
      {paramsMake(), "m.xml||{}"},
      {paramsMake({{"ExtraDeviceParams", {{"b", 1}, {"a", {2, 3}}}}}, {{"Checksum", "c0ffee"}}),
       "m.xml|c0ffee|{\"a\":[2,3],\"b\":1}"},
      {Params(nlohmann::json::object()), "m.xml||{}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manager.generateCacheKey("m.xml", c.params), c.key);
  // The file identity is appended after one more separator only when it is given; the keys above
  // end with the options.
  EXPECT_EQ(manager.generateCacheKey("m.xml", paramsMake(), "1:2:16:3.4:5.6;"), "m.xml||{}|1:2:16:3.4:5.6;");
}

TEST(OpenVinoModelContextManager, DeviceOptionsBecomeOpenVinoProperties) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  // Without options the only property set is the throughput hint.
  const ov::AnyMap defaults = manager.buildOpenVinoConfig(paramsMake());
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults.at("PERFORMANCE_HINT").as<ov::hint::PerformanceMode>(), ov::hint::PerformanceMode::THROUGHPUT);

  const Params all = paramsMake({{"ExtraDeviceParams",
                                  {{"OPENVINO_ENABLE_CPU_PINNING", false},
                                   {"OPENVINO_INFERENCE_NUM_THREADS", 2},
                                   {"OPENVINO_NUM_STREAMS", 2},
                                   {"OPENVINO_DENORMALS_OPTIMIZATION", true},
                                   {"SOMETHING_ELSE", "ignored"}}}});
  const ov::AnyMap config = manager.buildOpenVinoConfig(all);
  // The four known options and the default hint make five. SOMETHING_ELSE is dropped without an
  // error, so a misspelt option goes unnoticed.
  EXPECT_EQ(config.size(), 5u);
  EXPECT_FALSE(config.at("ENABLE_CPU_PINNING").as<bool>());
  EXPECT_EQ(config.at("INFERENCE_NUM_THREADS").as<int>(), 2);
  EXPECT_EQ(config.at("NUM_STREAMS").as<int>(), 2);
  EXPECT_TRUE(config.at("CPU_DENORMALS_OPTIMIZATION").as<bool>());
  // OpenVINO accepts them as they are.
  const auto entry = manager.getModel(model("two_outputs.xml"), all);
  // Reading the values back from the compiled model shows that OpenVINO applied the options, not
  // merely that it accepted the map.
  EXPECT_EQ(entry->compiledModel.get_property("NUM_STREAMS").as<ov::streams::Num>().num, 2);
  EXPECT_EQ(entry->compiledModel.get_property("INFERENCE_NUM_THREADS").as<int>(), 2);
}

TEST(OpenVinoModelContextManager, InvalidDeviceOptionsFailWithTheirKey) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  struct Case {
    nlohmann::json extra;
    std::string message;
  };
  // Types are checked strictly: "true", 1 and "4" are not converted. The last count is 2^32 + 2,
  // which would become a valid-looking 2 if cut to 32 bits.
  const Case cases[] = {
      {{{"OPENVINO_NUM_STREAMS", 0}}, "OPENVINO_NUM_STREAMS must be >= 1"},
      {{{"OPENVINO_NUM_STREAMS", -4}}, "OPENVINO_NUM_STREAMS must be >= 1"},
      {{{"OPENVINO_ENABLE_CPU_PINNING", "true"}}, "Invalid type for OPENVINO_ENABLE_CPU_PINNING (must be boolean)"},
      {{{"OPENVINO_DENORMALS_OPTIMIZATION", 1}}, "Invalid type for OPENVINO_DENORMALS_OPTIMIZATION (must be boolean)"},
      {{{"OPENVINO_INFERENCE_NUM_THREADS", 1.5}}, "Invalid type for OPENVINO_INFERENCE_NUM_THREADS (must be integer)"},
      {{{"OPENVINO_INFERENCE_NUM_THREADS", "4"}}, "Invalid type for OPENVINO_INFERENCE_NUM_THREADS (must be integer)"},
      // A count OpenVINO's 32-bit property cannot hold is refused rather than cut.
      {{{"OPENVINO_NUM_STREAMS", 4294967298ll}}, "OPENVINO_NUM_STREAMS must be <= 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    const Params params = paramsMake({{"ExtraDeviceParams", c.extra}});
    QVTest::expectRaise([&] { manager.getModel(model("two_outputs.xml"), params); }, ErrorCode::IncorrectParameter,
                        kPrefix + c.message);
  }
  // Options are rejected before an entry is stored, so the failed calls leave the cache empty.
  EXPECT_EQ(manager.cacheSizeGet(), 0u);
}

TEST(OpenVinoModelContextManager, ModelFilesByExtension) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  const Params params = paramsMake();
  // Compiled formats and an imported blob all load.
  for (const char* name : {"two_outputs.xml", "two_outputs.onnx", "two_outputs.blob"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(manager.getModel(model(name), params)->outputsGet().size(), 2u);
  }

  // The content is a valid model, so the refusal below can only come from the upper-case
  // extension: extensions are matched with their case.
  const std::string upper = modelsDir() + "/copy.XML";
  std::ofstream(upper) << QVTest::fileRead(model("two_outputs.xml"));
  const std::string junkBlob = modelsDir() + "/junk.blob";
  std::ofstream(junkBlob) << "not a compiled model";
  const std::string missingXml = modelsDir() + "/missing.xml";
  struct Case {
    std::string path;
    ErrorCode code;
    std::string message;  // of the error's own line
  };
  // These errors are raised by the manager itself, so code and text are fixed. A missing blob
  // belongs here because the manager opens blobs itself, whereas a missing XML file is reported by
  // OpenVINO and appears in the next group.
  const Case cases[] = {
      {model("two_outputs.bin"), ErrorCode::NotImplemented, kPrefix + "Unsupported model file extension: .bin"},
      {upper, ErrorCode::NotImplemented, kPrefix + "Unsupported model file extension: .XML"},
      {modelsDir() + "/missing.blob", ErrorCode::FileNotFound,
       kPrefix + "Failed to open model blob file: " + modelsDir() + "/missing.blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QVTest::expectRaise([&] { manager.getModel(c.path, params); }, c.code, c.message);
  }
  // OpenVINO's own failures come first in the text, then the context.
  struct Continued {
    std::string path;
    std::string context;
  };
  for (const Continued& c : {Continued{missingXml, "Failed to compile " + missingXml + " for device CPU."},
                             Continued{junkBlob, "Failed to import " + junkBlob +
                                                     " for device CPU. Is model compiled for correct device?"}}) {
    SCOPED_TRACE(c.path);
    QVTest::expectRaise([&] { manager.getModel(c.path, params); }, ErrorCode::Continued,
                        "{text}\n...\n[ERROR]<continued>\n" + c.context);
  }
  // The three entries are the formats loaded at the start of the test.
  EXPECT_EQ(manager.cacheSizeGet(), 3u);  // failures cache nothing
}

TEST(OpenVinoModelContextManager, MetadataOfInputsAndOutputs) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  const Params params = paramsMake();
  struct Output {
    std::string name;  // empty: the name the IR writer gave is not checked
    std::vector<size_t> shape;
    size_t bytes;
  };
  struct Case {
    std::string file;
    std::vector<QVType> inputs;
    std::vector<Output> outputs;
    bool dynamic;
    size_t staticBytes;
  };
  // Byte sizes follow from shape times four bytes per float: {1, 4} gives 16 and {1, 1} gives 4,
  // together 20. An output of unknown shape reports an empty shape and zero bytes, and adds
  // nothing to the static total.
  const Case cases[] = {
      {"two_outputs.xml", {QV_FLT}, {{"1", {1, 4}, 16}, {"2", {1, 1}, 4}}, false, 20},
      {"named_outputs.xml", {QV_FLT}, {{"plus_one", {1, 4}, 16}, {"total", {1, 1}, 4}}, false, 20},
      {"two_inputs.xml", {QV_FLT, QV_FLT}, {{"", {1, 4}, 16}}, false, 16},
      {"uint8_input.xml", {QV_UINT8}, {{"", {1, 4}, 16}}, false, 16},
      {"dynamic_output.xml", {QV_FLT}, {{"", {}, 0}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto entry = manager.getModel(model(c.file), params);
    // The counts are asserted, not just expected, because the loops below index the entry's lists
    // by the positions of the expected ones.
    ASSERT_EQ(entry->inputsGet().size(), c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i)
      EXPECT_EQ(entry->inputsGet()[i].qvType, c.inputs[i]);
    ASSERT_EQ(entry->outputsGet().size(), c.outputs.size());
    for (size_t k = 0; k < c.outputs.size(); ++k) {
      const ModelCacheEntry::OutputInfo& output = entry->outputsGet()[k];
      if (!c.outputs[k].name.empty()) {
        EXPECT_EQ(output.name, c.outputs[k].name);
      }
      EXPECT_EQ(output.shape, c.outputs[k].shape);
      EXPECT_EQ(output.byteSize, c.outputs[k].bytes);
      EXPECT_EQ(output.qvType, QV_FLT);
    }
    EXPECT_EQ(entry->dynamicOutputsGet(), c.dynamic);
    EXPECT_EQ(entry->staticOutputBytesGet(), c.staticBytes);
  }
  // Half precision has no counterpart in the type mapping, so the load already fails while the
  // model is being described, before a frame could run.
  QVTest::expectRaise([&] { manager.getModel(model("half_output.xml"), params); }, ErrorCode::NotSupported,
                      kPrefix + "Unsupported Element Type in toQvType: f16");
}

TEST(OpenVinoModelContextManager, RequestPoolHandsOutTheLastReturnedFirst) {
  OpenVinoModelContextManager manager("CPU", coreGet());
  const auto entry = manager.getModel(model("two_outputs.xml"),
                                      paramsMake({{"ExtraDeviceParams", {{"OPENVINO_NUM_STREAMS", 4}}}}));
  // The pool size is read from the entry rather than assumed to be the number of streams
  // requested.
  const size_t pool = entry->poolSizeGet();
  ASSERT_GE(pool, 2u);
  std::vector<size_t> order;
  for (size_t i = 0; i < pool; ++i)
    order.push_back(entry->get_request());
  // An untouched pool hands out its highest index first: with four requests the order is 3, 2, 1,
  // 0.
  for (size_t i = 0; i < pool; ++i)
    EXPECT_EQ(order[i], pool - 1 - i);
  entry->return_request(1);
  EXPECT_EQ(entry->get_request(), 1u);

  // With every request busy, a taker and an idle wait block until requests come back.
  auto taker = std::async(std::launch::async, [&] { return entry->get_request(); });
  // A timeout here means the taker is still blocked. The pause is kept short because the passing
  // case waits through all of it.
  EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  entry->return_request(2);
  // The taker receives the index just returned, so the whole pool is busy again when the idle wait
  // starts.
  EXPECT_EQ(taker.get(), 2u);
  auto idle = std::async(std::launch::async, [&] { entry->wait_for_idle(); });
  // Returns each request but the last. With a pool of four that is 0, 1 and 2, and the idle wait
  // must go on for request 3.
  for (size_t i = 0; i + 1 < pool; ++i)
    entry->return_request(i);
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  entry->return_request(pool - 1);
  // The long limit only allows for a slow machine; the wait ends as soon as the idle thread does.
  EXPECT_EQ(idle.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // The pool size is the first index past the end, so this checks the exact bound.
  QVTest::expectRaise([&] { entry->request_at(pool); }, ErrorCode::OperationFailed,
                      kPrefix + "Infer request index " + std::to_string(pool) +
                          " is out of range for request pool size " + std::to_string(pool));
}

TEST(OpenVinoModelContextManager, NullCoreIsRefused) {
  // The constructor itself must raise, so no manager can exist without a core and fail only at its
  // first model.
  QVTest::expectRaise([] { OpenVinoModelContextManager("CPU", nullptr); }, ErrorCode::OperationFailed,
                      kPrefix + "OpenVINO core is null");
}
