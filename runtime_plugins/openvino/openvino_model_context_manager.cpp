#include "openvino_model_context_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "qv_checked_size.h"
#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_plugin_async_support.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(Tamsel);

namespace {

const std::string kPrefix = "OpenVINO Model Context Manager: ";

// Whether the thread runs a request's completion (ModelCacheEntry::CompletionScope).
thread_local bool completionRunning = false;

// Entries whose last reference went on a completion thread, each destroyed on a detached thread.
class EntryReleases {
 public:
  EntryReleases() = default;
  EntryReleases(const EntryReleases&) = delete;
  EntryReleases& operator=(const EntryReleases&) = delete;
  // At exit: a release still under way runs inside OpenVINO, whose libraries end next.
  ~EntryReleases() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::milliseconds(2500), [this] { return state->pending == 0; });
  }

  void add(ModelCacheEntry* entry) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->pending;
    }
    try {
      std::thread([held = state, entry] {
        Platform::threadNameSet("QVModelRelease");
        delete entry;
        std::lock_guard<std::mutex> lock(held->mutex);
        --held->pending;
        held->changed.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // Destroying it here would wait for this very completion: the entry is left.
      std::lock_guard<std::mutex> lock(state->mutex);
      --state->pending;
      QV_WARNING(ErrorCode::OperationFailed, kPrefix + "A model released during its completion is kept: " + e.what());
    }
  }

  size_t pendingGet() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->pending;
  }

 private:
  // Shared with the release threads, which may outlive this object at exit.
  struct State {
    std::mutex mutex;  // guards pending
    std::condition_variable changed;
    size_t pending = 0;
  };
  const std::shared_ptr<State> state = std::make_shared<State>();
};

// Each process's own: a forked child has none of the parent's release threads.
EntryReleases& entryReleasesGet() {
  static Platform::ProcessLocal<EntryReleases> releases;
  return releases.get();
}

QVType toQvType(const ov::element::Type& type) {
  switch (static_cast<ov::element::Type_t>(type)) {
    case ov::element::Type_t::f32: return QV_FLT;
    case ov::element::Type_t::f64: return QV_DBL;
    case ov::element::Type_t::i8: return QV_INT8;
    case ov::element::Type_t::i16: return QV_INT16;
    case ov::element::Type_t::i32: return QV_INT32;
    case ov::element::Type_t::i64: return QV_INT64;
    case ov::element::Type_t::u8: return QV_UINT8;
    case ov::element::Type_t::u16: return QV_UINT16;
    case ov::element::Type_t::u32: return QV_UINT32;
    case ov::element::Type_t::u64: return QV_UINT64;
    default:
      QV_ERROR(ErrorCode::NotSupported, kPrefix + "Unsupported Element Type in toQvType: " + type.get_type_name());
  }
}

template <typename T>
std::optional<T> compiledPropertyGet(const ov::CompiledModel& model, const std::string& name) {
  try {
    return model.get_property(name).as<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The "location" of every tensor of an ONNX file (a protocol buffer) whose data lies in another
// file, in the order met: of the graph's initialisers and sparse initialisers, of its nodes'
// tensor and graph attributes (subgraphs too) and of its functions' nodes, each once. Read field by
// field, the tensors' own data and unknown fields (groups too) skipped; a file that cannot be read this way names none (OpenVINO
// then says what is wrong with it). Of a tensor's entries only the last "location" counts, as for
// OpenVINO; a file naming more than kLocationsMax files is refused.
class OnnxLocationsReader {
 public:
  explicit OnnxLocationsReader(const std::string& path) : path(path), in(path, std::ios::binary) {
    if (in) {
      in.seekg(0, std::ios::end);
      fileEnd = static_cast<uint64_t>(in.tellg());
      in.seekg(0);
    }
  }

  std::vector<std::string> read() {
    if (!in || !message(fileEnd, Kind::Model, 0))
      return {};
    return locations;
  }

  // More distinct locations than this make the model refused: its identity, a line per file
  // checked before and after each compile, is held by every agent of it.
  static constexpr size_t kLocationsMax = 65536;

 private:
  // The messages whose fields lead to a tensor.
  enum class Kind { Model, Graph, Node, Attribute, Function, Tensor, SparseTensor, Entry, Skipped };
  static constexpr int kDepthMax = 64;
  static constexpr uint64_t kLocationSizeMax = 4096;

  // The kind of a length-delimited field of a message of the kind, or none: skipped.
  static std::optional<Kind> fieldKind(Kind kind, uint64_t field) {
    switch (kind) {
      case Kind::Model:
        return field == 7 ? std::optional<Kind>(Kind::Graph) : field == 25 ? std::optional<Kind>(Kind::Function)
                                                                           : std::nullopt;
      case Kind::Graph:
        return field == 1 ? std::optional<Kind>(Kind::Node)
               : field == 5 ? std::optional<Kind>(Kind::Tensor)
               : field == 15 ? std::optional<Kind>(Kind::SparseTensor)
                             : std::nullopt;
      case Kind::Function:
        return field == 7 ? std::optional<Kind>(Kind::Node) : std::nullopt;
      case Kind::Node:
        return field == 5 ? std::optional<Kind>(Kind::Attribute) : std::nullopt;
      case Kind::Attribute:
        return field == 5 || field == 10 ? std::optional<Kind>(Kind::Tensor)
               : field == 6 || field == 11 ? std::optional<Kind>(Kind::Graph)
               : field == 22 || field == 23 ? std::optional<Kind>(Kind::SparseTensor)
                                            : std::nullopt;
      case Kind::SparseTensor:
        return field == 1 || field == 2 ? std::optional<Kind>(Kind::Tensor) : std::nullopt;
      case Kind::Tensor:
        return field == 13 ? std::optional<Kind>(Kind::Entry) : std::nullopt;
      case Kind::Entry:
      case Kind::Skipped:
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int byte = in.get();
      if (byte == std::char_traits<char>::eof())
        return false;
      value |= uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0)
        return true;
    }
    return false;
  }

  uint64_t position() { return static_cast<uint64_t>(in.tellg()); }

  bool skipTo(uint64_t offset) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in);
  }

  // A field of a number's wire type (varint, 64 or 32 bits), after its tag.
  bool numberSkip(uint64_t wireType) {
    uint64_t scratch = 0;
    if (wireType == 0)
      return varint(scratch);
    return skipTo(position() + (wireType == 1 ? 8 : 4));
  }

  // The fields up to end of one message of the kind; of a group (group: its field number; an old
  // encoding of a message, which a reader skips as an unknown field), up to its end tag.
  bool message(uint64_t end, Kind kind, int depth, uint64_t group = 0) {
    if (depth > kDepthMax)
      return false;
    std::string key;
    std::string value;
    // A tensor's location, set by its entries (the last one counts).
    std::optional<std::string> outer;
    if (kind == Kind::Tensor)
      outer = std::exchange(tensorLocation, std::nullopt);
    while (position() < end) {
      uint64_t tag = 0;
      if (!varint(tag))
        return false;
      const uint64_t field = tag >> 3;
      switch (tag & 7) {
        case 0:
        case 1:
        case 5:
          if (!numberSkip(tag & 7))
            return false;
          break;
        case 3:
          if (!message(end, Kind::Skipped, depth + 1, field))
            return false;
          break;
        case 4:
          return group != 0 && field == group;
        case 2: {
          uint64_t size = 0;
          if (!varint(size) || size > end - std::min(end, position()))
            return false;
          const uint64_t fieldEnd = position() + size;
          const std::optional<Kind> inner = fieldKind(kind, field);
          if (kind == Kind::Entry && (field == 1 || field == 2) && size <= kLocationSizeMax) {
            std::string& text = field == 1 ? key : value;
            text.resize(static_cast<size_t>(size));
            if (!in.read(&text[0], static_cast<std::streamsize>(size)))
              return false;
          } else if (inner) {
            if (!message(fieldEnd, *inner, depth + 1))
              return false;
          }
          if (!skipTo(fieldEnd))
            return false;
          break;
        }
        default:
          return false;
      }
    }
    if (kind == Kind::Entry && key == "location" && !value.empty())
      tensorLocation = value;
    if (kind == Kind::Tensor) {
      if (tensorLocation && seen.insert(*tensorLocation).second) {
        if (seen.size() > kLocationsMax)
          QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "the ONNX model '" + valueQuote(path) +
                                                      "' names more than " + std::to_string(kLocationsMax) +
                                                      " external data files");
        locations.push_back(*tensorLocation);
      }
      tensorLocation = std::move(outer);
    }
    return group == 0 && position() == end;
  }

  std::string path;
  std::ifstream in;
  uint64_t fileEnd = 0;
  std::vector<std::string> locations;  // in the order met
  std::set<std::string> seen;          // the same
  std::optional<std::string> tensorLocation;
};

std::vector<std::string> onnxExternalDataLocationsGet(const std::string& modelPath) {
  return OnnxLocationsReader(modelPath).read();
}

// ---- the compiled models of our own in the compiled-model cache folder ----

// Two 64-bit lanes over the bytes given, eight at a time: the name of a compiled model in the
// cache is this over what it was compiled from, so the same files (whatever their times) find it
// again and other contents never do.
class ContentHash {
 public:
  void add(const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      m_word |= uint64_t{bytes[i]} << (8 * m_filled);
      if (++m_filled == 8)
        wordAdd();
    }
  }
  void add(const std::string& text) {
    const uint64_t size = text.size();
    add(&size, sizeof size);
    add(text.data(), text.size());
  }
  void wordsGet(uint64_t (&words)[2]) {
    if (m_filled > 0)
      wordAdd();
    words[0] = m_first;
    words[1] = m_second;
  }
  std::string hexGet() {
    if (m_filled > 0)
      wordAdd();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint64_t lane : {m_first, m_second})
      for (int shift = 60; shift >= 0; shift -= 4)
        text += digits[(lane >> shift) & 0xF];
    return text;
  }

 private:
  void wordAdd() {
    m_first = (m_first ^ m_word) * 0x100000001B3ull;
    m_first ^= m_first >> 29;
    m_second = (m_second ^ (m_word + 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
    m_second ^= m_second >> 31;
    m_word = 0;
    m_filled = 0;
  }
  uint64_t m_first = 0xCBF29CE484222325ull;
  uint64_t m_second = 0x84222325CBF29CE4ull;
  uint64_t m_word = 0;
  unsigned m_filled = 0;
};

// The file name, in the cache folder, of the model of these files compiled for this device with
// this configuration by this OpenVINO: over the files' names and contents, read a piece at a
// time (never held whole). Empty when a file is no regular file or cannot be read: the
// compilation then says why.
std::string compiledBlobNameGet(const std::vector<std::string>& files, const std::string& deviceName,
                                const ov::AnyMap& config) {
  ContentHash hash;
  hash.add(std::string(ov::get_openvino_version().buildNumber));
  hash.add(deviceName);
  for (const auto& [name, value] : config)
    hash.add(name + "=" + value.as<std::string>());
  std::vector<char> piece(1 << 20);
  for (const std::string& file : files) {
    hash.add(file);
    // Never a pipe or a device, whose reading may wait or never end.
    std::error_code failed;
    if (!std::filesystem::is_regular_file(file, failed))
      return std::string();
    std::ifstream in(file, std::ios::binary);
    if (!in)
      return std::string();
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      hash.add(piece.data(), static_cast<size_t>(in.gcount()));
    }
    if (!in.eof())
      return std::string();
  }
  return "qv-" + hash.hexGet() + ".blob";
}

// What ends every blob of ours: the bytes of the compiled model before it, a check over them and
// the blob's name, and a mark. A blob that lost its end (a machine that stopped before the file's
// data reached the disk after its rename), was zeroed, or is another model's blob copied over the
// name, is told by it before OpenVINO reads a byte: OpenVINO's import trusts the sizes inside
// what it is given.
struct BlobTrailer {
  uint64_t payloadSize;
  uint64_t check[2];
  char mark[8];
};
constexpr char kBlobMark[8] = {'q', 'v', 'b', 'l', 'o', 'b', '0', '1'};

void blobCheckStart(ContentHash& hash, const std::string& blobPath) {
  hash.add(std::filesystem::path(blobPath).filename().string());
}

// The check over the first size bytes of the file at path, read a piece at a time (never held
// whole); false when the file holds fewer.
bool blobCheckCompute(const std::string& path, const std::string& blobPath, uint64_t size, uint64_t (&check)[2]) {
  std::ifstream in(path, std::ios::binary);
  ContentHash hash;
  blobCheckStart(hash, blobPath);
  std::vector<char> piece(1 << 20);
  uint64_t left = size;
  while (left > 0 && in) {
    in.read(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, piece.size())));
    hash.add(piece.data(), static_cast<size_t>(in.gcount()));
    left -= static_cast<uint64_t>(in.gcount());
  }
  hash.wordsGet(check);
  return left == 0;
}

// Writes the compiled model under its name in the cache folder, with its trailer, through a file
// of this process and thread renamed into place, so that a reader meets a whole blob or none (two
// runtimes of one process compiling one model used to write into one file at once). A failure
// only costs the next load its compilation.
void compiledBlobWrite(ov::CompiledModel& model, const std::string& blobPath) {
  static std::atomic<uint64_t> written{0};
  const std::string temporary = blobPath + ".part-" + std::to_string(Platform::processIdGet()) + "-" +
                                std::to_string(++written);
  std::error_code ignored;
  try {
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      model.export_model(out);
      out.close();
      if (!out)
        throw std::runtime_error("the blob could not be written");
    }
    // The trailer, over what reached the file (the export may seek in what it writes).
    BlobTrailer trailer{};
    trailer.payloadSize = std::filesystem::file_size(temporary);
    if (!blobCheckCompute(temporary, blobPath, trailer.payloadSize, trailer.check))
      throw std::runtime_error("the blob could not be read back");
    std::copy(std::begin(kBlobMark), std::end(kBlobMark), trailer.mark);
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(&trailer), sizeof trailer);
      out.close();
      if (!out)
        throw std::runtime_error("the blob could not be written");
    }
    std::filesystem::rename(temporary, blobPath);
  } catch (const std::exception& e) {
    std::filesystem::remove(temporary, ignored);
    QV_TRACE_POINT(Tamsel, "Tamsel::CompiledBlobNotWritten", Basic, "%s", e.what());
  }
}

// The size of the compiled model in the blob at blobPath, once its trailer and its check say it
// is whole and under its own name; raises otherwise, saying what was wrong. Reads the file a
// piece at a time (never held whole).
uint64_t compiledBlobCheck(const std::string& blobPath) {
  std::ifstream in(blobPath, std::ios::binary);
  const uint64_t fileSize = std::filesystem::file_size(blobPath);
  BlobTrailer trailer{};
  if (!in || fileSize < sizeof trailer)
    throw std::runtime_error("the blob " + blobPath + " is too short");
  in.seekg(static_cast<std::streamoff>(fileSize - sizeof trailer));
  in.read(reinterpret_cast<char*>(&trailer), sizeof trailer);
  if (!in || !std::equal(std::begin(kBlobMark), std::end(kBlobMark), trailer.mark) ||
      trailer.payloadSize != fileSize - sizeof trailer)
    throw std::runtime_error("the blob " + blobPath + " has lost its end");
  in.close();
  uint64_t check[2];
  if (!blobCheckCompute(blobPath, blobPath, trailer.payloadSize, check) || check[0] != trailer.check[0] ||
      check[1] != trailer.check[1])
    throw std::runtime_error("the blob " + blobPath + " is damaged or of another model");
  return trailer.payloadSize;
}


// Raises when the model's files are no longer the ones of modelIdentity (none: no check), naming
// the first that changed.
void modelIdentityCheck(const std::string& modelPath, const std::string& modelIdentity) {
  if (modelIdentity.empty())
    return;
  const std::vector<std::string> files = openVinoModelFilesGet(modelPath);
  if (modelFilesIdentityGet(files) == modelIdentity)
    return;
  std::string changed = modelPath;
  size_t start = 0;
  for (const std::string& file : files) {
    const std::string own = modelFilesIdentityGet({file});
    if (modelIdentity.compare(start, own.size(), own) != 0) {
      changed = file;
      break;
    }
    start += own.size();
  }
  QV_ERROR(ErrorCode::InconsistentData,
           kPrefix + "the model file '" + valueQuote(changed) +
               "' changed after this runtime took it, so this device cannot compile the runtime's model: a runtime "
               "made after a rescan of the zoo, or in a new process, compiles the new file");
}

}  // namespace

std::vector<std::string> openVinoModelFilesGet(const std::string& modelPath) {
  std::filesystem::path path(modelPath);
  // An IR keeps its weights beside it, under the same name.
  if (path.extension() == ".xml")
    return {modelPath, path.replace_extension(".bin").string()};
  std::vector<std::string> files{modelPath};
  if (path.extension() == ".onnx") {
    // An ONNX model's tensors may lie in files beside it, named relative to its folder.
    std::set<std::string> seen{modelPath};
    for (const std::string& location : onnxExternalDataLocationsGet(modelPath)) {
      std::string file = (path.parent_path() / location).lexically_normal().string();
      if (seen.insert(file).second)
        files.push_back(std::move(file));
    }
  }
  return files;
}

// ---- ModelCacheEntry ----

void ModelCacheEntry::init_metadata() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::ModelCacheEntry::init_metadata", Full);
  inputs.clear();
  outputs.clear();
  dynamicOutputs = false;
  staticOutputBytes = 0;

  const std::vector<ov::Output<const ov::Node>> modelInputs = compiledModel.inputs();
  for (size_t i = 0; i < modelInputs.size(); ++i) {
    const ov::Output<const ov::Node>& port = modelInputs[i];
    const ov::element::Type type = port.get_element_type();
    inputs.push_back({port, type, toQvType(type)});
    QV_TRACE_POINT(Tamsel, "Tamsel::Forward::InputInfo", Full, "input[%d] name=%s model_type=%s model_shape=%s",
                   static_cast<int>(i), port.get_names().empty() ? "" : port.get_any_name().c_str(),
                   type.get_type_name().c_str(), port.get_partial_shape().to_string().c_str());
  }

  const std::vector<ov::Output<const ov::Node>> modelOutputs = compiledModel.outputs();
  for (size_t k = 0; k < modelOutputs.size(); ++k) {
    const ov::Output<const ov::Node>& port = modelOutputs[k];
    OutputInfo info{port, {}, {}, port.get_element_type(), toQvType(port.get_element_type()), {}, 0};
    info.name = port.get_names().empty() ? std::to_string(inputs.size() + k) : port.get_any_name();
    if (port.get_partial_shape().is_static()) {
      info.ovShape = port.get_shape();
      info.shape.assign(info.ovShape.begin(), info.ovShape.end());
      // The shape comes from the model file.
      info.byteSize = checkedShapeSize(info.shape, info.elementType.size(), kPrefix + "output " + info.name);
      staticOutputBytes = checkedAdd(staticOutputBytes, info.byteSize, kPrefix + "total of the model outputs");
    } else {
      dynamicOutputs = true;
    }
    outputs.push_back(std::move(info));
  }
  QV_TRACE_POINT(Tamsel, "Tamsel::ModelMetadataInitialized", Full,
                 "Initialized metadata: inputs=%zu, outputs=%zu, dynamic_outputs=%s, static_output_bytes=%zu",
                 inputs.size(), outputs.size(), dynamicOutputs ? "true" : "false", staticOutputBytes);
}

void ModelCacheEntry::init_pool() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::ModelCacheEntry::init_pool", Full);
  poolSize = compiledPropertyGet<unsigned int>(compiledModel, "OPTIMAL_NUMBER_OF_INFER_REQUESTS").value_or(1);
  poolSize = std::max<size_t>(poolSize, 1);
  QV_TRACE_POINT(Tamsel, "Tamsel::OptimalInferRequests", Full, "Model optimal number of infer requests: %zu",
                 poolSize);
  requests.reserve(poolSize);
  for (size_t i = 0; i < poolSize; ++i) {
    requests.push_back(compiledModel.create_infer_request());
    freeIndices.push_back(i);
  }
}

ModelCacheEntry::CompletionScope::CompletionScope() : outer(!completionRunning) { completionRunning = true; }

ModelCacheEntry::CompletionScope::~CompletionScope() {
  if (outer)
    completionRunning = false;
}

std::shared_ptr<ModelCacheEntry> ModelCacheEntry::create() {
  return std::shared_ptr<ModelCacheEntry>(new ModelCacheEntry(), [](ModelCacheEntry* entry) {
    if (completionRunning)
      entryReleasesGet().add(entry);
    else
      delete entry;
  });
}

size_t ModelCacheEntry::releasesPendingGet() { return entryReleasesGet().pendingGet(); }

size_t ModelCacheEntry::get_request() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::ModelCacheEntry::get_request", Full);
  std::unique_lock<std::mutex> lock(mutex);
  if (freeIndices.empty()) {
    QV_TRACE_POINT(Tamsel, "Tamsel::InferRequestPoolWait", Full,
                   "Infer request pool exhausted; waiting for a free slot out of %zu requests", poolSize);
    requestReturned.wait(lock, [this] { return !freeIndices.empty(); });
  }
  const size_t index = freeIndices.back();
  freeIndices.pop_back();
  QV_TRACE_POINT(Tamsel, "Tamsel::InferRequestAcquired", Full, "Acquired infer request slot %zu; free=%zu/%zu",
                 index, freeIndices.size(), poolSize);
  return index;
}

void ModelCacheEntry::return_request(size_t index) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::ModelCacheEntry::return_request", Full);
  {
    std::lock_guard<std::mutex> lock(mutex);
    freeIndices.push_back(index);
    QV_TRACE_POINT(Tamsel, "Tamsel::InferRequestReturned", Full, "Returned infer request slot %zu; free=%zu/%zu",
                   index, freeIndices.size(), poolSize);
  }
  requestReturned.notify_one();
}

ov::InferRequest& ModelCacheEntry::request_at(size_t index) {
  if (index >= requests.size())
    QV_ERROR(ErrorCode::OperationFailed, kPrefix + "Infer request index " + std::to_string(index) +
                                             " is out of range for request pool size " +
                                             std::to_string(requests.size()));
  return requests[index];
}

bool ModelCacheEntry::idleGet() {
  std::lock_guard<std::mutex> lock(mutex);
  return freeIndices.size() == poolSize;
}

void ModelCacheEntry::wait_for_idle() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::ModelCacheEntry::wait_for_idle", Full);
  std::unique_lock<std::mutex> lock(mutex);
  if (freeIndices.size() != poolSize) {
    QV_TRACE_POINT(Tamsel, "Tamsel::WaitForIdle", Full, "Waiting for in-flight infer requests to finish: free=%zu/%zu",
                   freeIndices.size(), poolSize);
    requestReturned.wait(lock, [this] { return freeIndices.size() == poolSize; });
  }
  QV_TRACE_POINT(Tamsel, "Tamsel::WaitForIdleComplete", Full, "All infer requests are idle: free=%zu/%zu",
                 freeIndices.size(), poolSize);
}

// ---- OpenVinoModelContextManager ----

OpenVinoModelContextManager::OpenVinoModelContextManager(std::string deviceName, std::shared_ptr<ov::Core> core,
                                                         VersionHeld versionHeld, std::function<void()> compiled)
    : deviceName(std::move(deviceName)),
      core(std::move(core)),
      versionHeld(std::move(versionHeld)),
      compiled(std::move(compiled)) {
  if (!this->core)
    QV_ERROR(ErrorCode::OperationFailed, kPrefix + "OpenVINO core is null");
}

std::shared_ptr<ModelCacheEntry> OpenVinoModelContextManager::getModel(std::string_view modelPath,
                                                                       const ModelParamsReadAccess& params,
                                                                       const std::string& modelIdentity) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::getModel", Detailed);
  const std::string path(modelPath);
  QV_TRACE_POINT(Tamsel, "Tamsel::ContextCacheSearch", Full,
                 "Searching model context cache for model=%s; current cache size=%zu", path.c_str(), lruList.size());
  size_t hash = 0;
  {
    QV_TRACE_SCOPE(Tamsel, "Tamsel::computeWholeHash", Full);
    hash = std::hash<nlohmann::json>{}(params.jsonGet());
    QV_TRACE_POINT(Tamsel, "Tamsel::HashModelParams", Full, "Computed whole model params hash: %zu", hash);
  }
  const std::string key = generateCacheKey(modelPath, params, modelIdentity);

  // The fast path needs the key as well as the hash: equal hashes of different parameters, or
  // equal parameters of another model file, must not run the previous frame's model.
  if (lastEntry && hash == lastParamsHash && key == lastKey) {
    const auto found = index.find(lastKey);
    if (found != index.end()) {
      QV_TRACE_POINT(Tamsel, "Tamsel::ModelFoundInCache", Full, "Fast-path cache hit for model=%s; cache size=%zu",
                     path.c_str(), lruList.size());
      touch(found->second);
      return lastEntry;
    }
    QV_TRACE_POINT(Tamsel, "Tamsel::FastPathCacheStale", Full,
                   "Fast-path cache entry missing for key=%s despite matching params hash; falling back to full lookup",
                   lastKey.c_str());
  }

  const auto found = index.find(key);
  if (found != index.end()) {
    QV_TRACE_POINT(Tamsel, "Tamsel::ModelFoundInCache", Full, "Cache hit for model=%s after full lookup; cache size=%zu",
                   path.c_str(), lruList.size());
    touch(found->second);
    lastParamsHash = hash;
    lastEntry = found->second->entry;
    lastKey = key;
    return lastEntry;
  }

  if (lastEntry && hash != lastParamsHash)
    QV_TRACE_POINT(Tamsel, "Tamsel::ModelParamsChanged", Full,
                   "Model parameters changed for model=%s; creating new cache entry", path.c_str());
  else
    QV_TRACE_POINT(Tamsel, "Tamsel::ModelNotFoundInCache", Full, "Cache miss for model=%s; creating new cache entry",
                   path.c_str());
  {
    QV_TRACE_SCOPE(Tamsel, "Tamsel::evictIfNeeded", Full);
    while (lruList.size() >= kCapacity) {
      QV_TRACE_POINT(Tamsel, "Tamsel::CacheCapacityReached", Full,
                     "Cache reached capacity %zu; evicting least recently used model", kCapacity);
      evict(std::prev(lruList.end()));
    }
  }

  const ov::AnyMap config = buildOpenVinoConfig(params);
  std::shared_ptr<ModelCacheEntry> entry = createModelCacheEntry(modelPath, config, modelIdentity);
  if (compiled)
    compiled();
  olderVersionsDrop(path, modelIdentity);
  lruList.push_front({path, key, entry, modelIdentity});
  index[key] = lruList.begin();
  QV_TRACE_POINT(Tamsel, "Tamsel::ModelInsertedIntoCache", Full, "Inserted model=%s into cache; cache size=%zu",
                 path.c_str(), lruList.size());
  lastParamsHash = hash;
  lastEntry = entry;
  lastKey = key;
  return entry;
}

std::string OpenVinoModelContextManager::generateCacheKey(std::string_view modelPath,
                                                          const ModelParamsReadAccess& params,
                                                          const std::string& modelIdentity) const {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::generateCacheKey", Detailed);
  std::string checksum;
  const nlohmann::json& json = params.jsonGet();
  if (json.is_object()) {
    const auto found = json.find("Checksum");
    if (found != json.end())
      checksum = found->is_string() ? found->get<std::string>() : found->dump();
  }
  const std::string extra = params.ExtraDeviceParams_defined(0) ? params.ExtraDeviceParams_get(0).dump() : "{}";
  std::string key(modelPath);
  key += "|" + checksum + "|" + extra;
  if (!modelIdentity.empty())
    key += "|" + modelIdentity;
  QV_TRACE_POINT(Tamsel, "Tamsel::GeneratedCacheKey", Full, "Generated cache key for model=%s",
                 std::string(modelPath).c_str());
  return key;
}

ov::AnyMap OpenVinoModelContextManager::buildOpenVinoConfig(const ModelParamsReadAccess& params) const {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::buildOpenVinoConfig", Detailed);
  ov::AnyMap config{{"PERFORMANCE_HINT", ov::hint::PerformanceMode::THROUGHPUT}};
  if (!params.ExtraDeviceParams_defined(0)) {
    QV_TRACE_POINT(Tamsel, "Tamsel::OpenVinoConfigDefaults", Full, "Using default OpenVINO config for device %s",
                   deviceName.c_str());
    return config;
  }
  const nlohmann::json extra = params.ExtraDeviceParams_get(0);
  if (extra.is_object()) {
    if (extra.contains("OPENVINO_ENABLE_CPU_PINNING"))
      config["ENABLE_CPU_PINNING"] = extractBoolParam(extra, "OPENVINO_ENABLE_CPU_PINNING");
    if (extra.contains("OPENVINO_INFERENCE_NUM_THREADS"))
      config["INFERENCE_NUM_THREADS"] = extractUintParam(extra, "OPENVINO_INFERENCE_NUM_THREADS");
    if (extra.contains("OPENVINO_NUM_STREAMS"))
      config["NUM_STREAMS"] = extractUintParam(extra, "OPENVINO_NUM_STREAMS");
    if (extra.contains("OPENVINO_DENORMALS_OPTIMIZATION"))
      config["CPU_DENORMALS_OPTIMIZATION"] = extractBoolParam(extra, "OPENVINO_DENORMALS_OPTIMIZATION");
  }
  QV_TRACE_POINT(Tamsel, "Tamsel::OpenVinoConfigBuilt", Full,
                 "Built OpenVINO config for device %s with %zu entries from ExtraDeviceParams", deviceName.c_str(),
                 config.size());
  return config;
}

bool OpenVinoModelContextManager::extractBoolParam(const nlohmann::json& object, const std::string& key) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::extractBoolParam", Detailed);
  const nlohmann::json& value = object.at(key);
  if (!value.is_boolean())
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Invalid type for " + key + " (must be boolean)");
  return value.get<bool>();
}

int OpenVinoModelContextManager::extractUintParam(const nlohmann::json& object, const std::string& key) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::extractUintParam", Detailed);
  const nlohmann::json& value = object.at(key);
  if (!value.is_number_integer())
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Invalid type for " + key + " (must be integer)");
  if (value.is_number_unsigned() ? value.get<uint64_t>() < 1 : value.get<int64_t>() < 1)
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + key + " must be >= 1");
  // OpenVINO takes a 32-bit count: a larger value would arrive as some other number.
  if (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max())
                                 : value.get<int64_t>() > int64_t(std::numeric_limits<int32_t>::max()))
    QV_ERROR(ErrorCode::IncorrectParameter,
             kPrefix + key + " must be <= " + std::to_string(std::numeric_limits<int32_t>::max()));
  return static_cast<int>(value.get<int64_t>());
}

ov::CompiledModel OpenVinoModelContextManager::compileOrImportModel(std::string_view modelPath,
                                                                    const ov::AnyMap& config,
                                                                    std::string* blobToWrite) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::compileOrImportModel", Detailed);
  if (!core)
    QV_ERROR(ErrorCode::OperationFailed, kPrefix + "OpenVINO core is null");
  const std::string path(modelPath);
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension == ".xml" || extension == ".onnx" || extension == ".pdmodel" || extension == ".pb" ||
      extension == ".tflite") {
    // With a compiled-model cache, a model compiled before from the same contents is imported
    // from its blob, mapped, without reading the model again: OpenVINO's own look-up of a model
    // read into memory held the weights read, the blob read and the imported constants at once.
    // The blob may be mapped: a blob is only ever replaced by a rename, never rewritten in place.
    std::string cacheDir;
    try {
      cacheDir = core->get_property(ov::cache_dir.name()).as<std::string>();
    } catch (const std::exception&) {
      // No cache folder: compiled each time.
    }
    std::string blobPath;
    ov::AnyMap compileConfig = config;
    const std::string blobName =
        cacheDir.empty() ? std::string() : compiledBlobNameGet(openVinoModelFilesGet(path), deviceName, config);
    if (!blobName.empty()) {
      blobPath = (std::filesystem::path(cacheDir) / blobName).string();
      std::error_code missing;
      if (std::filesystem::is_regular_file(blobPath, missing)) {
        QV_TRACE_POINT(Tamsel, "Tamsel::ImportCompiledBlob", Full, "Importing the compiled model=%s for device=%s",
                       path.c_str(), deviceName.c_str());
        try {
          // Mapped without its trailer, once checked.
          const uint64_t payloadSize = compiledBlobCheck(blobPath);
          return core->import_model(
              ov::read_tensor_data(blobPath, ov::element::u8, ov::PartialShape{static_cast<int64_t>(payloadSize)}),
              deviceName, config);
        } catch (const std::exception& e) {
          // A blob of another build, damaged, cut short or of another model: compiled again, and
          // replaced.
          QV_TRACE_POINT(Tamsel, "Tamsel::CompiledBlobRefused", Basic, "%s", e.what());
        }
      }
      // The blob is ours: OpenVINO's own would be a second copy of it.
      compileConfig[ov::cache_dir.name()] = std::string();
    }
    QV_TRACE_POINT(Tamsel, "Tamsel::CompileModel", Full, "Compiling model=%s for device=%s", path.c_str(),
                   deviceName.c_str());
    try {
      std::shared_ptr<ov::Model> model = core->read_model(path, std::string(), ov::AnyMap{ov::enable_mmap(false)});
      ov::CompiledModel compiledModel = core->compile_model(model, deviceName, compileConfig);
      if (blobToWrite != nullptr)
        *blobToWrite = blobPath;
      return compiledModel;
    } catch (const std::exception& e) {
      QV_RERAISE(e, "Failed to compile " + path + " for device " + deviceName + ".");
    }
  }
  if (extension == ".blob") {
    QV_TRACE_POINT(Tamsel, "Tamsel::ImportModelBlob", Full, "Importing model blob=%s for device=%s", path.c_str(),
                   deviceName.c_str());
    std::ifstream blob(path, std::ios::binary);
    if (!blob)
      QV_ERROR(ErrorCode::FileNotFound, kPrefix + "Failed to open model blob file: " + path);
    try {
      return core->import_model(blob, deviceName, config);
    } catch (const std::exception& e) {
      QV_RERAISE(e, "Failed to import " + path + " for device " + deviceName + ". Is model compiled for correct device?");
    }
  }
  QV_ERROR(ErrorCode::NotImplemented, kPrefix + "Unsupported model file extension: " + extension);
}

std::shared_ptr<ModelCacheEntry> OpenVinoModelContextManager::createModelCacheEntry(std::string_view modelPath,
                                                                                    const ov::AnyMap& config,
                                                                                    const std::string& modelIdentity) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::createModelCacheEntry", Detailed);
  const std::string path(modelPath);
  QV_TRACE_POINT(Tamsel, "Tamsel::CreateModelCacheEntry", Full, "Creating model cache entry for model=%s on device=%s",
                 path.c_str(), deviceName.c_str());
  std::shared_ptr<ModelCacheEntry> entry = ModelCacheEntry::create();
  // OpenVINO reads the files by their paths: they must be the ones the agent took before the
  // read and still after it, or the compiled model could be of other files, or of a mix of two
  // versions of one file being rewritten.
  modelIdentityCheck(path, modelIdentity);
  std::string blobToWrite;
  entry->compiledModel = compileOrImportModel(modelPath, config, &blobToWrite);
  modelIdentityCheck(path, modelIdentity);
  // Only once the files are known to be the ones read: a blob is named after their contents.
  if (!blobToWrite.empty())
    compiledBlobWrite(entry->compiledModel, blobToWrite);
  logModelProperties(entry->compiledModel);
  entry->init_metadata();
  entry->init_pool();
  QV_TRACE_POINT(Tamsel, "Tamsel::ModelCacheEntryCreated", Full, "Created model cache entry for model=%s",
                 path.c_str());
  return entry;
}

void OpenVinoModelContextManager::logModelProperties(const ov::CompiledModel& model) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::logModelProperties", Detailed);
  if (!QV_TRACE_ENABLED(Tamsel, Full))
    return;
  const auto precision = compiledPropertyGet<ov::element::Type>(model, "INFERENCE_PRECISION_HINT");
  const auto threads = compiledPropertyGet<int>(model, "INFERENCE_NUM_THREADS");
  const auto streams = compiledPropertyGet<ov::streams::Num>(model, "NUM_STREAMS");
  const auto pinning = compiledPropertyGet<bool>(model, "ENABLE_CPU_PINNING");
  const auto hyperThreading = compiledPropertyGet<bool>(model, "ENABLE_HYPER_THREADING");
  const auto flag = [](const std::optional<bool>& value) -> std::string {
    return value ? (*value ? "true" : "false") : "N/A";
  };
  const std::string precisionText = precision ? precision->get_type_name() : "N/A";
  const std::string threadsText = threads ? std::to_string(*threads) : "N/A";
  const std::string streamsText = streams ? std::to_string(streams->num) : "N/A";
  QV_TRACE_POINT(Tamsel, "Tamsel::ResolvedRuntimeConfig", Full,
                 "Precision=%s, Threads=%s, Streams=%s, CpuPinning=%s, HyperThreading=%s", precisionText.c_str(),
                 threadsText.c_str(), streamsText.c_str(), flag(pinning).c_str(), flag(hyperThreading).c_str());
}

void OpenVinoModelContextManager::touch(NodeIterator node) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::touch", Full);
  QV_TRACE_POINT(Tamsel, "Tamsel::TouchCacheEntry", Full, "Touching cache entry for model=%s key=%s",
                 node->modelPath.c_str(), node->key.c_str());
  if (node != lruList.begin()) {
    lruList.splice(lruList.begin(), lruList, node);
    QV_TRACE_POINT(Tamsel, "Tamsel::CacheEntryPromoted", Full, "Promoted cache entry to LRU front; cache size=%zu",
                   lruList.size());
  }
}

void OpenVinoModelContextManager::olderVersionsDrop(const std::string& modelPath, const std::string& newest) {
  if (!versionHeld)
    return;
  for (auto node = lruList.begin(); node != lruList.end();) {
    const auto next = std::next(node);
    if (node->modelPath == modelPath && node->modelIdentity != newest && node->entry->idleGet() &&
        !versionHeld(node->modelPath, node->modelIdentity)) {
      QV_TRACE_POINT(Tamsel, "Tamsel::OlderVersionDropped", Full,
                     "Dropping the compiled model of a replaced version of model=%s", modelPath.c_str());
      if (lastEntry == node->entry) {
        lastEntry.reset();
        lastKey.clear();
      }
      index.erase(node->key);
      lruList.erase(node);
    }
    node = next;
  }
}

void OpenVinoModelContextManager::evict(NodeIterator node) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::evict", Full);
  QV_TRACE_POINT(Tamsel, "Tamsel::EvictCacheEntry", Full,
                 "Evicting cache entry for model=%s key=%s; cache size before eviction=%zu", node->modelPath.c_str(),
                 node->key.c_str(), lruList.size());
  node->entry->wait_for_idle();
  index.erase(node->key);
  lruList.erase(node);
  QV_TRACE_POINT(Tamsel, "Tamsel::CacheEntryEvicted", Full, "Cache entry evicted; cache size after eviction=%zu",
                 lruList.size());
}

}  // namespace QV
