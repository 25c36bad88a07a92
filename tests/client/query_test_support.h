// Loopback peers for the model query and discovery tests: a real TCP task server over a zoo
// directory made by the test, and a stand-in that answers each connection its own way.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv_platform_socket.h"
#include "qv_task_server.h"
#include "qv_test_env.h"
#include "qv_test_wait.h"

namespace QVTest {

// A model file of the zoo: the given members on top of what every zoo file needs.
inline void zooModelWrite(const std::filesystem::path& zoo, const std::string& name, const nlohmann::json& members) {
  nlohmann::json model = {{"ConfigVersion", 11}, {"Checksum", "c0"}};
  model.update(members);
  std::ofstream(zoo / (name + ".json")) << model.dump();
}

// A task server of the core (TCP by default) on an ephemeral port of every IPv4 address, serving
// the zoo on a thread of its own until destroyed.
class ZooServer {
 public:
  explicit ZooServer(const std::filesystem::path& zoo, int type = QV::CoreTaskServer::kTypeAsio)
      : m_server(QV::CoreTaskServer::serverCreate(type, 0, false, zoo.string())),
        m_scheme(type == QV::CoreTaskServer::kTypeHttp ? "http://" : "") {
    m_serving = std::async(std::launch::async, [server = m_server] { server->start(); });
    EXPECT_TRUE(conditionAwait([this] {
      return m_server->portGet() != 0 || m_serving.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  }
  ~ZooServer() {
    m_server->stop();
    m_serving.wait();
  }
  ZooServer(const ZooServer&) = delete;
  ZooServer& operator=(const ZooServer&) = delete;

  int portGet() const { return m_server->portGet(); }
  std::string urlGet() const { return m_scheme + "127.0.0.1:" + std::to_string(portGet()); }

 private:
  std::shared_ptr<QV::CoreTaskServer> m_server;
  std::string m_scheme;
  std::future<void> m_serving;
};

// Listens on one loopback address and hands each accepted connection to the handler, one at a
// time, then closes it. Port 0 picks a free one.
class FakePeer {
 public:
  using Handler = std::function<void(QV::Platform::SocketHandle)>;

  FakePeer(const std::string& address, int port, Handler handler) : m_handler(std::move(handler)) {
    m_listener = QV::Platform::socketTcpListen(address, port, &m_port);
    if (m_listener == QV::Platform::kSocketInvalid) return;
    m_thread = std::thread([this] {
      while (!m_stop) {
        const QV::Platform::SocketHandle connection = QV::Platform::socketAccept(m_listener, 50);
        if (connection == QV::Platform::kSocketInvalid) continue;
        ++m_accepted;
        m_handler(connection);
        QV::Platform::socketClose(connection);
      }
    });
  }
  ~FakePeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    QV::Platform::socketClose(m_listener);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  bool listening() const { return m_listener != QV::Platform::kSocketInvalid; }
  int portGet() const { return m_port; }
  int acceptedGet() const { return m_accepted; }

  // Reads one frame of the task protocol (4-byte big-endian length, then the payload); false
  // when the connection ended first.
  static bool frameRead(QV::Platform::SocketHandle connection, std::string& payload) {
    unsigned char header[4];
    if (!exactRead(connection, header, sizeof(header))) return false;
    const uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
    if (length > (1u << 20)) return false;
    payload.assign(length, '\0');
    return exactRead(connection, payload.data(), length);
  }
  static void frameWrite(QV::Platform::SocketHandle connection, const std::string& payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size());
    const unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    std::string packet(reinterpret_cast<const char*>(header), sizeof(header));
    packet += payload;
    QV::Platform::socketSend(connection, packet.data(), packet.size());
  }

 private:
  static bool exactRead(QV::Platform::SocketHandle connection, void* buffer, size_t size) {
    char* at = static_cast<char*>(buffer);
    while (size > 0) {
      if (QV::Platform::socketWait(connection, false, 10000) != 1) return false;
      const ssize_t n = QV::Platform::socketReceive(connection, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  Handler m_handler;
  QV::Platform::SocketHandle m_listener = QV::Platform::kSocketInvalid;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

}  // namespace QVTest
