// Class label dictionaries: the process-wide cache keyed by path and checksum, its eviction
// beyond a hundred files, failed loads, concurrent callers, and the lookup of a class index.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postprocess_test_support.h"
#include "qv_model_parameters.h"
#include "qv_class_labels.h"
#include "qv_test_errors.h"

using PostprocessTest::fileWrite;
using Params = QV::ModelParams<QV::ModelParamsWriteAccess, 0>;
using QV::ClassLabelsRegistry;
using QV::LabelDictionary;

namespace {

// Model parameters naming a labels file, with a top-level checksum unless it is null.
std::string modelText(const std::string& labelsPath, const nlohmann::json& checksum = nullptr) {
  // The JSON library makes an object of a brace list of pairs led by strings and an array of other
  // lists, so POST_PROCESS becomes an array holding one object.
  nlohmann::json model = {{"POST_PROCESS", {{{"LabelsPath", labelsPath}}}}};
  // For null the key is left out, not written as null; an empty string or a number is still passed
  // on as given.
  if (!checksum.is_null())
    model["Checksum"] = checksum;
  return model.dump();
}

LabelDictionary dictionaryGet(const std::string& labelsPath, const nlohmann::json& checksum = nullptr) {
  // Each call parses fresh parameters, so a shared result comes from the registry and not from a
  // reused Params object.
  Params params(modelText(labelsPath, checksum));
  // The registry outlives each test, so every test uses file names of its own to keep clear of
  // entries left by the others.
  return ClassLabelsRegistry::instance().dictionaryGet(params);
}

}  // namespace

TEST(ClassLabelsRegistry, LoadsOnceAndSharesTheDictionary) {
  const std::string path = fileWrite("shared.json", R"({"0": "person", "1": "bicycle"})");
  const LabelDictionary first = dictionaryGet(path, "abc");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, nlohmann::json({{"0", "person"}, {"1", "bicycle"}}));

  // A cached dictionary is not read again: the changed file goes unseen.
  fileWrite("shared.json", R"({"0": "changed"})");
  // This compares pointers, not contents: it holds only if the very same object comes back.
  EXPECT_EQ(dictionaryGet(path, "abc"), first);
}

TEST(ClassLabelsRegistry, KeysByPathAndChecksum) {
  const std::string path = fileWrite("checksums.json", R"({"0": "first"})");
  const LabelDictionary plain = dictionaryGet(path);
  fileWrite("checksums.json", R"({"0": "second"})");
  const LabelDictionary other = dictionaryGet(path, "v2");
  fileWrite("checksums.json", R"({"0": "third"})");
  // The file now says "third", so a separate key for the empty checksum would load that text and
  // differ from plain.
  const LabelDictionary empty = dictionaryGet(path, "");

  EXPECT_EQ((*plain)["0"], "first");
  EXPECT_EQ((*other)["0"], "second");
  // An empty checksum is the same model identity as none at all.
  EXPECT_EQ(empty, plain);
  EXPECT_EQ(dictionaryGet(path, "v2"), other);
}

TEST(ClassLabelsRegistry, PathAndChecksumDoNotRunTogether) {
  // "ab.json" with checksum "x" must not hit the entry of a file called "ab.jsonx".
  const std::string joined = fileWrite("ab.jsonx", R"({"0": "joined"})");
  const std::string path = fileWrite("ab.json", R"({"0": "separate"})");
  // Guards the premise: if the two strings differed, a key made by plain concatenation would go
  // unnoticed below.
  ASSERT_EQ(path + "x", joined);
  // The joined file must be loaded first, so that its entry is there for the second lookup to hit
  // by mistake.
  EXPECT_EQ((*dictionaryGet(joined))["0"], "joined");
  EXPECT_EQ((*dictionaryGet(path, "x"))["0"], "separate");
}

TEST(ClassLabelsRegistry, EvictsTheLeastRecentlyUsedBeyondOneHundred) {
  auto name = [](int k) { return "lru_" + std::to_string(k) + ".json"; };
  std::vector<std::string> paths;
  // Files 0 to 100 are 101 paths, one more than the registry keeps.
  for (int k = 0; k <= 100; ++k)
    paths.push_back(fileWrite(name(k), R"({"0": "old"})"));

  const LabelDictionary first = dictionaryGet(paths[0]);
  const LabelDictionary second = dictionaryGet(paths[1]);
  // With 0 and 1 above this makes 100 entries; those left by earlier tests were used longer ago
  // and go first.
  for (int k = 2; k < 100; ++k)
    dictionaryGet(paths[k]);
  // The registry is full; using the first again makes the second the least recently used.
  EXPECT_EQ(dictionaryGet(paths[0]), first);
  dictionaryGet(paths[100]);

  // Rewritten only after the eviction, so the text read tells a cached dictionary ("old") from a
  // reloaded one ("new").
  fileWrite(name(0), R"({"0": "new"})");
  fileWrite(name(1), R"({"0": "new"})");
  EXPECT_EQ(dictionaryGet(paths[0]), first);
  const LabelDictionary reloaded = dictionaryGet(paths[1]);
  // Holding second keeps its address taken, so the reloaded object cannot land there and compare
  // equal by chance.
  EXPECT_NE(reloaded, second);
  EXPECT_EQ((*reloaded)["0"], "new");
  // An evicted dictionary lives on with its holders.
  EXPECT_EQ((*second)["0"], "old");
}

TEST(ClassLabelsRegistry, ModelWithoutLabelsGetsAFreshEmptyObject) {
  for (const std::string text : {R"({})", R"({"POST_PROCESS": [{"LabelsPath": ""}]})"}) {
    Params params(text);
    const LabelDictionary dict = ClassLabelsRegistry::instance().dictionaryGet(params);
    ASSERT_NE(dict, nullptr) << text;
    EXPECT_EQ(*dict, nlohmann::json::object()) << text;
    // dict is still held here, so a second fresh object must have a different address.
    EXPECT_NE(ClassLabelsRegistry::instance().dictionaryGet(params), dict) << "not cached: " << text;
  }
}

TEST(ClassLabelsRegistry, FailedLoadsRaiseAndCacheNothing) {
  // Composed by hand because fileWrite would create the file; it names the one written further
  // down.
  const std::string missing = QVTest::testRootGet() + "/postprocess/missing.json";
  QVTest::expectRaise([&] { dictionaryGet(missing); }, QV::ErrorCode::FileRead, "Error reading file " + missing);

  // Valid JSON that parses but is not an object, so it gets past the parser and fails the check
  // after it.
  const std::string array = fileWrite("array.json", R"(["person", "bicycle"])");
  QVTest::expectRaise([&] { dictionaryGet(array); }, QV::ErrorCode::ExecutionFailed,
                      "Condition 'dict.is_object() is true' is not met: dict.is_object() is false");

  // The trailing comma is column 15, so the parser, expecting another key, stops at the brace in
  // column 16.
  const std::string broken = fileWrite("broken.json", R"({"0": "person",})");
  QVTest::expectRaise([&] { dictionaryGet(broken); }, QV::ErrorCode::ParseError,
                      "[json.exception.parse_error.101] parse error at line 1, column 16: syntax error while parsing "
                      "object key - unexpected '}'; expected string literal");

  // Once the files are sound, each loads: nothing of the failures was kept.
  fileWrite("missing.json", R"({"0": "a"})");
  // Same paths and again no checksum, hence the same keys as the failed loads; a kept failure
  // would surface here.
  fileWrite("array.json", R"({"0": "b"})");
  fileWrite("broken.json", R"({"0": "c"})");
  EXPECT_EQ((*dictionaryGet(missing))["0"], "a");
  EXPECT_EQ((*dictionaryGet(array))["0"], "b");
  EXPECT_EQ((*dictionaryGet(broken))["0"], "c");
}

TEST(ClassLabelsRegistry, ChecksumThatIsNotTextRaisesTheTypeError) {
  const std::string path = fileWrite("typed.json", R"({"0": "person"})");
  // The labels file itself is sound, so the error can come only from the numeric checksum.
  QVTest::expectRaise<nlohmann::json::type_error>(
      [&] { dictionaryGet(path, 42); },
      "[json.exception.type_error.302] parameter 'Checksum': type must be string, but is number");
}

TEST(LabelGet, TextUnderTheIndexElseTheIndexItself) {
  // "02" must not answer for index 2, as keys are matched as text, which is also how "-1" is
  // found.
  const auto dict = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"0", "person"}, {"1", 5}, {"-1", "negative"}, {"02", "padded"}, {"2", nullptr}});
  struct Case {
    LabelDictionary labels;
    int32_t index;
    std::string expected;
  };
  // The last three have no usable entry: no dictionary, an array whose element 0 must not be taken
  // as label 0, and an empty object.
  const Case cases[] = {
      {dict, 0, "person"},
      {dict, 1, "1"},  // not a string
      {dict, 2, "2"},  // null
      {dict, 7, "7"},  // absent
      {dict, -1, "negative"},
      {dict, -5, "-5"},
      {nullptr, 3, "3"},
      {std::make_shared<const nlohmann::json>(nlohmann::json::array({"zero"})), 0, "0"},
      {std::make_shared<const nlohmann::json>(nlohmann::json::object()), 0, "0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QV::labelGet(c.labels, c.index), c.expected) << "index " << c.index;
}

TEST(ClassLabelsRegistry, ConcurrentCallersShareOneDictionary) {
  const std::string path = fileWrite("concurrent.json", R"({"0": "person"})");
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated.
  std::vector<LabelDictionary> seen(8);
  std::vector<std::thread> threads;
  // k is captured by value because the loop goes on changing it while the threads run.
  for (size_t k = 0; k < seen.size(); ++k)
    threads.emplace_back([&, k] { seen[k] = dictionaryGet(path, "concurrent"); });
  // Joining all threads first makes their writes to seen visible to the comparison.
  for (std::thread& t : threads)
    t.join();
  for (const LabelDictionary& dict : seen)
    EXPECT_EQ(dict, seen[0]);
}
