// The module's error log and where per-user files live: the application data folder, its
// trace directory, and the naming rule that keeps the previous log or trace file as a backup;
// the limiter of the records that clients cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "qv_platform_file.h"

namespace QV {

// "<APPDATA>/Quorvan/" (else $XDG_DATA_HOME, else ~/.local/share, else the temporary
// directory), with '/' separators; created owner-only when missing.
std::string appDataDirGet();

// True when none of APPDATA, XDG_DATA_HOME and HOME names the folder, so that appDataDirGet
// lies in the temporary directory, which every user shares.
bool appDataDirIsShared();

// appDataDirGet() + "traces/" (created when a file is placed in it).
std::string traceDirGet();

// The local time in the form of ctime: "Wed Jun 30 21:49:08 1993\n".
std::string timeStringGet();

// A log or trace file that is only ever opened under its lock. open takes the first name of the
// series fileName, then ".1" to ".99" before the extension, whose lock it gets, creating the file owner-only without following a
// symbolic link at the name; a previous run's file is moved to the backup under its lock first,
// and a name another process holds is passed over. It writes through the very handle that holds
// the lock, so no process opens, truncates or writes a name that another one has locked. Not
// thread-safe: its owner serialises the calls.
class LockedLogFile : public std::ostream {
 public:
  LockedLogFile();
  ~LockedLogFile() override;
  LockedLogFile(const LockedLogFile&) = delete;
  LockedLogFile& operator=(const LockedLogFile&) = delete;

  // Closes the file held before, then takes the next free name of fileName (its last component
  // only) in directory. False when none of the names could be taken: nothing is open then and
  // the stream is failed. Creates the directory; its file system errors propagate.
  bool open(const std::string& directory, const std::string& fileName);
  // Starts the open file anew: writes what is buffered, moves the file to its own backup (the
  // name it was taken under, ".bak" for the extension) while still holding its lock, and takes
  // that name again. Only this process's file is moved: should another process take the name in
  // between, the next name that is free and empty is taken, no other file moved; so too when the
  // file cannot be moved (deleted, its name is taken anew, and a file another process made at
  // the name since is left where it is; something that is no file at the
  // backup's name, the full file is left for the next name). False when no name could be taken
  // (nothing is open then) or no file was open.
  bool rotate();
  // Writes what is buffered and lets the file and its lock go.
  void close();
  // Appends one whole record. A stream that a failed write left failed is tried again, and the
  // first record that follows a loss begins with the line that says how many were lost
  // (recordsLostText). False when the record was lost (or no file is open).
  bool recordWrite(const char* text, size_t size);
  // Writes what is buffered; the records still buffered count as lost when that fails.
  bool recordsFlush();
  // In a forked child: the buffered bytes are dropped unwritten and the child's handle closed,
  // which leaves the parent's file and lock as they are.
  void forget();
  bool is_open() const { return m_lock.held(); }
  // The path of the open file; empty when none is open.
  const std::string& pathGet() const { return m_path; }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(Platform::ExclusiveFileLock& file);
    void discard() { setp(m_data, m_data + sizeof(m_data)); }
    // Counts a record wholly in the buffer, or lost records told in a line there.
    void recordAdd(uint64_t count = 1) { m_unwritten += count; }
    // What the buffer held since its last write to the file that succeeded, counted as lost
    // records, which a failed write then loses.
    uint64_t unwrittenTake() {
      const uint64_t count = m_unwritten;
      m_unwritten = 0;
      return count;
    }

   protected:
    int overflow(int c) override;
    int sync() override;

   private:
    Platform::ExclusiveFileLock& m_file;
    uint64_t m_unwritten = 0;
    char m_data[8192];
  };

  // The open's name search; with backupPrevious, a name holding a previous run's file is taken
  // after that file is moved to the name's backup, else passed over.
  bool nameTake(const std::string& directory, const std::string& fileName, bool backupPrevious);

  Platform::ExclusiveFileLock m_lock;  // before the buffer, which writes through it
  Buffer m_buffer;
  std::string m_path;
  std::string m_backupPath;  // the open file's own backup
  std::string m_directory;
  std::string m_fileName;
  // Records lost to failed writes and not yet told in the buffer.
  uint64_t m_lost = 0;
};

// "\n(N records before this one were lost: the file could not be written)\n", the line that the
// first record written after a loss begins with (after a line break, as the write that failed
// may have cut a record).
std::string recordsLostText(uint64_t lost);

// The module's error log "qv_log.<module>.txt" in the trace directory, opened at the first
// write of the process (the previous run's log becomes the ".bak" file). Once an entry takes
// the file past kErrorLogSizeMax bytes, the log starts anew the same way, so that a process
// that logs without end keeps at most twice that.
constexpr uint64_t kErrorLogSizeMax = 10 * 1024 * 1024;

// The one limiter of the records that outside peers can cause: each kind gets at most one
// record every kErrorLogKindInterval, and the next record written of a kind tells how many of
// it were passed over meanwhile. So one client cannot flood the log and rotate earlier records
// away.
constexpr std::chrono::seconds kErrorLogKindInterval{10};

// Whether a record of kind may be written now; *passedOver (when given) receives how many of it
// were not since the last one written.
bool errorLogKindAdmit(const std::string& kind, uint64_t* passedOver);

// "(N more records of this kind were passed over since the last one)", the line that a record
// of a kind begins with when N of it were passed over; empty for 0.
std::string errorLogPassedOverText(uint64_t passedOver);

// While one lives, the errors and warnings that its thread reports are a client's doing (the
// thread serves a connection): their error-log records go through the limiter, the records of
// one raise site a kind of their own, or all of the scope's kind when it names one. The
// innermost scope of a thread decides. Raised errors and their texts are unchanged.
class ClientErrorScope {
 public:
  ClientErrorScope() : ClientErrorScope(std::string()) {}
  explicit ClientErrorScope(std::string kind) : ClientErrorScope(std::move(kind), true) {}
  // A scope only when active: for work that serves a client or not as its job says.
  ClientErrorScope(std::string kind, bool active);
  ~ClientErrorScope();
  ClientErrorScope(const ClientErrorScope&) = delete;
  ClientErrorScope& operator=(const ClientErrorScope&) = delete;

  // The innermost scope of the calling thread; null when it has none.
  static const ClientErrorScope* currentGet();
  // The kind of a record raised at location under this scope.
  std::string kindGet(const std::string& location) const { return m_kind.empty() ? location : m_kind; }

 private:
  std::string m_kind;
  const bool m_active;
  const ClientErrorScope* m_outer;
};

// While one lives, an error its thread raises is an expected answer (a host a discovery found
// absent), not a fault: it is raised with the same text, but leaves no error-log record and no
// forced trace point; the code that expects it traces it. The innermost scope of a thread decides.
class ErrorExpectedScope {
 public:
  ErrorExpectedScope();
  ~ErrorExpectedScope();
  ErrorExpectedScope(const ErrorExpectedScope&) = delete;
  ErrorExpectedScope& operator=(const ErrorExpectedScope&) = delete;

  static bool activeGet();

 private:
  const bool m_outer;
};

class ErrorLog {
 public:
  static ErrorLog& instance();
  // True once the module's log was destroyed (the module is unloading): static destructors
  // that still raise must not reach it.
  static bool isGone();

  // Appends one formatted text (at most 2047 characters); true when it was written.
  bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool messageWrite(const std::string& text);

  // Opens the log (the first write does it), or starts it anew (LockedLogFile::rotate).
  void fileOpen();

  // The full path once the log was opened, before that the bare file name.
  std::string fileNameGet();

  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

 private:
  ErrorLog();
  ~ErrorLog();
  // Around a fork: the lock is taken before it, so that no thread of the parent holds it in the
  // child, which then writes its entries to the same file under a lock of its own.
  static void forkPrepare();
  static void forkParent();
  static void forkChild();

  std::recursive_mutex m_lock;  // whole entries: texts of different threads never interleave
  const std::string m_baseName;  // "qv_log.<module>.txt": every opening starts from it
  std::string m_fileName;
  LockedLogFile m_file;
  bool m_opened = false;  // set by the first attempt; a failed opening is not retried
  bool m_failureTold = false;  // a log that cannot be opened is reported once on stderr
  uint64_t m_byteCount = 0;  // written to the current file
};

}  // namespace QV
