#include "qv_python_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <zmq.hpp>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_platform_process.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"
#include "qv_worker_channel.h"

QV_TRACE_GROUP_DECLARE(PostprocessClient);

namespace QV {

using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

std::string actionText(const json& request) {
  const auto action = request.find("action");
  return action == request.end() ? std::string("null") : action->dump();
}

json shapeGet(const BasicTensor& tensor) {
  json shape = json::array();
  for (const size_t extent : tensor.shape)
    shape.push_back(extent);
  return shape;
}

// A MessagePack map header, text and unsigned integer, as the worker reads them.
void msgpackMapWrite(std::vector<uint8_t>& out, size_t entries) {
  if (entries >= 16)
    QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: a request of too many fields");
  out.push_back(static_cast<uint8_t>(0x80 | entries));
}

void msgpackBigEndianWrite(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  for (size_t i = bytes; i-- > 0;)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void msgpackTextWrite(std::vector<uint8_t>& out, const std::string& text) {
  const size_t size = text.size();
  if (size < 32) {
    out.push_back(static_cast<uint8_t>(0xa0 | size));
  } else if (size <= 0xff) {
    out.push_back(0xd9);
    msgpackBigEndianWrite(out, size, 1);
  } else if (size <= 0xffff) {
    out.push_back(0xda);
    msgpackBigEndianWrite(out, size, 2);
  } else {
    if (size > 0xffffffffu)
      QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: a request text beyond 4 GiB");
    out.push_back(0xdb);
    msgpackBigEndianWrite(out, size, 4);
  }
  out.insert(out.end(), text.begin(), text.end());
}

void msgpackUnsignedWrite(std::vector<uint8_t>& out, uint64_t value) {
  out.push_back(0xcf);
  msgpackBigEndianWrite(out, value, 8);
}

// What a tensor's records are made of.
struct TensorDescription {
  int32_t id = -1;
  std::string name;
  std::vector<size_t> shape;
  QVType type = QV_UNDEFINED;
  int32_t axis = -1;
  std::vector<QuantScaleZero> entries;
  size_t bytes = 0;

  explicit TensorDescription(const BasicTensor& tensor)
      : id(tensor.idGet()),
        name(tensor.name),
        shape(tensor.shape),
        type(tensor.typeGet()),
        axis(tensor.quantization.axis),
        entries(tensor.quantization.entries),
        bytes(tensor.data == nullptr ? 0 : tensor.byteSizeGet()) {}

  bool describes(const BasicTensor& tensor) const {
    const std::vector<QuantScaleZero>& quant = tensor.quantization.entries;
    const size_t tensorBytes = tensor.data == nullptr ? 0 : tensor.byteSizeGet();
    return id == tensor.idGet() && type == tensor.typeGet() && bytes == tensorBytes &&
           axis == tensor.quantization.axis && shape == tensor.shape && name == tensor.name &&
           std::equal(entries.begin(), entries.end(), quant.begin(), quant.end(),
                      [](const QuantScaleZero& a, const QuantScaleZero& b) {
                        return a.zero == b.zero && std::memcmp(&a.scale, &b.scale, sizeof a.scale) == 0;
                      });
  }
};

}  // namespace

struct PostprocessorWorker::ForwardRecords {
  std::vector<TensorDescription> tensors;
  std::vector<uint8_t> records;  // "tensor_list", encoded
  std::vector<uint8_t> details;  // "details_list", encoded

  bool describes(const std::vector<BasicTensor>& outputs) const {
    if (outputs.size() != tensors.size())
      return false;
    for (size_t i = 0; i < outputs.size(); ++i)
      if (!tensors[i].describes(outputs[i]))
        return false;
    return true;
  }
};

// A block of tensor bytes and whether a 0MQ message still holds it. The message keeps the
// block alive: a worker that is replaced or destroyed meanwhile frees nothing 0MQ reads.
struct OutgoingBlock {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  std::atomic<bool> held{false};
};

namespace {

constexpr int kSendBufferBytes = 4 << 20;

// Kept blocks: a frame's tensors, with room for the few messages 0MQ may not have let go of.
constexpr size_t kOutgoingBlocksKept = 8;

// Called by 0MQ (on its I/O thread, or when a socket drops its queue) once the bytes are sent.
void outgoingBlockRelease(void* /*data*/, void* hint) {
  auto* block = static_cast<std::shared_ptr<OutgoingBlock>*>(hint);
  (*block)->held.store(false, std::memory_order_release);
  delete block;
}

}  // namespace

int64_t pythonWorkerFrameLimitGet(int32_t memoryLimitMB) {
  return memoryLimitMB > 0 ? int64_t{memoryLimitMB} * 1024 * 1024 / 2 : int64_t{1} << 30;
}

json workerDeadReplyGet() {
  return {{"rv", "Err"}, {"err_code", 4}, {"msg", "Socket timeout"}};
}

json tensorDataRecordGet(const BasicTensor& tensor) {
  return {{"nd", true},
          {"type", tensor.typeName()},
          {"kind", ""},
          {"shape", shapeGet(tensor)},
          {"data", tensor.data == nullptr ? size_t{0} : tensor.byteSizeGet()}};
}

json tensorDetailRecordGet(const BasicTensor& tensor) {
  const QuantParams& quant = tensor.quantization;
  json quantization = json::array({0.0, 0});
  if (quant.axis == -1 && !quant.entries.empty())
    quantization = json::array({quant.entries[0].scale, quant.entries[0].zero});
  json scales = json::array();
  json zeroPoints = json::array();
  for (const QuantScaleZero& entry : quant.entries) {
    scales.push_back(entry.scale);
    zeroPoints.push_back(static_cast<int32_t>(entry.zero));
  }
  const json shape = shapeGet(tensor);
  return {{"name", tensor.name},
          {"index", tensor.idGet()},
          {"shape", shape},
          {"shape_signature", shape},
          {"dtype", tensor.typeName()},
          {"quantization", quantization},
          {"quantization_parameters",
           {{"scales", scales}, {"zero_points", zeroPoints}, {"quantized_dimension", quant.axis}}},
          {"sparsity_parameters", ""}};
}

PostprocessorWorker::PostprocessorWorker(zmq::context_t& context, const PythonWorkerSettings& settings,
                                         int32_t port)
    : m_context(&context),
      m_settings(settings),
      m_transport(workerTransportParse(settings.protocol)),
      m_channel(settings.secret),
      m_port(port),
      m_portFirst(port) {
  socketOpen();
}

PostprocessorWorker::~PostprocessorWorker() = default;

void PostprocessorWorker::socketOpen() {
  m_socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
  // Closing must never wait for a worker that stopped reading.
  m_socket->set(zmq::sockopt::linger, 0);
  // Room in the kernel for a whole frame of a large output (as far as the system allows):
  // the bytes then cross in one write instead of a wake-up of both sides per buffer-full.
  m_socket->set(zmq::sockopt::sndbuf, kSendBufferBytes);
}

void PostprocessorWorker::set_socket_options(double timeoutSec) {
  const int milliseconds = static_cast<int>(static_cast<float>(timeoutSec) * 1000.0f);
  m_socket->set(zmq::sockopt::sndtimeo, milliseconds);
  m_socket->set(zmq::sockopt::rcvtimeo, milliseconds);
  m_socket->set(zmq::sockopt::req_relaxed, 1);
  m_socket->set(zmq::sockopt::req_correlate, 1);
  m_settings.socketTimeoutSec = timeoutSec;
}

bool PostprocessorWorker::processAlive() {
  return m_process && m_process->isRunning();
}

void PostprocessorWorker::tensorFrameSend(const BasicTensor& tensor, bool more) {
  const size_t size = tensor.data == nullptr ? 0 : tensor.byteSizeGet();
  std::shared_ptr<OutgoingBlock> block;
  for (const std::shared_ptr<OutgoingBlock>& kept : m_blocks)
    if (!kept->held.load(std::memory_order_acquire)) {
      block = kept;
      break;
    }
  if (!block) {
    block = std::make_shared<OutgoingBlock>();
    if (m_blocks.size() < kOutgoingBlocksKept)
      m_blocks.push_back(block);
  }
  if (block->capacity < size) {
    block->bytes.reset(new uint8_t[size]);
    block->capacity = size;
  }
  if (size > 0)
    std::memcpy(block->bytes.get(), tensor.data, size);
  block->held.store(true, std::memory_order_relaxed);
  zmq::message_t message(block->bytes.get(), size, &outgoingBlockRelease, new std::shared_ptr<OutgoingBlock>(block));
  // A refused send drops the message, which hands the block back.
  (void)m_socket->send(message, more ? zmq::send_flags::sndmore | zmq::send_flags::dontwait
                                     : zmq::send_flags::dontwait);
}

bool PostprocessorWorker::runLimitEnforced() const {
  return m_settings.timeLimitSec > 0 && m_settings.socketTimeoutSec >= m_settings.timeLimitSec + kPythonWorkerGraceSec;
}

std::string PostprocessorWorker::runLimitText() const {
  char text[160];
  std::snprintf(text, sizeof text, "no reply within the time limit of %g s and a grace of %g s",
                m_settings.timeLimitSec, kPythonWorkerGraceSec);
  return text;
}

std::string PostprocessorWorker::processEndText() {
  if (!m_process)
    return "the worker is not running";
  // Collected here when it has ended; a moment's wait for the end its poll handle showed.
  if (!m_process->wait(100))
    return "the worker stopped answering";
  const Platform::ProcessExit& end = m_process->exitGet();
  return end.signalled ? "the worker ended by signal " + std::to_string(end.code)
                       : "the worker ended with status " + std::to_string(end.code);
}

PostprocessorWorker::ExchangeEnd PostprocessorWorker::exchange(const WorkerRequestFrames& sealed,
                                                               const std::string& action,
                                                               const std::vector<BasicTensor>& tensors, json* reply,
                                                               bool userRun) {
  if (m_closed.load())
    QV_ERROR(ErrorCode::OperationFailed,
             "Python postprocessor: " + action + ": the pool is closed, as the program exits");
  const std::vector<uint8_t>& encoded = sealed.header;
  const int64_t frameLimit = pythonWorkerFrameLimitGet(m_settings.memoryLimitMB);
  const auto oversized = [&](size_t size) { return static_cast<int64_t>(size) > frameLimit; };
  bool tooLarge = oversized(encoded.size());
  for (const BasicTensor& tensor : tensors)
    tooLarge = tooLarge || (tensor.data != nullptr && oversized(tensor.byteSizeGet()));
  if (tooLarge)
    QV_ERROR(ErrorCode::IncorrectParameter, "Python postprocessor: send_request: a frame of the request exceeds the "
                                            "worker's limit of " + std::to_string(frameLimit) +
                                                " bytes (half its memory limit); command=" + action);
  // The worker holds all the frames of a request at once: together they must fit in its memory,
  // or it runs out before it could answer.
  if (m_settings.memoryLimitMB > 0) {
    const int64_t memoryLimit = int64_t{m_settings.memoryLimitMB} * 1024 * 1024;
    int64_t total = 0;  // each below the frame limit, so the sum of a request's few cannot overflow
    for (const BasicTensor& tensor : tensors)
      total += tensor.data == nullptr ? 0 : static_cast<int64_t>(tensor.byteSizeGet());
    if (total > memoryLimit)
      QV_ERROR(ErrorCode::IncorrectParameter, "Python postprocessor: send_request: the request's tensors, " +
                                                  std::to_string(total) + " bytes together, exceed the worker's "
                                                  "memory limit of " + std::to_string(memoryLimit) +
                                                  " bytes; command=" + action);
  }
  // A send time-out is no error of its own: the receive below times out as well.
  if (m_socket->send(zmq::const_buffer(encoded.data(), encoded.size()),
                     zmq::send_flags::sndmore | zmq::send_flags::dontwait) &&
      m_socket->send(zmq::const_buffer(sealed.tag.data(), sealed.tag.size()),
                     tensors.empty() ? zmq::send_flags::dontwait
                                     : zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
    for (size_t i = 0; i < tensors.size(); ++i)
      tensorFrameSend(tensors[i], i + 1 < tensors.size());
  }

  // A run of the user's code is over once its time limit and the grace have passed, whether or
  // not the code let the worker's own alarm stop it.
  const double waitSec = userRun && runLimitEnforced() ? m_settings.timeLimitSec + kPythonWorkerGraceSec
                                                       : m_settings.socketTimeoutSec;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(static_cast<float>(waitSec) * 1000.0f));
  const Platform::PollHandle processEnd = m_process ? m_process->endPollHandleGet() : Platform::kPollHandleNone;
  const bool watched = processEnd != Platform::kPollHandleNone;
  for (;;) {
    zmq::pollitem_t items[2] = {{m_socket->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, processEnd, ZMQ_POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return ExchangeEnd::TimedOut;
    zmq::poll(items, watched ? 2 : 1, left);
    if (items[0].revents & ZMQ_POLLIN) {
      zmq::message_t message;
      if (!m_socket->recv(message, zmq::recv_flags::dontwait))
        continue;
      // The frames of a message arrive together; all are taken, so none is left for the next.
      zmq::message_t replyTag;
      size_t frames = 1;
      for (bool more = message.more(); more; ++frames) {
        zmq::message_t frame;
        if (!m_socket->recv(frame, zmq::recv_flags::dontwait))
          break;
        more = frame.more();
        if (frames == 1)
          replyTag = std::move(frame);
      }
      if (!m_channel.replyOpen(sealed.nonce, frames, message.data(), message.size(), replyTag.data(), replyTag.size(),
                               reply))
        return ExchangeEnd::NotAuthentic;
      return ExchangeEnd::Reply;
    }
    if (watched && (items[1].revents & ZMQ_POLLIN))
      return ExchangeEnd::ProcessEnded;
  }
}

void PostprocessorWorker::timeoutRaise(const std::string& action) const {
  QV_ERROR(ErrorCode::Timeout, "Python postprocessor: send_request: socket timeout; command=" + action);
}

void PostprocessorWorker::notAuthenticRaise(const std::string& action) const {
  QV_ERROR(ErrorCode::OperationFailed,
           "Python postprocessor: send_request: reply not authenticated; command=" + action);
}

json PostprocessorWorker::send_request(json request) {
  json reply;
  const std::string action = actionText(request);
  switch (exchange(m_channel.requestSeal(request, m_process ? m_process->pidGet() : 0), action, {}, &reply, false)) {
    case ExchangeEnd::Reply:
      break;
    case ExchangeEnd::NotAuthentic:
      notAuthenticRaise(action);
    case ExchangeEnd::TimedOut:
    case ExchangeEnd::ProcessEnded:
      // A process that has ended answers no more: as good as a time-out, without waiting for it.
      timeoutRaise(action);
  }
  if (!reply.is_object() || !reply.contains("rv"))
    QV_ERROR(ErrorCode::OperationFailed,
             "Python postprocessor: send_request: key 'rv' missing JSON reply; command=" + action);
  return reply;
}

int64_t PostprocessorWorker::get_python_pid() {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::get_python_pid", Detailed);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const json reply = send_request({{"action", "get_info"}});
  if (reply.at("rv").get<std::string>() != "OK")
    return 0;
  return reply.at("data").at("pid").get<int64_t>();
}

std::vector<std::string> PostprocessorWorker::argumentsGet(const std::string& workerScript) const {
  // Every digit the double holds: a fixed six decimals made a limit below 5e-7 s "0.000000", which
  // the worker reads as none. What is no limit here (0 or less, not a number) goes as 0, since the
  // worker's argument parser takes a negative number in exponent form for an option.
  char timeLimit[64];
  std::snprintf(timeLimit, sizeof timeLimit, "%.17g", m_settings.timeLimitSec > 0 ? m_settings.timeLimitSec : 0.0);
  return {workerScript,
          "--parent_pid",
          std::to_string(Platform::processIdGet()),
          "--port_id",
          std::to_string(m_port),
          "--protocol",
          m_settings.protocol,
          "--ipc_dir",
          m_settings.ipcDirectory,
          "--memory_limit_MB",
          std::to_string(m_settings.memoryLimitMB),
          "--time_limit_sec",
          timeLimit};
}

bool PostprocessorWorker::startAttempt(const std::string& pythonExecutable, const std::string& workerScript) {
  m_endpoint = workerEndpointGet(m_transport, m_settings.ipcDirectory, m_port);
  socketOpen();  // a fresh socket: no late reply of the previous process can arrive on it
  m_socket->connect(m_endpoint);
  set_socket_options(m_settings.socketTimeoutSec);

  const std::vector<std::string> arguments = argumentsGet(workerScript);
  if (QV_TRACE_ENABLED(PostprocessClient, Detailed)) {
    std::string line;
    for (const std::string& argument : arguments)
      line += (line.empty() ? "" : " ") + argument;
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::start_worker", Detailed,
                   "Starting python worker process on port_id %i: '%s %s'", m_port, pythonExecutable.c_str(),
                   line.c_str());
  }
  Platform::SpawnOptions options;
  // What the worker's code starts (a subprocess, a multiprocessing child) ends with the worker,
  // and so does a forked copy that could keep its socket.
  options.groupOwn = true;
  options.environment.push_back(std::string(kPythonWorkerSecretVariable) + "=" + m_settings.secret);
  options.environment.push_back(std::string(kPythonWorkerNonceFloorVariable) + "=" +
                                std::to_string(WorkerChannel::nonceNext()));
  options.environment.push_back(std::string(kPythonWorkerFrameLimitVariable) + "=" +
                                std::to_string(pythonWorkerFrameLimitGet(m_settings.memoryLimitMB)));
  try {
    m_process = std::make_unique<Platform::ChildProcess>(pythonExecutable, arguments, options);
  } catch (const QVException&) {
    throw std::runtime_error("Failed to start Python process");
  }

  int64_t reported = 0;
  try {
    reported = get_python_pid();
  } catch (const std::exception& e) {
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::start_worker", Detailed,
                   "get_python_pid() on port_id %i throws %s", m_port, e.what());
  }
  if (reported == m_process->pidGet()) {
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::start_worker", Detailed, "Worker started OK on port_id %i",
                   m_port);
    m_pid = reported;
    return true;
  }
  QV_TRACE_POINT(PostprocessClient, "PostprocessClient::start_worker", Detailed,
                 "Failed to start worker on port_id %i: pid mismatch (actual %lli; expected %lli)", m_port,
                 static_cast<long long>(reported), static_cast<long long>(m_process->pidGet()));
  // The process of this attempt found its port taken or never answered: it is of no use.
  m_process.reset();
  return false;
}

void PostprocessorWorker::start_worker(const std::string& pythonExecutable, const std::string& workerScript,
                                       int32_t portStep) {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::start_worker", Detailed);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_started)
    return;
  // The process of the last start still holds its port while it lives.
  TerminateWorker();
  m_process.reset();

  const bool ipc = m_transport == WorkerTransport::Ipc;
  if (ipc && !std::filesystem::is_directory(m_settings.ipcDirectory)) {
    // No process could bind there: starting some to find out would only cost their starts.
    m_pid = 0;
    QV_ERROR(ErrorCode::ResourceAccess, "Python postprocessor: Failed to start worker: the directory of the workers' "
                                        "sockets is gone: " + m_settings.ipcDirectory);
  }
  for (int attempt = 0; m_port < kPythonWorkerPortEnd && !(ipc && attempt == kPythonWorkerIpcAttempts); ++attempt) {
    if (startAttempt(pythonExecutable, workerScript)) {
      m_started = true;
      ++m_generation;
      return;
    }
    m_port += portStep;
  }
  m_pid = 0;
  m_started = false;
  if (ipc) {
    // The next start begins where the first one did, not past the range.
    m_port = m_portFirst;
    QV_ERROR(ErrorCode::ResourceAccess, "Python postprocessor: Failed to start worker: no process started answered "
                                        "on its socket in " + m_settings.ipcDirectory + " after " +
                                            std::to_string(kPythonWorkerIpcAttempts) + " attempts");
  }
  m_port = -1;
  QV_ERROR(ErrorCode::ResourceAccess,
           "Python postprocessor: Failed to start worker: all allowed TCP ports are busy or not responding");
}

void PostprocessorWorker::ipcDirectorySet(const std::string& directory) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_settings.ipcDirectory = directory;
}

bool PostprocessorWorker::TerminateWorker() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_pid <= 0 || !m_process)
    return false;
  const bool wasRunning = m_process->isRunning();
  m_process->kill();
  if (!wasRunning)
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::TerminateWorker", Detailed,
                   "Worker process %lli had already ended", static_cast<long long>(m_pid));
  m_pid = 0;
  return wasRunning;
}

void PostprocessorWorker::stop_worker(bool closeSocket) {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::stop_worker", Detailed, " %i", m_port);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_started)
    return;
  if (closeSocket && m_socket)
    m_socket->close();
  if (!TerminateWorker())
    QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: Cannot not stop worker by TerminateWorker");
  m_started = false;
  QV_TRACE_POINT(PostprocessClient, "PostprocessClient::stop_worker", Detailed, "Worker stopped on port_id %i", m_port);
}

bool PostprocessorWorker::check_worker() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto notHealthy = [this](const char* why) {
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::check_worker", Detailed, why, m_port);
    return false;
  };
  if (!m_started)
    return notHealthy("Worker is not running on port_id %i");
  if (m_pid <= 0 || !processAlive())
    return notHealthy("Worker process is not alive on port_id %i");
  json reply;
  try {
    reply = send_request({{"action", "get_info"}});
  } catch (const QVException& e) {
    if (e.code() == static_cast<int>(ErrorCode::Timeout))
      return notHealthy("Worker is not responding (socket timeout) on port_id %i");
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::check_worker", Detailed,
                   "Worker check on port_id %i throws exception: %s", m_port, e.what());
    return false;
  }
  if (reply.at("rv").get<std::string>() != "OK")
    return notHealthy("Worker running, but does not return OK on port_id %i");
  if (reply.at("data").at("binded_addr").get<std::string>().empty())
    return notHealthy("Worker running, but is not bound on port_id %i");
  QV_TRACE_POINT(PostprocessClient, "PostprocessClient::check_worker", Detailed, "Worker is running on port_id %i",
                 m_port);
  return true;
}

json PostprocessorWorker::configure(const std::string& pythonFile, const json& modelParams,
                                    WorkerRequestOutcome* outcome) {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::worker_configure", Detailed, " %i", m_port);
  if (pythonFile.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "Python postprocessor: configure: Python file is not specified");
  json request = {{"action", "add_pp"}, {"pp_path", pythonFile}, {"json_config", modelParams}};
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  WorkerRequestOutcome own;
  WorkerRequestOutcome& met = outcome != nullptr ? *outcome : own;
  met.generation = m_generation;
  if (!m_started || !processAlive()) {
    met.unsent = true;
    return {{"rv", "Err"}, {"err_code", 4}, {"msg", processEndText()}};
  }
  json reply;
  const std::string action = actionText(request);
  switch (exchange(m_channel.requestSeal(request, m_process ? m_process->pidGet() : 0), action, {}, &reply, true)) {
    case ExchangeEnd::Reply:
      if (!reply.is_object() || !reply.contains("rv"))
        QV_ERROR(ErrorCode::OperationFailed,
                 "Python postprocessor: send_request: key 'rv' missing JSON reply; command=\"add_pp\"");
      return reply;
    case ExchangeEnd::NotAuthentic:
      notAuthenticRaise(action);
    case ExchangeEnd::ProcessEnded:
      // The user's file ended the worker (sys.exit at import, a crash): that is the cause.
      met.ended = true;
      return {{"rv", "Err"}, {"err_code", 4}, {"msg", processEndText()}};
    case ExchangeEnd::TimedOut:
      break;
  }
  if (runLimitEnforced()) {
    // Its code swallowed the alarm or never returns to where it is looked at: the worker is
    // ended now, so the pool replaces it at once instead of asking a process that cannot answer.
    const std::string text = runLimitText();
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::configure", Detailed,
                   "PostprocessorWorker::configure on port_id: %i : %s", m_port, text.c_str());
    TerminateWorker();
    return {{"rv", "Err"}, {"err_code", 1}, {"msg", text}};
  }
  if (check_worker()) {
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::configure", Detailed,
                   "PostprocessorWorker::configure on port_id: %i : Socket timeout, process is alive", m_port);
    timeoutRaise(action);
  }
  QV_TRACE_POINT(PostprocessClient, "PostprocessClient::configure", Detailed,
                 "PostprocessorWorker::configure on port_id: %i : Socket timeout, process is dead", m_port);
  return workerDeadReplyGet();
}

std::vector<uint8_t> PostprocessorWorker::forwardHeaderGet(const std::string& ppId,
                                                          const std::vector<BasicTensor>& tensors, uint64_t nonce) {
  if (!m_forwardRecords || !m_forwardRecords->describes(tensors)) {
    auto records = std::make_unique<ForwardRecords>();
    json tensorList = json::array();
    json detailsList = json::array();
    for (const BasicTensor& tensor : tensors) {
      records->tensors.emplace_back(tensor);
      tensorList.push_back(tensorDataRecordGet(tensor));
      detailsList.push_back(tensorDetailRecordGet(tensor));
    }
    records->records = json::to_msgpack(tensorList);
    records->details = json::to_msgpack(detailsList);
    m_forwardRecords = std::move(records);
  }
  std::vector<uint8_t> header;
  header.reserve(64 + ppId.size() + m_forwardRecords->records.size() + m_forwardRecords->details.size());
  msgpackMapWrite(header, 5);
  msgpackTextWrite(header, "action");
  msgpackTextWrite(header, "forward");
  msgpackTextWrite(header, "pp_id");
  msgpackTextWrite(header, ppId);
  msgpackTextWrite(header, "tensor_list");
  header.insert(header.end(), m_forwardRecords->records.begin(), m_forwardRecords->records.end());
  msgpackTextWrite(header, "details_list");
  header.insert(header.end(), m_forwardRecords->details.begin(), m_forwardRecords->details.end());
  msgpackTextWrite(header, "nonce");
  msgpackUnsignedWrite(header, nonce);
  return header;
}

json PostprocessorWorker::forward(const std::string& ppId, const std::vector<BasicTensor>& tensors,
                                  WorkerRequestOutcome* outcome) {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::worker_forward", Detailed, " %i", m_port);
  // Never destroyed: a thread may still send a frame while the program's exit runs.
  static const std::string& action = *new std::string("\"forward\"");
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  WorkerRequestOutcome own;
  WorkerRequestOutcome& met = outcome != nullptr ? *outcome : own;
  met.generation = m_generation;
  // Found dead before anything was sent: the frame is still to be computed, by a new process.
  if (!m_started || !processAlive()) {
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::forward", Detailed,
                   "PostprocessorWorker::forward on port_id: %i : process is dead", m_port);
    met.unsent = true;
    return workerDeadReplyGet();
  }
  json reply;
  const uint64_t nonce = WorkerChannel::nonceNext();
  const WorkerRequestFrames sealed =
      m_channel.requestSeal(nonce, forwardHeaderGet(ppId, tensors, nonce), m_process ? m_process->pidGet() : 0);
  switch (exchange(sealed, action, tensors, &reply, true)) {
    case ExchangeEnd::Reply:
      if (!reply.is_object() || !reply.contains("rv"))
        QV_ERROR(ErrorCode::OperationFailed,
                 "Python postprocessor: send_request: key 'rv' missing JSON reply; command=\"forward\"");
      return reply;
    case ExchangeEnd::NotAuthentic:
      notAuthenticRaise(action);
    case ExchangeEnd::ProcessEnded:
      // Ended while computing this frame: computing it again could end the next process too.
      met.ended = true;
      return {{"rv", "Err"}, {"err_code", 1}, {"msg", processEndText() + " while computing the frame"}};
    case ExchangeEnd::TimedOut:
      break;
  }
  if (runLimitEnforced()) {
    // As good as a run the worker reported stopped, except that this worker will never answer
    // again: the pool replaces it as it does then.
    const std::string text = runLimitText();
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::forward", Detailed,
                   "PostprocessorWorker::forward on port_id: %i : %s", m_port, text.c_str());
    return {{"rv", "Err"}, {"err_code", 1}, {"msg", text}};
  }
  QV_TRACE_POINT(PostprocessClient, "PostprocessClient::forward", Detailed,
                 "PostprocessorWorker::forward on port_id: %i : Socket timeout, process is alive", m_port);
  QV_ERROR(ErrorCode::Timeout, "Python postprocessor: forward: socket timeout: processor failed to compute");
}

void PostprocessorWorker::delete_postprocessor(const std::string& ppId) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const json reply = send_request({{"action", "release_pp"}, {"pp_id", ppId}});
  if (reply.at("rv").get<std::string>() != "OK")
    QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: delete_postprocessor failed");
}

}  // namespace QV
