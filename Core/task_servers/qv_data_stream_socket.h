// The data stream of one client connection of the TCP task server: frames arrive as socket
// frames, one per model input, and results leave as MessagePack socket frames in frame order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qv_data_stream.h"
#include "qv_end_counts.h"
#include "qv_in_flight_bytes.h"
#include "qv_read_deadline.h"
#include "qv_request_budget.h"
#include "qv_send_deadline.h"
#include "qv_server_limits.h"
#include "qv_server_metrics.h"
#include "qv_socket.h"

namespace QV {

// The connection is driven by one thread, the one that reads frames (frameRead, resultsFlush,
// framesDrain): it runs the connection's own event loop, which moves frames in and results out
// at the same time. Pool workers only queue results (resultWrite returns at once), so a client
// that does not read holds no worker: its results wait at most the send time-out, after which
// the stream has failed, the connection is shut and later results are dropped at once.
class CoreDataStreamSocket : public CoreDataStreamCuttable {
 public:
  // What the stream holds its client to. Made from the task servers' limits (ServerLimits) as a
  // stream before its model is known meets them, and from the model's with jobApply; a stream
  // given none holds its client to nothing but the protocol's frame size.
  struct Limits {
    Limits() = default;
    explicit Limits(const ServerLimits& limits);
    // The job's own: its frame-queue depth and its time-outs (ServerLimits::streamLimitsGet).
    void jobApply(const ServerLimits::StreamLimits& job);

    uint64_t frameSizeMax = main_protocol::kPayloadSizeMax;  // a longer input frame fails the stream
    // Frames read whose results have not left yet: frameRead waits for a free slot before it reads
    // the next frame, so a client that sends faster than it reads meets its own TCP window. 0: no
    // bound.
    size_t inFlightMax = 0;
    // How long a queued result may wait to leave; <= 0: no limit.
    double sendTimeout_ms = -1.0;
    // How long frameRead waits for a free slot; <= 0: no limit.
    double slotTimeout_ms = -1.0;
    // How long frameRead waits for room in the bound of bytes in flight; <= 0: no limit.
    double roomTimeout_ms = -1.0;
    // Once a frame has begun, each piece of up to 1 MiB of it must arrive within this, and each of
    // its later inputs must begin within it (a slower sender fails the stream); <= 0: no limit.
    // The wait for a frame to begin has none.
    double readTimeout_ms = -1.0;
    RequestBudget* budget = nullptr;  // holds an input frame's bytes while they arrive
    // Holds a frame's bytes as they arrive, until its result has left or was dropped: while it has
    // no room for what came, frameRead reads no further (at most roomTimeout_ms), and a frame it
    // refuses fails the stream.
    InFlightBytes* inFlight = nullptr;
    // The server's table of how streams and frames end (kTcpEndKinds); none: not counted.
    EndCounts* endCounts = nullptr;
  };

  // Takes over the connected socket. peer: the client's address text, under which its shares of
  // the budget and the bound are held and its log lines name it (behind a trusted proxy the one
  // its PROXY header named); empty: the socket's peer.
  explicit CoreDataStreamSocket(main_protocol::Socket&& connection, const std::string& peer = std::string());
  // Closes the connection; results not written by then are dropped.
  ~CoreDataStreamSocket() override;

  // Before the first frame.
  void limitsSet(const Limits& limits);
  // The stream's metering (its frames and results); none: not metered. Before the stream runs.
  void meterSet(std::shared_ptr<ServerMetrics::StreamMeter> meter) { m_meter = std::move(meter); }

  // Numbers frames 0, 1, 2, ... and reads one socket frame into each tensor, once the frames in
  // flight leave a slot; the end of the connection before a frame or a zero-length frame ends
  // the stream at once, and so does a failed stream. The connection's end, however it comes, also
  // cuts the stream off (its zero-length frame does not). A broken frame or a socket failure raises
  // (main_protocol::read's texts); so do an input frame beyond the frame limit or the budget,
  // and a slot that stays taken for the send time-out (Timeout), after which the stream is
  // refused (refusedGet).
  bool frameRead(std::vector<BasicTensor>& frame, int* frameNumber) override;

  // Queues one socket frame holding the result's MessagePack encoding and returns; dropped once
  // the stream has failed.
  void resultWrite(nlohmann::json& result, int frameNumber) override;
  // The frame's bytes in flight go back: it has ended without a result.
  void frameDrop(int frameNumber) override;

  // Runs the connection until every result queued so far has left or the stream failed; then a
  // stream whose end frame came ends under it, unless it ended otherwise first.
  void resultsFlush() override;
  // Runs finish while a watcher of its own looks for the client's end every slice: a client that
  // sent its end frame and left cuts the stream off, as one that leaves while a frame waits for
  // a slot does (its frames' simulated time ends, the connection's thread is let go).
  void finishWatch(const std::function<void()>& finish) override;
  // Reads and drops the client's frames until its end frame or the connection's end, results
  // leaving meanwhile. Raises what reading raises.
  void framesDrain();
  // Ends the connection with a lingering close: a client in the middle of a refused frame then
  // reads the error result and the end, instead of a reset that takes the unread result with it.
  void closeAfterRefusal();

  // True once a read found the end of the stream: the peer's zero-length frame or its close.
  bool endedGet() const { return m_ended; }
  // True once the stream cannot go on: a result missed its send time-out (the connection is shut
  // then), or an input frame was refused. Its connection is closed without draining.
  bool refusedGet() const { return m_failed || m_refused; }
  // Its opening was refused and counted so (stream.opening_refused): the client's going later is
  // no second ending. On the driving thread, before the stream runs.
  void openingRefusedMark() { m_endCounted = true; }
  // Ends the stream from another thread: a read waiting for a frame or a slot, and every later
  // one, finds the end; results can still be written. With endText (a stop at the drain's
  // deadline) a stream still running is cut off as well, and endTextSend tells its client why.
  void receiveShutdown(const std::string& endText = std::string());
  // On the driving thread once the job has finished and its results have left: the error result
  // of receiveShutdown's endText, unless the stream failed or reported an error already, then a
  // lingering close of at most kEndLinger, so that the client reads it before the connection goes.
  void endTextSend();
  // Ends the connection from another thread (a stopping server): reads find the end, a result
  // being written and every later one is dropped at once, and the stream is cut off.
  void connectionEnd();
  // The bytes that the client has taken (its side acknowledged) since receiveShutdown cut the
  // stream off with an endText, looked at every kWaitSlice while the connection's loop runs: a
  // stopping server lets a stream whose client still reads go on a while. Any thread.
  uint64_t deliveredGet() const { return m_delivered.load(); }

 private:
  struct Outgoing {
    std::vector<uint8_t> bytes;  // length and payload
    std::chrono::steady_clock::time_point deadline;
    bool frame = false;  // a frame's result, which frees its slot once written
    bool failed = false;  // an error result in the frame's place, for the metrics
    InFlightBytes::Lease held;  // the frame's bytes, in flight until the result has left or is dropped
  };
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // The lingering close after endTextSend's error result: short, as a stopping server waits for it.
  // It drops as much as the other lingering closes: the frames the cut left unread (in the socket's
  // buffers, megabytes of them for large frames) would otherwise reset the connection over the
  // results and the error still on their way to the client.
  static constexpr LingerLimits kEndLinger{std::chrono::milliseconds(100), ServerLimits::kLinger.bytesMax};

  // Runs the event loop until done() or the deadline; false when the deadline came first.
  bool loopRun(const std::function<bool()>& done, const Deadline& deadline);
  // loopRun for a wait with no read under way: a peer that has gone meanwhile ends the stream
  // (peerEndCut), which done() must count as done.
  bool loopRunWatched(const std::function<bool()>& done, const Deadline& deadline);
  // One input frame into tensor; false at the end of the stream. Counted in flight (for the
  // frame being read) unless the frame is only read to be dropped; later: an input after a
  // frame's first, whose length is due within the read time-out.
  bool inputRead(BasicTensor& tensor, bool counted, bool later);
  // The length of inputRead's frame into header: the wait for its first byte (none for a frame's
  // first input, the read time-out for a later one), the rest within the read time-out. False when
  // the stream ended before it began. Raises a read time-out or a broken frame.
  bool inputLengthRead(main_protocol::FrameHeader& header, bool counted, bool later);
  // Charges bytes come of an input of length bytes to the frame being read, waiting until the
  // in-flight bound has room for them; false when the stream ended or failed meanwhile. Raises
  // when the bound refuses the frame or the wait runs out.
  bool inFlightCharge(uint64_t bytes, uint64_t length);
  // One frame's result has left or was dropped: its slot is free.
  void frameResultLeft();
  // A frame's result that will not leave (the stream failed): its slot freed, counted as sent nowhere.
  void resultDropped();
  // Counts kind, one of the stream's endings, unless one was counted before.
  void endOnceCount(const char* kind);
  // What payloadRead got: the bytes, whether the budget refused more, the failure of a read.
  struct PayloadRead {
    size_t received;
    bool overBudget;
    bool timedOut;  // a piece did not come within the read time-out
    bool ended;     // the stream ended or failed while the frame waited for room in flight
    ReadDeadline deadline;
    boost::system::error_code ec;
  };
  // The length bytes of a frame's payload into storage, held by the lease as they arrive, and
  // (counted) in flight.
  PayloadRead payloadRead(uint8_t* storage, size_t length, RequestBudget::Lease& lease, bool counted);
  Deadline timeoutDeadlineGet(double timeout_ms) const;
  // Runs the loop until done or the read deadline; on the time-out the read under way is
  // cancelled (done once it has ended) and false returned.
  bool readWait(const bool& done, const ReadDeadline& deadline);
  [[noreturn]] void readTimeoutRaise(const ReadDeadline& deadline, size_t received, size_t length, const char* what);
  // A read found the connection's end (closed, reset, failed) where the client's end frame or
  // the rest of a frame was due: the client has gone, so the stream is cut off at once, as a
  // WebSocket's close cuts off its own, and the work of its frames in flight may end.
  void peerEndCut();
  // On the loop: writes the next queued result, if none is being written.
  void writeNext();
  // On the loop: writes what is left of the result being written.
  void currentWrite();
  // On the loop, from the cut with an endText until the stream fails or its socket closes: what
  // the client took since (deliveredGet), then again after kWaitSlice.
  void deliveryLook();
  // On the loop: the result at the head missed its deadline, or the socket failed; kind: how the
  // stream ends (kTcpEndKinds), none for the server's stop.
  void sendFail(const std::string& why, const char* kind);
  void endCount(const char* kind) {
    if (m_limits.endCounts != nullptr)
      m_limits.endCounts->count(kind);
  }
  size_t inFlightGet() const { return m_framesRead - m_resultsLeft; }

  // Before the socket, which refers to it.
  boost::asio::io_context m_context;
  main_protocol::Socket m_connection;
  Limits m_limits;
  std::shared_ptr<ServerMetrics::StreamMeter> m_meter;
  std::atomic<bool> m_ended{false};
  std::atomic<bool> m_failed{false};
  // One of the stream's endings (its end frame, once its results have left; the client gone,
  // finishing or not; a failed or late write; the stop; its opening's refusal) is counted: a
  // stream ends under one of them only.
  std::atomic<bool> m_endCounted{false};
  bool m_endFrameCame = false;  // driving thread only (its loop too)
  bool m_stopping = false;  // on the loop only: connectionEnd came
  bool m_refused = false;  // driving thread only
  // What receiveShutdown cut the stream off with, for endTextSend; driving thread only (its loop too).
  std::string m_endText;
  std::atomic<bool> m_errorReported{false};  // an error result without a frame was queued
  int m_frameCounter = 0;
  size_t m_framesRead = 0;                // driving thread only
  std::atomic<size_t> m_resultsLeft{0};   // frame results written, or dropped after a failure
  std::string m_peer;  // the client's address: its shares' key and what the log lines name
  // The in-flight bytes of the frame being read and of each frame whose result has not left; made
  // by limitsSet.
  std::unique_ptr<InFlightLedger> m_ledger;

  std::mutex m_queueMutex;  // guards m_queue and m_writing
  std::deque<Outgoing> m_queue;
  bool m_writing = false;  // a write is under way or posted
  Outgoing m_current;      // the result being written; on the loop only
  size_t m_currentSent = 0;  // its bytes written; on the loop only
  SendDeadline m_sendDeadline;  // of the result being written; on the loop only
  boost::asio::steady_timer m_deliveryTimer;  // deliveryLook's next look; on the loop only
  uint64_t m_ackedAtCut = 0;  // the client's acknowledged bytes at the cut; on the loop only
  std::atomic<uint64_t> m_delivered{0};
};

}  // namespace QV
