#include "qv_trace.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "qv_file_utilities.h"

namespace QVTrace {
namespace {

int64_t steadyNanosecondsGet() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t systemNanosecondsGet() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The kernel id costs a system call; records are written far more often than threads start.
// (A trivially destructible thread_local: it registers nothing that would pin the module.)
uint32_t threadIdCachedGet() {
  thread_local uint32_t id = 0;
  if (id == 0)
    id = static_cast<uint32_t>(QV::Platform::threadIdGet());
  return id;
}

// Rings smaller than this could not hold one longest message, and the free-space tests
// would wrap around.
constexpr uint64_t kRecordCountMin = 2;
constexpr uint64_t kTextBytesMin = 2 * TracingFacility::kLineSize;

}  // namespace

TracingFacility::TracingFacility(uint64_t recordCount, uint64_t textBytes)
    : m_fileSizeMax(0),  // computed when the trace directory is first used
      m_recordCount(recordCount < kRecordCountMin ? kRecordCountMin : recordCount),
      m_textSize(textBytes < kTextBytesMin ? kTextBytesMin : textBytes),
      m_clockOffset(systemNanosecondsGet() - steadyNanosecondsGet()) {
  std::string module;
  QV::FileHelper::modulePathGet(nullptr, &module);
  m_fileBaseName = "qv_trace." + module + ".txt";
  m_fileName = m_fileBaseName;
  m_records.reset(new TraceRecord[m_recordCount]());
  m_text.reset(new char[m_textSize]());
}

TracingFacility::~TracingFacility() {
  if (m_worker.joinable()) {
    if (m_readPos.load() < m_writePos.load())
      flush(false);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopRequest = true;
    }
    m_wake.notify_all();
    m_worker.join();
  } else {
    bool fileOpen;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      fileOpen = m_fileOpen;
    }
    if (fileOpen || m_readPos.load() < m_writePos.load()) {
      m_stopRequest = true;
      TracingFacility::workerRun();
    }
  }
}

void TracingFacility::workerStart() {
  if (workerActive())
    return;
  std::unique_lock<std::mutex> lock(m_mutex);
  fileOpen();
  if (workerActive() || m_worker.joinable() || m_stopRequest)
    return;
  try {
    m_workerActive = true;
    m_workerOrigin = QV::Platform::ProcessOrigin();
    m_worker = std::thread([this] {
      QV::Platform::threadNameSet("QVTracingFacility");
      workerRun();
      m_workerActive = false;
    });
    m_wake.wait_for(lock, std::chrono::milliseconds(1000));
  } catch (...) {
    // No thread: producers that need room write the records themselves (passRunWithoutWorker).
    m_workerActive = false;
  }
}

void TracingFacility::forkPrepare() {
  // In the order a producer takes them: the text lock, then the writer's.
  for (unsigned spins = 0; m_textLock.exchange(true, std::memory_order_acquire); ++spins)
    if (spins > 64)
      std::this_thread::yield();
  m_mutex.lock();
}

void TracingFacility::forkParent() {
  m_mutex.unlock();
  m_textLock.store(false, std::memory_order_release);
}

void TracingFacility::forkChild() {
  // The parent's writer is not here: its handle is dropped unjoined.
  new (&m_worker) std::thread();
  m_workerActive = false;
  m_stopRequest = false;
  m_reopenRequest = false;
  m_flushDone = m_flushRequested.load();
  // What the parent's threads recorded, or were recording, is the parent's to write: the child
  // starts after it, on free slots.
  for (uint64_t i = 0; i < m_recordCount; ++i)
    m_records[i].type.store(RecordFree, std::memory_order_relaxed);
  m_readPos = m_writePos.load();
  m_textReadPos = m_textWritePos.load();
  m_threads.clear();
  // The parent's file stays the parent's: the copy's buffered lines are dropped, never
  // written, and the copy of the lock's handle closed, which leaves the parent's lock held.
  m_file.forget();
  m_fileOpen = false;
  m_byteCount = 0;
  new (&m_wake) std::condition_variable();
  new (&m_mutex) std::mutex();
  m_textLock.store(false, std::memory_order_release);
}

void TracingFacility::workerWake() { m_wake.notify_all(); }

void TracingFacility::passRunWithoutWorker() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!workerActive())
    passRun();
}

void TracingFacility::recordWrite(TraceRecordType type, const char* name, TraceLevel level, const char* message,
                                  int flags) {
  workerStart();
  const uint64_t position = m_writePos.fetch_add(1, std::memory_order_acq_rel);
  while (position - m_readPos.load(std::memory_order_acquire) >= m_recordCount - 1) {
    flags |= RecordDistorted;
    if (!workerActive()) {
      passRunWithoutWorker();
    } else {
      workerWake();
      std::this_thread::yield();
    }
  }
  TraceRecord& slot = m_records[position % m_recordCount];
  slot.name = name;
  slot.level = static_cast<uint32_t>(level);
  slot.time = steadyNanosecondsGet();
  slot.flags = flags;
  slot.thread = threadIdCachedGet();
  slot.message = message;
  slot.type.store(type, std::memory_order_release);

  if (level == TraceLevel::None || m_registry.immediateFlushEnabled())
    flush(false);
}

void TracingFacility::recordPrintf(TraceRecordType type, const char* name, TraceLevel level, const char* format,
                                   ...) {
  va_list args;
  va_start(args, format);
  recordVprintf(type, name, level, format, args);
  va_end(args);
}

void TracingFacility::recordVprintf(TraceRecordType type, const char* name, TraceLevel level, const char* format,
                                    va_list args) {
  char buffer[kLineSize];
  const int formatted = format ? std::vsnprintf(buffer, sizeof(buffer), format, args) : -1;
  if (formatted < 0) {
    recordWrite(type, name, level, nullptr, 0);
    return;
  }
  // The writer frees text by the length it reads, up to the first NUL: a message with an
  // embedded NUL (from "%c") must take exactly that much, or the free space would drift away.
  const uint64_t length = std::strlen(buffer) + 1;

  for (unsigned spins = 0; m_textLock.exchange(true, std::memory_order_acquire); ++spins)
    if (spins > 64)
      std::this_thread::yield();

  const uint64_t position = m_textWritePos.fetch_add(length, std::memory_order_acq_rel);
  int flags = RecordTextInRing;
  while (position - m_textReadPos.load(std::memory_order_acquire) >= m_textSize - length) {
    workerStart();
    flags |= RecordDistorted;
    if (!workerActive()) {
      passRunWithoutWorker();
    } else {
      workerWake();
      std::this_thread::yield();
    }
  }
  const uint64_t offset = position % m_textSize;
  const uint64_t first = length <= m_textSize - offset ? length : m_textSize - offset;
  std::memcpy(&m_text[offset], buffer, first);
  if (first < length)
    std::memcpy(&m_text[0], buffer + first, length - first);

  recordWrite(type, name, level, &m_text[offset], flags);
  m_textLock.store(false, std::memory_order_release);
}

void TracingFacility::flush(bool wait) {
  workerStart();
  if (!workerActive())
    return;
  const uint64_t ticket = m_flushRequested.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
  }
  if (!wait)
    return;
  while (m_flushDone.load(std::memory_order_acquire) < ticket && workerActive())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TracingFacility::fileReopen() {
  workerStart();
  m_reopenRequest = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
  }
  while (m_reopenRequest.load()) {
    if (!workerActive())
      passRunWithoutWorker();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TracingFacility::traceFileNameGet() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fileName;
}

TracingFacility* TraceScope::facilityResolve() noexcept {
  if (m_facility == nullptr)
    m_facility = tracingFacilityGet();
  return m_facility;
}

TraceScope::TraceScope(TracingFacility* facility, const TraceGroupLevel* groupLevel, const char* name, TraceLevel level,
                       const char* format, ...) noexcept
    : m_groupLevel(groupLevel), m_name(name), m_level(level), m_facility(facility) {
  if (!traceLevelReaches(*m_groupLevel, m_level) || facilityResolve() == nullptr)
    return;
  va_list args;
  va_start(args, format);
  m_facility->recordVprintf(RecordEnter, m_name, m_level, format, args);
  va_end(args);
}

void TraceScope::enterWrite() noexcept {
  if (facilityResolve())
    m_facility->recordWrite(RecordEnter, m_name, m_level, nullptr, 0);
}

void TraceScope::exitWrite() noexcept {
  if (facilityResolve())
    m_facility->recordWrite(RecordExit, m_name, m_level, nullptr, 0);
}

void tracePointWrite(const char* name, TraceLevel level) noexcept {
  if (TracingFacility* facility = tracingFacilityGet())
    facility->recordWrite(RecordPoint, name, level, nullptr, 0);
}

void tracePointWrite(const char* name, TraceLevel level, const char* format, ...) noexcept {
  TracingFacility* facility = tracingFacilityGet();
  if (facility == nullptr)
    return;
  va_list args;
  va_start(args, format);
  facility->recordVprintf(RecordPoint, name, level, format, args);
  va_end(args);
}

namespace {

std::atomic<TracingFacility*> g_override{nullptr};
bool g_ownGone = false;  // set while the module unloads: static destructors may still trace

void ownFacilityForkPrepare();
void ownFacilityForkParent();
void ownFacilityForkChild();

struct OwnFacility {
  TracingFacility* facility = [] {
    auto* made = new TracingFacility(TracingFacility::kRecordCountDefault, TracingFacility::kTextBytesDefault);
    QV::Platform::forkHandlersAdd(&ownFacilityForkPrepare, &ownFacilityForkParent, &ownFacilityForkChild);
    return made;
  }();
  ~OwnFacility() {
    g_ownGone = true;
    // A forked child leaves its copy of the parent's facility, and the writer it waits for, be.
    if (!facility->workerIsForeign())
      delete facility;
  }
  OwnFacility() = default;
  OwnFacility(const OwnFacility&) = delete;
  OwnFacility& operator=(const OwnFacility&) = delete;
};

TracingFacility* ownFacilityGet();

// The module's own facility around a fork: the child's is its own (TracingFacility::forkChild).
void ownFacilityForkPrepare() {
  if (TracingFacility* facility = ownFacilityGet())
    facility->forkPrepare();
}
void ownFacilityForkParent() {
  if (TracingFacility* facility = ownFacilityGet())
    facility->forkParent();
}
void ownFacilityForkChild() {
  if (TracingFacility* facility = ownFacilityGet())
    facility->forkChild();
}

TracingFacility* ownFacilityGet() {
  if (g_ownGone)
    return nullptr;
  static OwnFacility own;
  return own.facility;
}

}  // namespace

TracingFacility* facilityManage(TracingFacility* facility) {
  TracingFacility* own = ownFacilityGet();
  TracingFacility* current = g_override.load(std::memory_order_acquire);
  if (current == nullptr)
    current = own;
  if (facility == facilityOverrideClear())
    g_override.store(nullptr, std::memory_order_release);
  else if (facility != nullptr)
    g_override.store(facility, std::memory_order_release);
  return current;
}

TracingFacility* tracingFacilityGet() {
  TracingFacility* facility = g_override.load(std::memory_order_acquire);
  return facility ? facility : ownFacilityGet();
}

int traceGroupRegister(TraceGroupLevel* level, const char* name) {
  TracingFacility* facility = facilityManage(nullptr);
  return facility ? facility->registryGet().groupRegister(level, name) : level->load(std::memory_order_relaxed);
}

}  // namespace QVTrace

extern "C" QV_EXPORT QVTrace::TracingFacility* manageTracingFacility(QVTrace::TracingFacility* facility) {
  return QVTrace::facilityManage(facility);
}
