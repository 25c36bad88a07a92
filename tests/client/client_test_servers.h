// Servers the client tests talk to, all on loopback ports the system chooses: a real TCP task
// server with a zoo of DUMMY models, a listener that never answers, and a scripted stand-in.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv_socket.h"
#include "qv_task_server.h"
#include "qv_test_env.h"
#include "qv_test_wait.h"

namespace QVTest {

// A DUMMY-device model: its result is the frame's bytes read as JSON.
inline nlohmann::json dummyModelGet(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json model = {{"ConfigVersion", 11},
                          {"Checksum", "c0"},
                          {"DEVICE", {{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}}},
                          {"MODEL_PARAMETERS", {{{"ModelPath", "dummy.model"}}}}};
  model.update(extra);
  return model;
}

// The zoo of the tests: "dummy", "labelled" with a label file, and "dummy2" with two inputs.
inline std::string clientZooDirGet() {
  static const std::string dir = [] {
    const std::filesystem::path zoo = std::filesystem::path(testRootGet()) / "client_zoo";
    std::filesystem::create_directories(zoo);
    std::ofstream(zoo / "dummy.json") << dummyModelGet().dump();
    std::ofstream(zoo / "labelled.json") << dummyModelGet({{"POST_PROCESS", {{{"LabelsPath", "labels.json"}}}}}).dump();
    std::ofstream(zoo / "labels.json") << R"({"0": "cat", "1": "dog"})";
    std::ofstream(zoo / "dummy2.json")
        << dummyModelGet({{"PRE_PROCESS", {{{"InputType", "Tensor"}}, {{"InputType", "Tensor"}}}}}).dump();
    return zoo.string();
  }();
  return dir;
}

// A real TCP task server on an ephemeral port, stopped when it goes away.
class TaskServerRunning {
 public:
  TaskServerRunning()
      : m_server(QV::CoreTaskServer::serverCreate(QV::CoreTaskServer::kTypeAsio, 0, false, clientZooDirGet())) {
    m_running = std::async(std::launch::async, [server = m_server] { server->start(); });
    EXPECT_TRUE(conditionAwait([this] { return m_server->portGet() > 0 || ended(); }));
  }
  ~TaskServerRunning() { stop(); }
  TaskServerRunning(const TaskServerRunning&) = delete;
  TaskServerRunning& operator=(const TaskServerRunning&) = delete;

  int portGet() const { return m_server->portGet(); }
  std::string urlGet() const { return "asio://127.0.0.1:" + std::to_string(portGet()); }
  bool ended() { return m_running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void stop() {
    if (!m_running.valid())
      return;
    m_server->stop();
    m_running.get();
  }

 private:
  std::shared_ptr<QV::CoreTaskServer> m_server;
  std::future<void> m_running;
};

// Listens on a loopback port and never accepts: the system completes the connections into the
// backlog, and nothing ever answers. Going away resets them.
class SilentListener {
 public:
  SilentListener() : m_acceptor(m_context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  int portGet() const { return m_acceptor.local_endpoint().port(); }
  std::string urlGet() const { return "asio://127.0.0.1:" + std::to_string(portGet()); }

 private:
  boost::asio::io_context m_context;
  boost::asio::ip::tcp::acceptor m_acceptor;
};

// A loopback port where nothing listens: bound once, then released.
inline int closedPortGet() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context,
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// A stand-in for a task server: the n-th frame it receives, on whichever connection, gets the
// n-th step of the script. Keeps every frame received; a zero-length frame ends its connection.
class ScriptedServer {
 public:
  struct Step {
    enum Action { Reply, Silent, Close } action = Silent;
    std::string payload;  // for Reply: the payload of the answer, raw
    int delayMs = 0;      // for Reply: how long each answer takes
    int times = 1;        // for Reply: how often it is sent
  };

  explicit ScriptedServer(std::vector<Step> script)
      : m_script(std::move(script)),
        m_acceptor(m_context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    m_acceptThread = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    m_stopping = true;
    try {
      QV::main_protocol::Socket waker(m_context);
      waker.connect(m_acceptor.local_endpoint());
    } catch (const std::exception&) {
    }
    m_acceptThread.join();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& socket : m_sockets) {
        boost::system::error_code ignored;
        socket->shutdown(QV::main_protocol::Socket::shutdown_both, ignored);
      }
    }
    for (std::thread& thread : m_connectionThreads)
      thread.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string urlGet() const { return "asio://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }
  std::vector<std::string> framesGet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<QV::main_protocol::Socket>(m_context);
      boost::system::error_code ec;
      m_acceptor.accept(*socket, ec);
      if (ec || m_stopping)
        return;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sockets.push_back(socket);
      m_connectionThreads.emplace_back([this, socket] { connectionServe(*socket); });
    }
  }

  void connectionServe(QV::main_protocol::Socket& socket) {
    try {
      for (;;) {
        std::vector<char> frame;
        if (QV::main_protocol::read(socket, frame, true) == 0)
          return;
        Step step;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          const size_t index = m_frames.size();
          m_frames.emplace_back(frame.begin(), frame.end());
          if (index < m_script.size())
            step = m_script[index];
        }
        if (step.action == Step::Close) {
          boost::system::error_code ignored;
          socket.shutdown(QV::main_protocol::Socket::shutdown_both, ignored);
          return;
        }
        if (step.action == Step::Reply) {
          for (int i = 0; i < step.times; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
            QV::main_protocol::write(socket, step.payload.data(), step.payload.size(), true);
          }
        }
      }
    } catch (const std::exception&) {
      // a client that broke the framing ends its connection
    }
  }

  std::vector<Step> m_script;
  boost::asio::io_context m_context;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::vector<std::string> m_frames;
  std::vector<std::shared_ptr<QV::main_protocol::Socket>> m_sockets;
  std::vector<std::thread> m_connectionThreads;
  std::thread m_acceptThread;
};

}  // namespace QVTest
