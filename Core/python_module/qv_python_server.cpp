#include "qv_python_server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <pybind11/stl.h>

#include "qv_core_system.h"
#include "qv_error_handling.h"
#include "qv_model_zoo_local.h"
#include "qv_proxy_header.h"
#include "qv_python_json.h"
#include "qv_python_unlocked.h"
#include "qv_python_unraisable.h"
#include "qv_server_limits.h"
#include "qv_socket.h"
#include "qv_string_utilities.h"
#include "qv_task_server.h"

namespace py = pybind11;

namespace QV {

namespace {

constexpr int32_t kPortDefault = 8778;
constexpr auto kStartWait = std::chrono::milliseconds(3000);

// Runs work() without the interpreter lock and raises what it threw once the lock is back, taken
// back in plain code (unlockedCatch): a wait in a daemon thread lets the program end.
template <class Work>
void unlocked(Work&& work) {
  if (std::exception_ptr failure = unlockedCatch(std::forward<Work>(work)))
    std::rethrow_exception(failure);
}

bool isReady(const std::shared_future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The zoo a server is given is a folder (the words of the serve command too); none given is the
// default's to find.
void zooFolderCheck(const std::string& zooDirectory) {
  if (zooDirectory.empty())
    return;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(zooDirectory, ec);
  if (std::filesystem::is_directory(status))
    return;
  const std::string quoted = "'" + textQuote(zooDirectory) + "'";
  if (!std::filesystem::exists(status))
    QV_ERROR(ErrorCode::IncorrectParameter, "the zoo folder " + quoted + " does not exist");
  QV_ERROR(ErrorCode::IncorrectParameter,
           "the zoo " + quoted + " is a file, not a folder: give the folder that holds the models' JSON files");
}

}  // namespace

Server::Server(int32_t port, const std::string& zooDirectory, const std::string& protocol, const ServerOptions& options)
    : m_port(port == -1 ? kPortDefault : port), m_zooDirectory(zooDirectory), m_options(options) {
  // A port beyond 16 bits would be cut to another one; -1 is the default, as callers know it.
  if (port < -1 || port > 65535)
    QV_ERROR(ErrorCode::IncorrectParameter, "The server's port " + std::to_string(port) +
                                                " is not one from 0 (one the system chooses) to 65535, or -1 (8778)");
  if (options.metricsPort < -1 || options.metricsPort > 65535)
    QV_ERROR(ErrorCode::IncorrectParameter, "The metrics port " + std::to_string(options.metricsPort) +
                                                " is not one from 0 (one the system chooses) to 65535, or -1 (none)");
  (void)TrustedProxies(options.trustedProxies);
  if (protocol.empty() || protocol == "asio")
    m_type = CoreTaskServer::kTypeAsio;
  else if (protocol == "http")
    m_type = CoreTaskServer::kTypeHttp;
  else
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Unknown server protocol specified: " + protocol + " (the protocols are 'asio', TCP, and 'http')");
  if (m_type == CoreTaskServer::kTypeHttp && options.metricsPort >= 0)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "A metrics port is for the TCP server (protocol 'asio'): the HTTP server answers /metrics and "
             "/v1/ready on its own port");
  if (port != 0 && options.metricsPort == m_port)
    QV_ERROR(ErrorCode::IncorrectParameter, "The metrics port " + std::to_string(options.metricsPort) +
                                                " is the server's own port: give each a port of its own");
  zooFolderCheck(zooDirectory);
  // A mistake in QV_SERVER_LIMITS is the caller's to see here, not a server thread's at its start.
  (void)ServerLimits::get();
}

Server::~Server() {
  // Nobody could see a KeyboardInterrupt raised here: the last wait is not interrupted.
  m_ending = true;
  try {
    contextExit();
  } catch (...) {
    unraisableReport("Kestrum.Server.__del__");
  }
}

std::shared_ptr<Server::Serving> Server::servingGet() const {
  State& state = *m_state;
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.current;
}

void Server::taskAwait(const Serving& serving) const {
  if (m_ending) {
    unlocked([&serving] { serving.task.wait(); });
    return;
  }
  // In slices, so that Ctrl-C reaches a program that does nothing but serve. An interrupted
  // wait changes nothing: the server goes on, and a later wait or stop completes.
  for (;;) {
    bool ready = false;
    unlocked([&] { ready = serving.task.wait_for(main_protocol::kWaitSlice) == std::future_status::ready; });
    if (ready)
      return;
    if (PyErr_CheckSignals() != 0)
      throw py::error_already_set();
  }
}

void Server::start() {
  State& state = *m_state;
  std::unique_lock<std::mutex> starting(state.startMutex, std::defer_lock);
  unlocked([&starting] { starting.lock(); });
  std::shared_ptr<Serving> serving = servingGet();
  bool collected = true;
  if (serving) {
    std::lock_guard<std::mutex> guard(state.mutex);
    collected = serving->collected;
  }
  if (serving && !collected) {
    // Ended by a client's shutdown, or ending of it (no longer running, its thread not yet
    // done): nothing until a wait or stop has collected it.
    if (serving->ran || isReady(serving->task))
      return;
    // Serving, or still coming up after an earlier start's wait ran out.
    runningAwait(serving);
    return;
  }
  std::shared_ptr<CoreTaskServer> server = CoreTaskServer::serverCreate(m_type, m_port, false, m_zooDirectory, m_options);
  if (!server)
    QV_ERROR(ErrorCode::IncorrectParameter, "Unknown server type " + std::to_string(m_type));
  auto made = std::make_shared<Serving>();
  made->server = server;
  made->task = std::async(std::launch::async, [server] { server->start(); }).share();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // The collected server it replaces is let go below, outside the lock.
    std::swap(serving, state.current);
    state.current = made;
    state.endCountsStopped = nullptr;
  }
  serving.reset();
  runningAwait(made);
}

void Server::runningAwait(const std::shared_ptr<Serving>& serving) {
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started <= kStartWait) {
    if (serving->server->isRunning()) {
      serving->ran = true;
      return;
    }
    if (isReady(serving->task)) {
      // A stop from another thread came first: the start is over.
      if (serving->stopAsked)
        return;
      // The server ended without ever running: its failure to come up is the caller's error.
      State& state = *m_state;
      std::shared_ptr<Serving> dropped;
      {
        std::lock_guard<std::mutex> guard(state.mutex);
        serving->collected = true;
        if (state.current == serving)
          dropped = std::move(state.current);
      }
      serving->task.get();
      QV_ERROR(ErrorCode::OperationFailed, "The server stopped before it started serving");
    }
    unlocked([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  }
}

void Server::wait() {
  const std::shared_ptr<Serving> serving = servingGet();
  if (!serving)
    return;
  State& state = *m_state;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (serving->collected)
      return;
  }
  taskAwait(*serving);
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    serving->collected = true;
  }
  unlocked([&serving] { serving->task.get(); });
}

void Server::servingStop(const std::shared_ptr<Serving>& serving, bool doWait) {
  if (!serving)
    return;
  serving->stopAsked = true;
  serving->server->stop();
  if (!doWait)
    return;
  // An interrupted wait keeps the server for the next stop.
  taskAwait(*serving);
  nlohmann::json table;
  // Out of memory for the table: end_counts has none to show.
  (void)unlockedCatch([&] { table = serving->server->endCountsGet(); });
  State& state = *m_state;
  bool collecting = false;
  std::shared_ptr<Serving> dropped;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    collecting = !serving->collected;
    serving->collected = true;
    // Only the server this call stopped: not one that another thread started meanwhile.
    if (state.current == serving) {
      state.endCountsStopped = std::move(table);
      dropped = std::move(state.current);
    }
  }
  if (collecting)
    unlocked([&serving] { serving->task.get(); });
}

void Server::stop(bool doWait) { servingStop(servingGet(), doWait); }

void Server::drain(double seconds) {
  const std::shared_ptr<Serving> serving = servingGet();
  if (!serving)
    return;
  {
    State& state = *m_state;
    std::lock_guard<std::mutex> guard(state.mutex);
    if (serving->collected)
      return;
  }
  const std::shared_ptr<CoreTaskServer>& server = serving->server;
  ServerOperatorFace& face = server->operatorGet();
  face.drainStart();
  const double bounded = std::max(0.0, std::min(seconds, 86400.0));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(bounded));
  for (;;) {
    bool done = false;
    unlocked([&] {
      const auto slice = std::min(std::chrono::steady_clock::now() + main_protocol::kWaitSlice, deadline);
      while (!done && std::chrono::steady_clock::now() < slice) {
        done = face.workOpenGet() == 0 || !server->isRunning();
        if (!done)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      done = done || face.workOpenGet() == 0 || std::chrono::steady_clock::now() >= deadline;
    });
    if (done)
      break;
    if (!m_ending && PyErr_CheckSignals() != 0)
      throw py::error_already_set();
  }
  // What is still open when the deadline came is ended by the stop, and its streams say why.
  if (face.workOpenGet() != 0)
    face.drainDeadlineMark(bounded);
  servingStop(serving, true);
}

bool Server::readinessGet() const {
  const std::shared_ptr<Serving> serving = servingGet();
  return serving && serving->server->operatorGet().readyGet();
}

int32_t Server::metricsPortGet() const {
  const std::shared_ptr<Serving> serving = servingGet();
  return serving ? serving->server->metricsPortGet() : 0;
}

py::object Server::metricsGet() const {
  const std::shared_ptr<Serving> serving = servingGet();
  if (!serving)
    return py::none();
  std::string text;
  unlocked([&] { text = serving->server->operatorGet().metricsExpositionGet(); });
  return py::str(text);
}

bool Server::isRunning() const {
  const std::shared_ptr<Serving> serving = servingGet();
  return serving && serving->server->isRunning();
}

std::vector<std::string> Server::modelNamesGet() const {
  if (!isRunning())
    return {};
  // The keeper's zoo of the directory is the one the running server holds.
  return CoreSystem::instance()->zooKeeper.localZooGet(m_zooDirectory)->namesGet();
}

size_t Server::modelsLeftOutGet() const {
  if (!isRunning())
    return 0;
  return CoreSystem::instance()->zooKeeper.localZooGet(m_zooDirectory)->leftOutCountGet();
}

int32_t Server::portGet() const {
  const std::shared_ptr<Serving> serving = servingGet();
  if (serving && serving->server->portGet() != 0)
    return serving->server->portGet();
  return m_port;
}

py::object Server::accountingGet() const {
  const std::shared_ptr<Serving> serving = servingGet();
  if (!serving)
    return py::none();
  nlohmann::json view;
  // The counters' locks are held by connection threads, which may wait for the interpreter.
  unlocked([&] { view = serving->server->accountingGet(); });
  return jsonToPython(view);
}

py::object Server::endCountsGet() const {
  State& state = *m_state;
  std::shared_ptr<Serving> serving;
  nlohmann::json view;
  {
    // One look at both: a stop drops the server and keeps its table in one step.
    std::lock_guard<std::mutex> guard(state.mutex);
    serving = state.current;
    if (!serving)
      view = state.endCountsStopped;
  }
  if (serving)
    unlocked([&] { view = serving->server->endCountsGet(); });
  if (view.is_null())
    return py::none();
  return jsonToPython(view);
}

void Server::contextExit() { stop(true); }

void serverClassRegister(py::module_& module) {
  py::class_<Server>(module, "Server")
      .def(py::init([](int32_t port, const std::string& zoo, const std::string& protocol, const std::string& host,
                       const std::vector<std::string>& trustedProxies, int32_t metricsPort, bool metricsRemote) {
             ServerOptions options;
             options.host = host;
             options.trustedProxies = trustedProxies;
             options.metricsPort = metricsPort;
             options.metricsRemote = metricsRemote;
             return std::make_unique<Server>(port, zoo, protocol, options);
           }),
           py::arg("tcp_port") = kPortDefault, py::arg("model_zoo_dir") = "", py::arg("protocol") = "",
           py::kw_only(), py::arg("host") = "", py::arg("trusted_proxies") = std::vector<std::string>(),
           py::arg("metrics_port") = -1, py::arg("metrics_remote") = false)
      .def("start", &Server::start, "Start server thread")
      .def("wait", &Server::wait, "Effectively wait until server thread exits")
      .def("stop", &Server::stop, py::arg("do_wait") = true, "Stop server thread")
      .def("is_running", &Server::isRunning, "Check if server is running")
      .def("models", &Server::modelNamesGet,
           "The names of the models the running server's local zoo serves, in byte order; empty when not running")
      .def("models_left_out", &Server::modelsLeftOutGet,
           "How many files of the running server's zoo were left out, each with a line in the error log "
           "(Kestrum.error_log_path()); 0 when not running")
      .def("drain", &Server::drain, py::arg("seconds"),
           "Drain the server: not ready from now on, new connections and streams refused, the streams, requests "
           "and commands in progress run to their end or for at most `seconds`; then stop it and wait for it")
      .def("is_ready", &Server::readinessGet, "Whether the server serves and does not drain (what /v1/ready answers)")
      .def_property_readonly("metrics_port", &Server::metricsPortGet)
      .def("metrics", &Server::metricsGet, "The server's metrics in the Prometheus text format; None without a server")
      .def_property_readonly("port", &Server::portGet)
      .def("accounting", &Server::accountingGet,
           "What clients hold of the server now, read from its own counters (a read-only view for tests and "
           "monitoring): a dict with 'process' (request bytes, bytes of frames in flight, connections and DUMMY "
           "frames of every server of the process) and 'server' (this server's connections, sessions and threads); "
           "None before the first start")
      .def("end_counts", &Server::endCountsGet,
           "How the server's connections, streams and frames ended and what it refused, by kind (a read-only table "
           "for tests and monitoring): a dict of every kind the server counts to its count since the server was "
           "made, 'refused.*' for refusals, 'connection.*', 'stream.*', 'websocket.*' for how they ended and "
           "'frame.*' for frame results; after stop() the table of the server that stopped, until the next start; "
           "None before the first start")
      .def_static(
          "limit_defaults", [] { return jsonToPython(ServerLimits::defaultsGet()); },
          "The keys of the server limits (QV_SERVER_LIMITS) with their defaults, a list of [key, value] in the "
          "order the server names them")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Server& self, py::object, py::object, py::object) { self.contextExit(); }, py::arg("type"),
           py::arg("value"), py::arg("traceback"));
}

}  // namespace QV
