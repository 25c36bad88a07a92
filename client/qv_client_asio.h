// The TCP client of an AI server: commands and replies on one connection, an inference stream on
// a second one. Commands are JSON text frames, stream inputs raw frames, results MessagePack.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "qv_client.h"
#include "qv_json_helpers.h"
#include "qv_socket.h"

namespace QV {

class ClientAsio : public Client {
 public:
  // Connects the command connection at once: up to 3 attempts within one connectionTimeoutMs
  // (0: no bound), none after a time-out; the connection error (OsError) leaves the constructor.
  // Replies are awaited connectionTimeoutMs for the length and again for the payload; the
  // stream waits inferenceTimeoutMs for each step of progress (0: no bound).
  ClientAsio(const ServerAddress& address, size_t connectionTimeoutMs, size_t inferenceTimeoutMs);
  // Waits for the outstanding results, ends the stream and closes both connections; never throws.
  ~ClientAsio() override;

  void modelzooListGet(std::vector<ModelInfo>& list) override;
  nlohmann::json systemInfo() override;
  nlohmann::json devCtrl(const nlohmann::json& request) override;
  nlohmann::json traceManage(const nlohmann::json& request) override;
  nlohmann::json modelZooManage(const nlohmann::json& request) override;
  bool ping(double sleepMs, bool noThrow) override;
  // Sends the stream request on a fresh stream connection; no reply is read, a refused stream
  // shows as an error result. Non-empty parameters go along as "config" with
  // DEVICE[0].DeviceTimeout_ms set to the inference time-out. frameQueueDepth 0: no bound. A
  // stream that dataEnd ended is opened again with the same request by the next dataSend.
  void openStream(const std::string& modelName, size_t frameQueueDepth, const nlohmann::json& modelParams) override;
  // Asks the server to stop, then wakes its accept loop with a connection of its own.
  void shutdown() override;
  nlohmann::json labelDictionary(const std::string& modelName) override;
  // Sends one prediction and waits up to the inference time-out for its result; never mixed with
  // dataSend on one stream.
  void predict(ClientFrames& frames, nlohmann::json& result) override;
  // Refused while the receiving thread runs (from the first dataSend until dataEnd).
  void resultObserve(ClientResultObserver observer) override;
  // After a stored stream error the prediction is dropped without a word: callers read
  // lastErrorGet. Threads may send at once: each frame's info is queued with its write.
  void dataSend(const ClientFrames& frames, const std::string& frameInfo) override;
  // Joins the receiving thread once every result arrived, an error was stored or the stream
  // timed out; raises nothing about the stream (see lastErrorGet). A stream that ran without
  // error is then ended (its end frame sent) and read until the server ends it, within the
  // connection time-out (else the inference time-out; a server that keeps it open longer is no
  // error), so a result beyond the frames sent is the stream error before this returns; the
  // connection is closed. Called from the observer it raises the standard resource-deadlock
  // error and changes nothing.
  void dataEnd() override;
  int outstandingResultsCountGet() override;
  std::string lastErrorGet() override;

 private:
  // Sends one command and reads its reply, of at most sizeMax bytes and the values the budget
  // has left (a budget of kReplyValuesMax of its own when none is given); an error reply raises
  // OperationFailed with context + ": " + the server's message.
  // Name and bool result kept as callers know them; not to be renamed or made to raise.
  bool transmitCommand(const char* context, const nlohmann::json& command, nlohmann::json& reply,
                       size_t sizeMax = kReplySizeMax, JsonValueBudget* budget = nullptr);
  // The budget of one reply to the command named by context.
  std::string replyWhatGet(const char* context) const;
  // Raises OperationFailed naming the mix-up when an HTTP server answers at the address; used
  // after a reply that the framing could not read.
  void protocolMismatchCheck(const std::string& context);
  // The reply's member, null when it has none.
  nlohmann::json commandMemberGet(const char* context, const nlohmann::json& command, const char* member);

  // After a failed exchange, whose reply may still come: later commands are refused.
  void commandClose();

  // Connects the stream connection and sends the stream request.
  void streamConnect();
  // After a stream's write failed before any result came, the server's refusal of the stream (a
  // TCP error reply, or a stream's error result) that it sent before it closed: refusalRead reads
  // it on the caller's thread (predict: no read is armed) and gives it, its error empty when
  // none came; refusalAwait lets the receiving thread take it (starting it at the first frame, so
  // the observer never runs on the caller's thread) and tells whether it is the stored stream
  // error, storing failure as the cause when the first frame met none. Both read only when bytes
  // have come, within a second.
  size_t refusalWaitMsGet() const;
  StreamResult refusalRead();
  bool refusalAwait(const std::string& failure);
  // After a later write failed: waits, as refusalAwait does, for the receiving thread to meet the
  // connection's end (as long as each result before it takes to come), and tells whether the
  // stream's error it stored is the server's error result.
  bool serverErrorAwait();
  void receivingThreadRun();
  // Wakes the receiving thread from its wait for work or for the next handler.
  void receiverWake();
  // dataSend's wait, under lock (m_mutex), while full says the frame-queue depth is reached: at
  // most the inference time-out, in slices between which the wait check runs without the lock.
  void queueRoomWait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& full);
  // Has the receiving thread read the results of a frame sent: started at a stream's first frame,
  // woken for one when it was idle (nothing outstanding).
  void receiverEngage(bool idle);
  // The end of the stream the server sent (end of file or a zero-length frame): true when it is
  // the end dataEnd waits for, which stops the receiving thread; otherwise it is a stream error.
  bool streamEndTake();
  // Handlers of the stream's result reads, on the receiving thread.
  void dataReceive(const boost::system::error_code& ec, size_t count);
  void resultReceive(const boost::system::error_code& ec);
  void resultReadArm();
  // Stores the first stream error: ends the stream's waits and drops later predictions.
  // fromServer: the text is an error result the server sent.
  void streamErrorStore(const std::string& text, bool fromServer = false);
  // Name kept as callers know it; not to be renamed.
  void closeStream();
  void frameWrite(const ClientFrames& frames);

  // The command connection has a loop of its own, so a command never runs the stream's handlers
  // (nor they its reads) on the wrong thread.
  boost::asio::io_context m_commandContext;
  // Run by the receiving thread while results are outstanding, else by the caller (predict,
  // closeStream).
  boost::asio::io_context m_streamContext;
  main_protocol::Socket m_streamSocket;
  main_protocol::Socket m_commandSocket;
  ServerAddress m_address;
  std::thread m_receiver;
  ClientResultObserver m_observer;
  std::atomic<int> m_outstanding{0};
  // Wakes a dataSend waiting for room and the receiving thread waiting for work.
  std::condition_variable m_changed;
  std::atomic<bool> m_stop{false};
  // Held by dataSend throughout, so another thread's frame cannot come between a frame's info
  // and its bytes; taken before m_mutex.
  std::mutex m_sendMutex;
  // Guards the frame-info queue, the last error, m_ending, and the changes of m_outstanding and
  // m_stop made together with them.
  std::mutex m_mutex;
  // dataEnd waits for the receiving thread to end the stream and read it to its end.
  bool m_ending = false;
  // The stream request as sent, for the stream of the next run.
  std::string m_streamRequest;
  // dataEnd ended the stream and closed its connection.
  bool m_streamEnded = false;
  main_protocol::FrameHeader m_header{};
  std::vector<unsigned char> m_payload;
  size_t m_frameQueueDepth = 0;
  std::deque<std::string> m_frameInfo;
  // Whether a header read is pending on the stream connection; once streaming, one always is
  // until the stream fails.
  bool m_readArmed = false;
  std::string m_lastError;
  // The last error is an error result the server sent (guarded by m_mutex).
  bool m_serverError = false;
  // Whether the open stream brought any result: only a stream that never did may have reached
  // a server of the other protocol.
  std::atomic<bool> m_resultSeen{false};
  size_t m_connectionTimeoutMs;
  size_t m_inferenceTimeoutMs;
  // Peer texts for messages, taken while the connections are up.
  std::string m_commandPeer;
  std::string m_streamPeer;
};

}  // namespace QV
