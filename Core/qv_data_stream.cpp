/*
 * Builds error replies and moves frames and results between a job and its stream. The memory
 * stream fills frames from a tensor queue and passes results to a function object, while the
 * ordered wrapper parks results that come early until their frame's turn. Reads and writes in the
 * wrapper take separate mutexes, so a read that blocks does not keep results from leaving. A
 * cuttable stream tells its listeners of the cut outside its lock.
 */
#include "qv_data_stream.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "qv_error_drop.h"
#include "qv_model_parameters.h"
#include "qv_trace.h"

namespace QV {

// Listed in the trace settings and trace_manage like every group, though no trace point tests
// them: configurations written for the whole group list name them.
QV_TRACE_GROUP_DEFINE(LegacyTrace);
QV_TRACE_GROUP_DEFINE(CoreDataStreamFile);
QV_TRACE_GROUP_DEFINE(CoreDataStreamOrdered);

nlohmann::json errorResponseCreate(const std::string& text, const ModelParamsReadAccess* params) {
  std::string message = text;
  if (params != nullptr) {
    // An empty text gets the line break too; testing for it first keeps back() from being called
    // on an empty string.
    if (message.empty() || message.back() != '\n')
      message += '\n';
    message += "When running model '" + params->modelNameGet() + "'";
  }
  return {{"success", false}, {"msg", std::move(message)}};
}

namespace {

// The state of a default-constructed tensor, which a frame source sends to end the stream.
bool tensorIsEndMarker(const BasicTensor& tensor) {
  const QuantParams defaults;
  // The empty test and the size comparison come first, so entries[0] exists on both sides when it
  // is read.
  const bool quantDefault = tensor.quantization.entries.empty() ||
                            (tensor.quantization.axis == defaults.axis &&
                             tensor.quantization.entries.size() == defaults.entries.size() &&
                             tensor.quantization.entries[0].scale == defaults.entries[0].scale &&
                             tensor.quantization.entries[0].zero == defaults.entries[0].zero);
  return tensor.id == -1 && tensor.name.empty() && tensor.shape.empty() && tensor.data == nullptr &&
         tensor.linearSize == 0 && tensor.elementSize == 0 && tensor.elementType == nullptr && quantDefault;
}

}  // namespace

// ---- CoreDataStreamCuttable ----

void CoreDataStreamCuttable::cutOff() {
  std::vector<std::weak_ptr<StreamCutOffListener>> listeners;
  {
    std::lock_guard<std::mutex> guard(m_listenersMutex);
    // The flag changes under the same mutex that guards registration: a listener arriving at the
    // same time is either in the list taken here or sees the flag and is told by cutOffListen, so
    // none is missed.
    if (m_cut.exchange(true))
      return;
    listeners.swap(m_listeners);
  }
  // The mutex is released by now, so a notice may call back into this stream without deadlock.
  for (const std::weak_ptr<StreamCutOffListener>& listener : listeners)
    if (const std::shared_ptr<StreamCutOffListener> alive = listener.lock())
      alive->cutOffNotice();
}

void CoreDataStreamCuttable::cutOffListen(const std::weak_ptr<StreamCutOffListener>& listener) {
  {
    std::lock_guard<std::mutex> guard(m_listenersMutex);
    if (!m_cut) {
      // Two weak pointers of which neither orders before the other share one owner; this
      // comparison works even for expired ones, without locking them.
      const auto same = [&listener](const std::weak_ptr<StreamCutOffListener>& kept) {
        return !kept.owner_before(listener) && !listener.owner_before(kept);
      };
      m_listeners.erase(std::remove_if(m_listeners.begin(), m_listeners.end(),
                                       [](const std::weak_ptr<StreamCutOffListener>& kept) { return kept.expired(); }),
                        m_listeners.end());
      if (std::none_of(m_listeners.begin(), m_listeners.end(), same))
        m_listeners.push_back(listener);
      return;
    }
  }
  if (const std::shared_ptr<StreamCutOffListener> alive = listener.lock())
    alive->cutOffNotice();
}

// ---- CoreDataStreamMemory ----

CoreDataStreamMemory::CoreDataStreamMemory(ResultSink sink, size_t capacity)
    : m_sink(std::move(sink)), m_tensors(std::string(), capacity, false) {}

CoreDataStreamMemory::~CoreDataStreamMemory() { m_tensors.close(); }

bool CoreDataStreamMemory::frameRead(std::vector<BasicTensor>& frame, int* frameNumber) {
  // The number is used up before any tensor arrives, so a read that fails advances the counter as
  // well.
  if (frameNumber != nullptr)
    *frameNumber = m_frameCounter;
  ++m_frameCounter;
  for (BasicTensor& tensor : frame) {
    if (!m_tensors.pop(tensor, -1.0, [](const BasicTensor&) { return true; }))
      return false;
    // The marker ends the stream at any input: in second place of three, it leaves the first
    // tensor already filled, so a frame is complete only when true is returned.
    if (tensorIsEndMarker(tensor))
      return false;
  }
  return true;
}

void CoreDataStreamMemory::resultWrite(nlohmann::json& result, int frameNumber) { m_sink(result, frameNumber); }

bool CoreDataStreamMemory::tensorPush(BasicTensor&& tensor, double timeout_ms) {
  return m_tensors.push(std::move(tensor), timeout_ms);
}

// ---- CoreDataStreamOrdered ----

CoreDataStreamOrdered::CoreDataStreamOrdered(std::shared_ptr<CoreDataStreamIf> inner) : m_inner(std::move(inner)) {}

bool CoreDataStreamOrdered::frameRead(std::vector<BasicTensor>& frame, int* frameNumber) {
  QV_TRACE_SCOPE(CoreDataStreamOrdered, "CoreDataStreamOrdered::frameRead", Detailed);
  // Held while the wrapped stream waits; a second reader queues here and then finds m_ended set if
  // the stream ended meanwhile.
  std::lock_guard<std::mutex> guard(m_readMutex);
  if (m_ended)
    return false;
  const bool ok = m_inner->frameRead(frame, frameNumber);
  if (!ok) {
    QV_TRACE_POINT(CoreDataStreamOrdered, "CoreDataStreamOrdered::frameRead:done", Detailed);
    m_ended = true;
  }
  return ok;
}

void CoreDataStreamOrdered::resultWrite(nlohmann::json& result, int frameNumber) {
  QV_TRACE_SCOPE(CoreDataStreamOrdered, "CoreDataStreamOrdered::resultWrite", Detailed, "frame = %d", frameNumber);
  std::lock_guard<std::mutex> guard(m_writeMutex);
  if (frameNumber == -1) {
    // Goes to the wrapped stream directly, because this class's own errorReport would lock
    // m_writeMutex a second time on the same thread.
    m_inner->errorReport(result);
    return;
  }
  // With m_next at 3, results 5 and 4 are parked; when 3 arrives it is written, pendingRelease
  // then writes 4 and 5, and m_next ends at 6.
  if (frameNumber != m_next) {
    m_pending[frameNumber] = std::move(result);
    return;
  }
  m_inner->resultWrite(result, m_next);
  ++m_next;
  pendingRelease();
}

void CoreDataStreamOrdered::pendingRelease() {
  for (auto it = m_pending.find(m_next); it != m_pending.end(); it = m_pending.find(m_next)) {
    nlohmann::json released = std::move(it->second);
    // Erased before the write, so a write that raises leaves no entry behind for a number already
    // passed.
    m_pending.erase(it);
    try {
      m_inner->resultWrite(released, m_next);
    } catch (const std::exception& e) {
      // The caller wrote another frame and cannot stand in for this one.
      nlohmann::json error = errorResponseCreate(e.what(), nullptr);
      try {
        m_inner->resultWrite(error, m_next);
      } catch (...) {
        errorDropRecord("writing the error result in place of an undeliverable result");
      }
    } catch (...) {
      errorDropRecord("delivering a result that waited for its turn");
    }
    ++m_next;
  }
}

void CoreDataStreamOrdered::errorReport(nlohmann::json& error) {
  QV_TRACE_SCOPE(CoreDataStreamOrdered, "CoreDataStreamOrdered::errorReport", Detailed);
  std::lock_guard<std::mutex> guard(m_writeMutex);
  m_inner->errorReport(error);
}

}  // namespace QV
