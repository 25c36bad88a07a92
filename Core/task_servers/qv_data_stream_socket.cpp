#include "qv_data_stream_socket.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "qv_error_handling.h"
#include "qv_frame_stage.h"
#include "qv_lingering_close.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_result_records.h"
#include "qv_trace.h"
#include "qv_wait_deadline.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreDataStreamSocket);

namespace {

using Clock = std::chrono::steady_clock;

// A connection the peer has already reset has no address; the trace then names none.
std::string peerTextGet(main_protocol::Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

// The connection moved onto the stream's own event loop, which the driving thread runs.
main_protocol::Socket socketMove(boost::asio::io_context& context, main_protocol::Socket&& connection) {
  const auto protocol = connection.local_endpoint().protocol();
  return main_protocol::Socket(context, protocol, connection.release());
}

}  // namespace

CoreDataStreamSocket::CoreDataStreamSocket(main_protocol::Socket&& connection, const std::string& peer)
    : m_connection(socketMove(m_context, std::move(connection))),
      m_peer(peer.empty() ? peerTextGet(m_connection) : peer),
      m_sendDeadline(m_context.get_executor(), [this] {
        sendFail("its results were not read within " +
                     std::to_string(static_cast<long long>(m_limits.sendTimeout_ms)) + " ms",
                 "stream.send_timeout");
      }),
      m_deliveryTimer(m_context) {}

CoreDataStreamSocket::~CoreDataStreamSocket() {
  boost::system::error_code ec;
  m_connection.shutdown(main_protocol::Socket::shutdown_both, ec);
  m_connection.close(ec);
}

CoreDataStreamSocket::Limits::Limits(const ServerLimits& limits)
    : frameSizeMax(ServerLimits::kDataFrameSizeMax), readTimeout_ms(limits.readTimeout_ms) {
  jobApply(limits.streamLimitsGet());
}

void CoreDataStreamSocket::Limits::jobApply(const ServerLimits::StreamLimits& job) {
  inFlightMax = job.inFlightMax;
  sendTimeout_ms = job.resultSendTimeout_ms;
  slotTimeout_ms = job.slotWait_ms;
  roomTimeout_ms = job.roomWait_ms;
}

void CoreDataStreamSocket::limitsSet(const Limits& limits) {
  m_limits = limits;
  if (!m_ledger || m_ledger->boundGet() != limits.inFlight)
    m_ledger = std::make_unique<InFlightLedger>(limits.inFlight, m_peer);
}

bool CoreDataStreamSocket::inFlightCharge(uint64_t bytes, uint64_t length) {
  if (m_ledger == nullptr)
    m_ledger = std::make_unique<InFlightLedger>(nullptr, m_peer);
  InFlightBytes::Growth growth = m_ledger->pendingGrow(bytes);
  if (growth == InFlightBytes::Growth::Full) {
    // Room comes as frames of this stream or of others go: each wakes this loop. The waiter is
    // gone before the loop is.
    const InFlightBytes::Waiter waiter(*m_ledger->boundGet(), [this] { boost::asio::post(m_context, [] {}); });
    loopRunWatched(
        [&] {
          if (growth == InFlightBytes::Growth::Full && !m_ended && !m_failed)
            growth = m_ledger->pendingGrow(bytes);
          return growth != InFlightBytes::Growth::Full || m_ended || m_failed;
        },
        timeoutDeadlineGet(m_limits.roomTimeout_ms));
  }
  if (m_ended || m_failed)
    return false;
  if (growth == InFlightBytes::Growth::Refused) {
    m_refused = true;
    endCount("refused.frame_in_flight");
    QV_ERROR(ErrorCode::OperationFailed,
             "Input frame of " + std::to_string(length) + " bytes refused: " + m_ledger->fullTextGet());
  }
  if (growth == InFlightBytes::Growth::Full) {
    m_refused = true;
    endOnceCount("stream.room_timeout");
    QV_ERROR(ErrorCode::Timeout, m_ledger->roomTimeoutTextGet(m_limits.roomTimeout_ms));
  }
  return true;
}

void CoreDataStreamSocket::frameResultLeft() { ++m_resultsLeft; }

void CoreDataStreamSocket::frameDrop(int frameNumber) {
  if (m_ledger)
    m_ledger->frameTake(frameNumber);
}

CoreDataStreamSocket::Deadline CoreDataStreamSocket::timeoutDeadlineGet(double timeout_ms) const {
  if (!(timeout_ms > 0.0))
    return std::nullopt;
  return waitDeadlineGet<std::chrono::milliseconds>(timeout_ms, Clock::now());
}

bool CoreDataStreamSocket::readWait(const bool& done, const ReadDeadline& deadline) {
  if (loopRun([&] { return done; }, deadline.dueGet()))
    return true;
  boost::system::error_code ec;
  m_connection.cancel(ec);
  loopRun([&] { return done; }, std::nullopt);
  return false;
}

void CoreDataStreamSocket::readTimeoutRaise(const ReadDeadline& deadline, size_t received, size_t length,
                                            const char* what) {
  m_refused = true;
  endOnceCount("stream.read_timeout");
  QV_ERROR(ErrorCode::Timeout, "ASIO AI server: the stream from '" + m_peer +
                                   "' is cut off: " + deadline.lateTextGet(received, length, what));
}

bool CoreDataStreamSocket::loopRun(const std::function<bool()>& done, const Deadline& deadline) {
  // Results are posted from the pool at any time: the loop waits for them even while nothing
  // else is under way.
  const auto work = boost::asio::make_work_guard(m_context);
  m_context.restart();
  while (!done()) {
    if (!deadline) {
      m_context.run_one();
    } else if (m_context.run_one_until(*deadline) == 0 && Clock::now() >= *deadline) {
      return done();
    }
  }
  return true;
}

bool CoreDataStreamSocket::loopRunWatched(const std::function<bool()>& done, const Deadline& deadline) {
  // No read is under way while a frame waits for room, so the peer's end is looked for between
  // slices: a client that went meanwhile is not waited for.
  for (;;) {
    const Clock::time_point sliceEnd = Clock::now() + main_protocol::kWaitSlice;
    const bool last = deadline && *deadline <= sliceEnd;
    if (loopRun(done, last ? *deadline : sliceEnd))
      return true;
    if (last)
      return false;
    if (Platform::socketPeerEnded(m_connection.native_handle())) {
      peerEndCut();
      m_ended = true;
      return done();
    }
  }
}

bool CoreDataStreamSocket::frameRead(std::vector<BasicTensor>& frame, int* frameNumber) {
  QV_TRACE_SCOPE(CoreDataStreamSocket, "CoreDataStreamSocket::frameRead", Detailed, "frame %d, %zu, %s",
                 m_frameCounter, frame.size(), m_peer.c_str());
  const int number = m_frameCounter++;
  if (frameNumber != nullptr)
    *frameNumber = number;
  if (m_ended || m_failed)
    return false;
  if (m_limits.inFlightMax > 0 && inFlightGet() >= m_limits.inFlightMax) {
    const bool free = loopRunWatched([this] { return m_ended || m_failed || inFlightGet() < m_limits.inFlightMax; },
                                     timeoutDeadlineGet(m_limits.slotTimeout_ms));
    if (m_ended || m_failed)
      return false;
    if (!free) {
      m_refused = true;
      endOnceCount("stream.slot_timeout");
      QV_ERROR(ErrorCode::Timeout, "Timeout waiting for space in inference queue: " +
                                       std::to_string(m_limits.inFlightMax) + " frames in flight got no result in " +
                                       std::to_string(static_cast<long long>(m_limits.slotTimeout_ms)) + " ms");
    }
  }
  try {
    for (size_t input = 0; input < frame.size(); ++input) {
      if (!inputRead(frame[input], true, input > 0)) {
        m_ended = true;
        if (m_ledger)
          m_ledger->pendingDrop();
        return false;
      }
      if (m_ledger)
        m_ledger->inputEnd();
    }
  } catch (...) {
    if (m_ledger)
      m_ledger->pendingDrop();
    throw;
  }
  if (m_ledger)
    m_ledger->frameComplete(number);
  QV_FRAME_STAGE("serverFrameRead");
  ++m_framesRead;
  if (m_meter)
    m_meter->frameArrived();
  return true;
}

bool CoreDataStreamSocket::inputLengthRead(main_protocol::FrameHeader& header, bool counted, bool later) {
  bool done = false;
  size_t count = 0;
  boost::system::error_code ec;
  // The wait for a frame to begin has no limit: a stream may wait for its client's next frame.
  // A frame begun goes on within the read time-out, or it would hold what came for ever.
  m_connection.async_read_some(boost::asio::buffer(header), [&](const boost::system::error_code& e, size_t n) {
    ec = e;
    count = n;
    done = true;
  });
  ReadDeadline gap(m_limits.readTimeout_ms);
  if (later) {
    gap.begin(0);
    if (!readWait(done, gap))
      readTimeoutRaise(gap, count, header.size(), "the length of a frame's next input");
  } else if (!counted) {
    // A stream that drains its failed client's frames looks for the client's end as well, so that
    // an end that the pending read does not report holds the connection no longer.
    if (!loopRunWatched([&] { return done || m_ended; }, std::nullopt) || !done) {
      boost::system::error_code ignored;
      m_connection.cancel(ignored);
      loopRun([&] { return done; }, std::nullopt);
      return false;
    }
  } else {
    loopRun([&] { return done; }, std::nullopt);
  }
  if (count == 0) {
    // Ended or failed before a frame began: an ordinary end of stream, yet without its end
    // frame the client has gone.
    peerEndCut();
    return false;
  }
  if (count < header.size()) {
    done = false;
    size_t rest = 0;
    boost::asio::async_read(m_connection, boost::asio::buffer(header.data() + count, header.size() - count),
                            [&](const boost::system::error_code& e, size_t n) {
                              ec = e;
                              rest = n;
                              done = true;
                            });
    ReadDeadline deadline(m_limits.readTimeout_ms);
    deadline.begin(count);
    const bool inTime = readWait(done, deadline);
    count += rest;
    if (!inTime)
      readTimeoutRaise(deadline, count, header.size(), "a frame's length");
    if (count < header.size()) {
      peerEndCut();
      // Cut off by the stop: the frame begun is dropped, no fault of the client's.
      if (!m_endText.empty())
        return false;
      main_protocol::frame_broken_raise(m_connection, ec, false, count, 0);
    }
  }
  return true;
}

bool CoreDataStreamSocket::inputRead(BasicTensor& tensor, bool counted, bool later) {
  main_protocol::FrameHeader header{};
  if (!inputLengthRead(header, counted, later))
    return false;
  if (counted && !later)
    QV_FRAME_STAGE("serverFrameBegin");
  const uint32_t length = main_protocol::headerLengthGet(header);
  if (length == 0) {
    // Counted once the results have left (resultsFlush): a client that leaves meanwhile, or a
    // write that fails, ends the stream under its own kind instead.
    if (counted)
      m_endFrameCame = true;
    main_protocol::byteTensorMake(tensor, std::string());
    return false;
  }
  if (length > m_limits.frameSizeMax) {
    m_refused = true;
    endCount("refused.frame_size");
    QV_ERROR(ErrorCode::IncorrectParameter, "Input frame of " + std::to_string(length) +
                                                " bytes exceeds the server's limit of " +
                                                byteSizeText(m_limits.frameSizeMax) + " per frame");
  }
  // The budget holds the bytes as they arrive: what the process holds, not what a client
  // announces; so does the bound of frames in flight. They land in the tensor's own storage,
  // taken whole as address space (its pages become memory as the bytes arrive, never
  // zero-filled).
  RequestBudget::Lease lease(m_limits.budget, m_peer);
  std::unique_ptr<uint8_t[]> storage(new uint8_t[length]);
  const PayloadRead read = payloadRead(storage.get(), length, lease, counted);
  if (read.ended) {
    storage.reset();
    main_protocol::byteTensorMake(tensor, std::string());
    return false;
  }
  if (read.timedOut) {
    storage.reset();
    main_protocol::byteTensorMake(tensor, std::string());
    readTimeoutRaise(read.deadline, read.received, length, "a frame");
  }
  if (read.overBudget) {
    m_refused = true;
    endCount("refused.frame_budget");
    main_protocol::byteTensorMake(tensor, std::string());
    QV_ERROR(ErrorCode::OperationFailed,
             "Input frame of " + std::to_string(length) + " bytes refused: " + lease.refusalTextGet());
  }
  if (read.received < length) {
    storage.reset();
    main_protocol::byteTensorMake(tensor, std::string());
    peerEndCut();
    if (!m_endText.empty())
      return false;
    main_protocol::frame_broken_raise(m_connection, read.ec, true, read.received, length);
  }
  main_protocol::byteTensorAdopt(tensor, std::move(storage), length);
  return true;
}

CoreDataStreamSocket::PayloadRead CoreDataStreamSocket::payloadRead(uint8_t* storage, size_t length,
                                                                   RequestBudget::Lease& lease, bool counted) {
  // Read in pieces with the socket's receive low-water mark at the piece: a large frame wakes the
  // loop once a piece is there, not once per arriving segment.
  const Platform::SocketHandle handle = m_connection.native_handle();
  PayloadRead read{0, false, false, false, ReadDeadline(m_limits.readTimeout_ms), {}};
  size_t& received = read.received;
  bool marked = false;  // the low-water mark is above 1 byte
  bool done = false;
  bool pieceEnded = false;  // a piece's read completed since the loop last looked
  uint64_t uncharged = 0;   // bytes come that wait for room in flight; no read is under way meanwhile
  std::function<void()> pieceNext = [&] {
    if (received == length) {
      done = true;
      return;
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - received, ReadDeadline::kPiece));
    // Held: the bytes received and the piece being read, however short the reads come.
    if (!lease.grow(received + piece - lease.heldGet())) {
      read.overBudget = true;
      done = true;
      return;
    }
    m_connection.async_read_some(boost::asio::buffer(storage + received, piece),
                                 [&](const boost::system::error_code& e, size_t count) {
                                   received += count;
                                   pieceEnded = true;
                                   if (e) {
                                     read.ec = e;
                                     done = true;
                                     return;
                                   }
                                   // In flight is what came; without room, nothing more is read.
                                   if (counted && m_ledger &&
                                       m_ledger->pendingGrow(count) != InFlightBytes::Growth::Taken) {
                                     uncharged = count;
                                     return;
                                   }
                                   // What was there is taken; the rest of the piece wakes the
                                   // loop once whole. Never more than is still to come.
                                   const size_t rest =
                                       static_cast<size_t>(std::min<uint64_t>(length - received, ReadDeadline::kPiece));
                                   if (rest > 1 || marked)
                                     marked = Platform::socketReceiveLowWaterSet(handle, rest) && rest > 1;
                                   pieceNext();
                                 });
  };
  pieceNext();
  ReadDeadline& deadline = read.deadline;
  deadline.begin(0);
  while (!done) {
    deadline.progress(received);
    if (!loopRun([&] { return done || pieceEnded; }, deadline.dueGet())) {
      boost::system::error_code ignored;
      m_connection.cancel(ignored);
      loopRun([&] { return done; }, std::nullopt);
      read.timedOut = true;
      break;
    }
    pieceEnded = false;
    if (uncharged > 0) {
      if (marked)
        marked = !Platform::socketReceiveLowWaterSet(handle, 1);
      // A wait the server makes: the client's next piece is due from its end.
      if (!inFlightCharge(uncharged, length)) {
        read.ended = true;
        break;
      }
      uncharged = 0;
      deadline.begin(received);
      pieceNext();
    }
  }
  if (marked)
    Platform::socketReceiveLowWaterSet(handle, 1);
  return read;
}

void CoreDataStreamSocket::peerEndCut() {
  // The ends this server makes itself (its stop, a failed send) mark the stream before they shut
  // the socket; they cut off in their own time.
  if (!m_ended && !m_failed) {
    endOnceCount("stream.client_left");
    cutOff();
  }
}

void CoreDataStreamSocket::endOnceCount(const char* kind) {
  if (!m_endCounted.exchange(true))
    endCount(kind);
}

void CoreDataStreamSocket::resultDropped() {
  frameResultLeft();
  if (m_meter)
    m_meter->resultDropped();
}

void CoreDataStreamSocket::receiveShutdown(const std::string& endText) {
  boost::asio::post(m_context, [this, endText] {
    const bool running = !m_ended && !m_failed && !m_refused;
    if (!m_ended && !m_failed)
      endOnceCount("stream.stopped");
    m_ended = true;
    boost::system::error_code ec;
    if (endText.empty() || !running) {
      m_connection.shutdown(main_protocol::Socket::shutdown_receive, ec);
      return;
    }
    // The reading side stays open, so that the lingering close after the error result can drop
    // what the client still sends instead of resetting the connection over it: the read under
    // way is cancelled, and the frames in flight end at once, their results leaving first.
    m_endText = endText;
    cutOff();
    m_connection.cancel(ec);
    if (Platform::socketBytesAckedGet(m_connection.native_handle(), &m_ackedAtCut))
      deliveryLook();
  });
}

void CoreDataStreamSocket::deliveryLook() {
  uint64_t acked = 0;
  if (m_failed || !m_connection.is_open() || !Platform::socketBytesAckedGet(m_connection.native_handle(), &acked))
    return;
  m_delivered = acked > m_ackedAtCut ? acked - m_ackedAtCut : 0;
  m_deliveryTimer.expires_after(main_protocol::kWaitSlice);
  m_deliveryTimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec)
      deliveryLook();
  });
}

void CoreDataStreamSocket::endTextSend() {
  if (m_endText.empty() || m_failed || m_errorReported)
    return;
  nlohmann::json error = errorResponseCreate(m_endText, nullptr);
  resultWrite(error, -1);
  resultsFlush();
  if (!m_failed)
    lingeringClose(m_connection, kEndLinger);
}

void CoreDataStreamSocket::connectionEnd() {
  cutOff();
  boost::asio::post(m_context, [this] {
    // Also a stream whose end frame came: its results still due are dropped, so its end frame
    // does not end it (resultsFlush counts that once they have all left).
    if (!m_failed && (!m_ended || m_endFrameCame))
      endOnceCount("stream.stopped");
    m_ended = true;
    m_stopping = true;
    sendFail("the server stops", nullptr);
  });
}

void CoreDataStreamSocket::resultWrite(nlohmann::json& result, int frameNumber) {
  QV_TRACE_SCOPE(CoreDataStreamSocket, "CoreDataStreamSocket::resultWrite", Detailed, "frame = %d (%s)", frameNumber,
                 m_peer.c_str());
  // The frame's bytes go with its result: given back once it has left, or here when it is dropped.
  InFlightBytes::Lease held = frameNumber >= 0 && m_ledger ? m_ledger->frameTake(frameNumber) : InFlightBytes::Lease();
  if (m_failed) {
    if (frameNumber >= 0)
      resultDropped();
    return;
  }
  Outgoing outgoing;
  outgoing.held = std::move(held);
  outgoing.failed = errorResultIs(result);
  if (frameNumber < 0 && outgoing.failed)
    m_errorReported = true;
  // The length goes in front once the encoding, appended behind its place, is known.
  outgoing.bytes.assign(4, 0);
  nlohmann::json::to_msgpack(result, outgoing.bytes);
  const uint64_t size = outgoing.bytes.size() - 4;
  if (size > main_protocol::kPayloadSizeMax)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Result of " + std::to_string(size) + " bytes exceeds the largest packet payload");
  for (int i = 0; i < 4; ++i)
    outgoing.bytes[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  outgoing.frame = frameNumber >= 0;
  QV_FRAME_STAGE("resultEncoded");
  const Deadline deadline = timeoutDeadlineGet(m_limits.sendTimeout_ms);
  outgoing.deadline = deadline ? *deadline : Clock::time_point::max();
  std::lock_guard<std::mutex> guard(m_queueMutex);
  m_queue.push_back(std::move(outgoing));
  if (m_writing)
    return;
  m_writing = true;
  boost::asio::post(m_context, [this] { writeNext(); });
}

void CoreDataStreamSocket::writeNext() {
  {
    std::lock_guard<std::mutex> guard(m_queueMutex);
    if (m_queue.empty() || m_failed) {
      m_writing = false;
      return;
    }
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
  }
  if (m_current.frame)
    QV_FRAME_STAGE("resultSendBegin");
  m_currentSent = 0;
  currentWrite();
}

void CoreDataStreamSocket::currentWrite() {
  m_sendDeadline.arm(m_current.deadline);
  boost::asio::async_write(m_connection,
                           boost::asio::buffer(m_current.bytes.data() + m_currentSent,
                                               m_current.bytes.size() - m_currentSent),
                           [this](const boost::system::error_code& ec, size_t written) {
                             m_sendDeadline.disarm();
                             m_currentSent += written;
                             // The stop's cut cancelled the read, and this write with it: the
                             // rest of the result goes on.
                             if (ec == boost::asio::error::operation_aborted && !m_failed &&
                                 !m_endText.empty()) {
                               currentWrite();
                               return;
                             }
                             if (m_current.frame && !ec) {
                               QV_FRAME_STAGE("resultSent");
                               frameResultLeft();
                               endCount("frame.result_sent");
                               if (m_meter)
                                 m_meter->resultSent(m_current.failed);
                             } else if (m_current.frame) {
                               resultDropped();
                             }
                             m_current = Outgoing();
                             if (ec) {
                               sendFail(ec.message(), "stream.write_failed");
                               return;
                             }
                             writeNext();
                           });
}

void CoreDataStreamSocket::sendFail(const std::string& why, const char* kind) {
  if (m_failed.exchange(true))
    return;
  if (kind != nullptr && !m_stopping)
    endOnceCount(kind);
  if (!m_stopping)
    QV_WARNING(ErrorCode::Timeout, "ASIO AI server: the stream to " + m_peer + " is given up: " + why);
  m_sendDeadline.stop();
  m_deliveryTimer.cancel();
  boost::system::error_code ec;
  // Ends the write under way and the client's wait alike; the frames still queued are dropped.
  m_connection.shutdown(main_protocol::Socket::shutdown_both, ec);
  m_connection.cancel(ec);
  std::lock_guard<std::mutex> guard(m_queueMutex);
  for (const Outgoing& dropped : m_queue)
    if (dropped.frame)
      resultDropped();
  m_queue.clear();
}

void CoreDataStreamSocket::resultsFlush() {
  QV_TRACE_SCOPE(CoreDataStreamSocket, "CoreDataStreamSocket::resultsFlush", Detailed, "%s", m_peer.c_str());
  loopRun(
      [this] {
        std::lock_guard<std::mutex> guard(m_queueMutex);
        return m_failed || (!m_writing && m_queue.empty());
      },
      std::nullopt);
  if (m_endFrameCame)
    endOnceCount("stream.end_frame");
}

void CoreDataStreamSocket::finishWatch(const std::function<void()>& finish) {
  // Already cut off (the client's end came where a frame was due, or the server stops): nothing
  // is left to watch for.
  if (cutOffIs()) {
    finish();
    return;
  }
  const Platform::SocketHandle handle = m_connection.native_handle();
  std::mutex mutex;
  std::condition_variable finishedWake;
  bool finished = false;  // under mutex
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      Platform::threadNameSet("QVAsioEndWatch");
      std::unique_lock<std::mutex> lock(mutex);
      while (!finishedWake.wait_for(lock, main_protocol::kWaitSlice, [&] { return finished; }))
        if (Platform::socketPeerEnded(handle)) {
          // The end frame came before, so the stream's own end does not cut it off.
          endOnceCount("stream.client_left_finishing");
          cutOff();
          return;
        }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the job finishes unwatched, as it would have.
  }
  const auto watcherEnd = [&] {
    if (!watcher.joinable())
      return;
    {
      std::lock_guard<std::mutex> guard(mutex);
      finished = true;
    }
    finishedWake.notify_all();
    watcher.join();
  };
  try {
    finish();
  } catch (...) {
    watcherEnd();
    throw;
  }
  watcherEnd();
}

void CoreDataStreamSocket::closeAfterRefusal() { lingeringClose(m_connection, ServerLimits::kLinger); }

void CoreDataStreamSocket::framesDrain() {
  std::vector<BasicTensor> frame(1);
  while (!m_ended && !m_failed && inputRead(frame[0], false, false)) {
  }
  m_ended = true;
}

}  // namespace QV
