// Tracing: every module's tracing facility, its records and scopes, and the macros through
// which components trace.
//
// Usage, in the component's .cpp at namespace scope (one group per component, named after
// its class; the group's level variable is qvTraceGroup_<Group>):
//
//   QV_TRACE_GROUP_DEFINE(CoreAgentCache);     // defines and registers the group
//   QV_TRACE_GROUP_DECLARE(CoreAgentCache);    // in other files of the same component
//                                              // (same namespace as the definition)
//
// and inside functions (levels are the words None, Basic, Detailed, Full; names are static
// texts "Class::operation", failure points add "::error"; the optional printf-style format and
// arguments become the record's message):
//
//   QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::agentAcquire", Basic);
//   QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::agentAcquire", Basic, "model %s", name);
//   QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::agentAcquire::error", Basic, "%s", e.what());
//   QV_TRACE_POINT_FORCED("Loading plugins", Detailed, "%s", text);   // without group test
//   if (QV_TRACE_ENABLED(CoreAgentCache, Full)) { ...build an expensive message... }
//
// A scope writes an enter record when made and an exit record at the end of its block, each
// only when the group's level reaches the scope's level at that moment. A disabled point or
// scope costs one comparison of the group's level variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv_error_log.h"
#include "qv_platform.h"
#include "qv_platform_file.h"
#include "qv_trace_groups.h"

namespace QVTrace {

enum TraceRecordType : int {
  RecordFree = 0,  // slot not (yet) published
  RecordEnter = 1,
  RecordExit = 2,
  RecordPoint = 3,
};

enum TraceRecordFlags : int {
  RecordDistorted = 1,  // the producer waited for ring space: its time is late
  RecordTextInRing = 2,  // message lies in the facility's text ring
};

// One slot of the record ring. The producer stores type last (release); the worker reads it
// first (acquire), so a non-zero type means every other field is complete.
struct TraceRecord {
  std::atomic<int> type;
  const char* name;  // static text of the producing module
  uint32_t level;
  int64_t time;  // steady clock, ns
  uint32_t thread;
  const char* message;  // null: no message
  int flags;
};

class TracingFacility {
 public:
  static constexpr uint64_t kRecordCountDefault = 10000;
  static constexpr uint64_t kTextBytesDefault = 100000;
  static constexpr size_t kLineSize = 2048;

  TracingFacility(uint64_t recordCount, uint64_t textBytes);
  ~TracingFacility();
  // A forked child's copy of a facility whose writer thread is the parent's: destroying it
  // would wait for that thread.
  bool workerIsForeign() const { return m_worker.joinable() && !m_workerOrigin.isHere(); }
  // Around a fork (the module's own facility, through Platform::forkHandlersAdd): forkPrepare
  // takes the text ring's lock and then the writer's, so that no thread of the parent holds
  // either in the child; forkParent gives them back; forkChild makes the child's facility its
  // own: no writer (its first record starts one of the child's), none of the parent's records
  // pending, no file open (the parent's is the parent's), both locks free.
  void forkPrepare();
  void forkParent();
  void forkChild();
  TracingFacility(const TracingFacility&) = delete;
  TracingFacility& operator=(const TracingFacility&) = delete;

  // The two operations a module reaches on another module's facility: they run the owner's
  // code, the only code that starts and runs the owner's worker thread.
  virtual void workerRun();
  virtual void workerStart();

  TraceGroupRegistry& registryGet() { return m_registry; }
  const TraceGroupRegistry& registryGet() const { return m_registry; }

  void recordWrite(TraceRecordType type, const char* name, TraceLevel level, const char* message, int flags);
  void recordPrintf(TraceRecordType type, const char* name, TraceLevel level, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void recordVprintf(TraceRecordType type, const char* name, TraceLevel level, const char* format, va_list args);

  // Asks the worker to write and flush everything pending; with wait, returns once it has.
  void flush(bool wait);

  // The current trace file from offset; size all ones reads to the end. Empty when no trace
  // file is open.
  std::string traceFileRead(uint64_t offset, uint64_t size);

  // Starts a new trace file (the old one becomes the backup) and waits until it is open.
  void fileReopen();

  // Full path of the trace file once it was opened, before that "qv_trace.<module>.txt".
  std::string traceFileNameGet();

 protected:
  // Rotation limit in bytes of record lines per file.
  uint64_t m_fileSizeMax;

 private:
  struct OpenEnter {  // a thread's open scope, kept by the writer
    std::string name;  // copied: the producing module may be gone before the exit arrives
    int64_t time;
  };
  struct ThreadEntry {
    char label[3];
    std::vector<OpenEnter> stack;
    int64_t lastTime;
  };
  struct StatisticsKey {
    uintptr_t address;  // identity of the name: rows are listed in address order
    std::string name;  // copied, so rows stay readable after the naming module is unloaded
  };
  struct StatisticsKeyLess {
    using is_transparent = void;
    using View = std::pair<uintptr_t, std::string_view>;
    static View view(const StatisticsKey& k) { return {k.address, k.name}; }
    static const View& view(const View& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  struct StatisticsRow {
    int64_t sum;
    int64_t minimum;
    int64_t maximum;
    int64_t count;
  };

  bool workerActive() const { return m_workerActive.load(std::memory_order_acquire); }
  void workerWake();
  // One pass of the writer: rotate or open the file when asked, format what is pending,
  // free the ring space. Runs with m_mutex held. True when records are left because the
  // file reached its size limit in the middle of the batch.
  bool passRun();
  // Without a worker (it could not be started) a producer that needs ring space, or a
  // reopen, does the writer's pass on its own thread instead of waiting forever.
  void passRunWithoutWorker();
  void fileOpen();  // with m_mutex held
  void fileEndWrite();  // the statistics and the closing lines
  void fileClose();
  void statisticsWrite();
  void statisticsAdd(const char* name, int64_t duration);
  std::pair<uint64_t, uint64_t> recordsFormat(uint64_t from, uint64_t to, uint64_t textRead);
  const char* messageRead(const TraceRecord& record, uint64_t& textRead, char* joined) const;
  void jsonLineWrite(const TraceRecord& record, const ThreadEntry& thread, const char* message, bool isExit,
                     int64_t duration);

  TraceGroupRegistry m_registry;

  std::unique_ptr<TraceRecord[]> m_records;
  uint64_t m_recordCount;
  std::atomic<uint64_t> m_writePos{0};
  std::atomic<uint64_t> m_readPos{0};

  std::unique_ptr<char[]> m_text;
  uint64_t m_textSize;
  std::atomic<uint64_t> m_textWritePos{0};
  std::atomic<uint64_t> m_textReadPos{0};
  std::atomic<bool> m_textLock{false};

  int64_t m_clockOffset;  // system time minus steady clock, ns

  std::thread m_worker;
  QV::Platform::ProcessOrigin m_workerOrigin;  // of m_worker
  std::atomic<bool> m_workerActive{false};  // the worker thread runs and has not ended
  std::condition_variable m_wake;
  std::mutex m_mutex;  // held by the writer while it formats; guards everything below

  std::atomic<bool> m_stopRequest{false};
  // Flushes are counted, not flagged: a pass answers only the requests made before it read
  // the write position, so a waiting flush always covers the caller's own records.
  std::atomic<uint64_t> m_flushRequested{0};
  std::atomic<uint64_t> m_flushDone{0};
  std::atomic<bool> m_reopenRequest{false};

  QV::LockedLogFile m_file;
  bool m_fileOpen = false;
  bool m_fileFailureTold = false;  // a trace file that cannot be opened is reported once on stderr
  std::string m_fileBaseName;  // "qv_trace.<module>.txt": every opening starts from it
  std::string m_fileName;

  std::map<StatisticsKey, StatisticsRow, StatisticsKeyLess> m_statistics;
  std::map<uint32_t, ThreadEntry> m_threads;
  uint32_t m_threadsSeen = 0;
  uint64_t m_byteCount = 0;
};

// Writes records into a facility between its construction and destruction.
class TraceScope {
 public:
  // facility null: the module's facility in use (tracingFacilityGet) when the first record
  // is written.
  TraceScope(TracingFacility* facility, const TraceGroupLevel* groupLevel, const char* name, TraceLevel level) noexcept
      : m_groupLevel(groupLevel), m_name(name), m_level(level), m_facility(facility) {
    if (traceLevelReaches(*m_groupLevel, m_level))
      enterWrite();
  }
  TraceScope(TracingFacility* facility, const TraceGroupLevel* groupLevel, const char* name, TraceLevel level,
             const char* format, ...) noexcept __attribute__((format(printf, 6, 7)));
  ~TraceScope() {
    if (traceLevelReaches(*m_groupLevel, m_level))
      exitWrite();
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TracingFacility* facilityResolve() noexcept;
  void enterWrite() noexcept;
  void exitWrite() noexcept;

  const TraceGroupLevel* m_groupLevel;
  const char* m_name;
  TraceLevel m_level;
  TracingFacility* m_facility;
};

// The facility this module traces into: the override installed through
// manageTracingFacility, else the module's own. Null only while the module is unloading.
TracingFacility* tracingFacilityGet();

// manageTracingFacility without leaving the module (hidden: a module's own code must never
// reach another module's copy).
TracingFacility* facilityManage(TracingFacility* facility);

// The all-ones argument of manageTracingFacility, which clears the override.
inline TracingFacility* facilityOverrideClear() { return reinterpret_cast<TracingFacility*>(~uintptr_t{0}); }

// Registers a group with the registry of the facility in use; used by QV_TRACE_GROUP_DEFINE.
int traceGroupRegister(TraceGroupLevel* level, const char* name);

// Points without a scope.
void tracePointWrite(const char* name, TraceLevel level) noexcept;
void tracePointWrite(const char* name, TraceLevel level, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

}  // namespace QVTrace

// Returns the facility the module used at the moment of the call; a non-null argument then
// installs it as the override, the all-ones pointer clears the override.
extern "C" QV_EXPORT QVTrace::TracingFacility* manageTracingFacility(QVTrace::TracingFacility* facility);

#define QV_TRACE_CONCAT_IMPL(a, b) a##b
#define QV_TRACE_CONCAT(a, b) QV_TRACE_CONCAT_IMPL(a, b)
#define QV_TRACE_GROUP_VAR(group) qvTraceGroup_##group

#define QV_TRACE_GROUP_DEFINE(group)                          \
  ::QVTrace::TraceGroupLevel QV_TRACE_GROUP_VAR(group) { \
    ::QVTrace::traceGroupRegister(&QV_TRACE_GROUP_VAR(group), #group) \
  }
#define QV_TRACE_GROUP_DECLARE(group) extern ::QVTrace::TraceGroupLevel QV_TRACE_GROUP_VAR(group)

#define QV_TRACE_ENABLED(group, level) \
  ::QVTrace::traceLevelReaches(QV_TRACE_GROUP_VAR(group), ::QVTrace::TraceLevel::level)

#define QV_TRACE_SCOPE(group, name, level, ...)                                                           \
  ::QVTrace::TraceScope QV_TRACE_CONCAT(qvTraceScope_, __LINE__)(nullptr, &QV_TRACE_GROUP_VAR(group), name, \
                                                                 ::QVTrace::TraceLevel::level, ##__VA_ARGS__)

#define QV_TRACE_POINT(group, name, level, ...)                                       \
  do {                                                                                \
    if (QV_TRACE_ENABLED(group, level))                                               \
      ::QVTrace::tracePointWrite(name, ::QVTrace::TraceLevel::level, ##__VA_ARGS__); \
  } while (0)

#define QV_TRACE_POINT_FORCED(name, level, ...) \
  ::QVTrace::tracePointWrite(name, ::QVTrace::TraceLevel::level, ##__VA_ARGS__)
