#include "qv_error_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

#include "qv_file_utilities.h"
#include "qv_platform.h"

namespace fs = std::filesystem;

namespace QV {
namespace {

// The folder under which "Quorvan" lives.
std::string appDataRootGet() {
  if (Platform::envIsSet("APPDATA"))
    return Platform::envGet("APPDATA");
  const std::string xdg = Platform::envGet("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/')  // relative values are to be ignored
    return xdg;
  const std::string home = Platform::envGet("HOME");
  if (!home.empty())
    return home + "/.local/share";
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : temp.string();
}

}  // namespace

std::string appDataDirGet() {
  const std::string root = appDataRootGet();
  std::string path = root.empty() ? std::string("Quorvan") : (fs::path(root) / "Quorvan").string();
  std::replace(path.begin(), path.end(), '\\', '/');
  FileHelper::directoryEnsure(path);  // owner-only: logs are opened with truncation in it
  return FileHelper::trailingSlashAppend(path);
}

bool appDataDirIsShared() {
  if (Platform::envIsSet("APPDATA"))
    return false;
  const std::string xdg = Platform::envGet("XDG_DATA_HOME");
  return !(!xdg.empty() && xdg.front() == '/') && Platform::envGet("HOME").empty();
}

std::string traceDirGet() { return appDataDirGet() + "traces/"; }

std::string timeStringGet() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  if (!Platform::localTimeGet(static_cast<int64_t>(std::time(nullptr)), t))
    return "??? ??? ?? ??:??:?? ????\n";
  // The names are fixed English texts, as ctime writes them whatever the locale.
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[(t.tm_wday % 7 + 7) % 7],
                kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 1900 + t.tm_year);
  return buffer;
}

LockedLogFile::Buffer::Buffer(Platform::ExclusiveFileLock& file) : m_file(file) { discard(); }

int LockedLogFile::Buffer::overflow(int c) {
  if (sync() != 0)
    return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int LockedLogFile::Buffer::sync() {
  const size_t size = static_cast<size_t>(pptr() - pbase());
  const bool written = size == 0 || m_file.write(pbase(), size);
  discard();
  if (written)
    m_unwritten = 0;
  return written ? 0 : -1;
}

std::string recordsLostText(uint64_t lost) {
  // On a line of its own also after a record the failed write cut.
  return "\n(" + std::to_string(lost) + (lost == 1 ? " record" : " records") +
         " before this one were lost: the file could not be written)\n";
}

bool LockedLogFile::recordWrite(const char* text, size_t size) {
  if (!m_lock.held())
    return false;
  // A failed write dropped what was buffered; the file may take the next one (space came back).
  if (!good())
    clear();
  if (m_lost > 0) {
    const std::string told = recordsLostText(m_lost);
    write(told.data(), static_cast<std::streamsize>(told.size()));
    m_buffer.recordAdd(m_lost);
    m_lost = 0;
  }
  write(text, static_cast<std::streamsize>(size));
  if (!good()) {
    // The buffer went with the failed write: this record and what was in it before.
    m_lost += m_buffer.unwrittenTake() + 1;
    return false;
  }
  m_buffer.recordAdd();
  return true;
}

bool LockedLogFile::recordsFlush() {
  if (!m_lock.held())
    return false;
  if (!good())
    clear();
  flush();
  const uint64_t unwritten = m_buffer.unwrittenTake();
  if (!good()) {
    m_lost += unwritten;
    return false;
  }
  return true;
}

LockedLogFile::LockedLogFile() : std::ostream(nullptr), m_buffer(m_lock) {
  rdbuf(&m_buffer);
  setstate(std::ios::failbit);
}

LockedLogFile::~LockedLogFile() { close(); }

bool LockedLogFile::open(const std::string& directory, const std::string& fileName) {
  close();
  return nameTake(directory, fileName, true);
}

bool LockedLogFile::nameTake(const std::string& directory, const std::string& fileName, bool backupPrevious) {
  const fs::path name = fs::path(fileName).filename();
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  const std::string base = FileHelper::trailingSlashAppend(directory) + stem;
  FileHelper::directoryEnsure(directory);
  for (int i = 0; i < 100; ++i) {
    const std::string number = i == 0 ? std::string() : "." + std::to_string(i);
    const std::string candidate = base + number + extension;
    // A few turns per name: another process may move or take it between the steps.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Busy, a symbolic link or nothing that can be made there: the next name.
      if (!m_lock.acquireTry(candidate, true))
        break;
      if (m_lock.sizeGet() == 0) {
        m_lock.ownerOnlyMake();
        m_path = candidate;
        m_backupPath = base + number + ".bak";
        m_directory = directory;
        m_fileName = fileName;
        clear();
        return true;
      }
      if (!backupPrevious) {
        m_lock.release();
        break;
      }
      // A previous run's file: kept as the backup, moved while locked so that no process that
      // opens it just now writes into the backup unnoticed; then the name is taken anew.
      std::error_code ec;
      fs::rename(candidate, base + number + ".bak", ec);
      m_lock.release();
      if (ec)
        break;
    }
  }
  setstate(std::ios::failbit);
  return false;
}

bool LockedLogFile::rotate() {
  if (!m_lock.held())
    return false;
  flush();
  std::error_code ec;
  // This process's own file, under its lock; never the file another process made at the name
  // after this one's was deleted.
  if (m_lock.namesPath(m_path))
    fs::rename(m_path, m_backupPath, ec);
  else
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::string path = m_path;
  const std::string directory = m_directory;
  const std::string fileName = m_fileName;
  if (!ec && m_lock.acquireTry(path, true) && m_lock.sizeGet() == 0) {
    m_lock.ownerOnlyMake();
    clear();
    return true;
  }
  // Never written on past the bound. The file could not be moved (it was deleted: its name is
  // taken anew, or the next one when another process took it meanwhile; something that is no file stands at the backup's name: the full file is passed
  // over for the next name), or another process took the name in the moment it was free: the
  // first free name that is empty, moving nothing.
  m_lock.release();
  m_path.clear();
  m_backupPath.clear();
  clear();
  try {
    if (nameTake(directory, fileName, false))
      return true;
  } catch (const std::exception&) {
    // the directory is gone: no file
  }
  setstate(std::ios::failbit);
  return false;
}

void LockedLogFile::close() {
  if (m_lock.held())
    flush();
  m_lock.release();
  m_path.clear();
  clear();
  setstate(std::ios::failbit);
}

void LockedLogFile::forget() {
  m_buffer.discard();
  m_lock.release();
  m_path.clear();
  clear();
  setstate(std::ios::failbit);
}

namespace {

thread_local const ClientErrorScope* g_clientScope = nullptr;

using KindClock = std::chrono::steady_clock;
struct Kind {
  KindClock::time_point last;
  uint64_t passedOver = 0;
};

// The limiter's records. Never destroyed: threads may still report while the module's statics
// go. Around a fork its lock is taken, so that no thread of the parent holds it in the child.
struct KindLimiter {
  std::mutex mutex;
  std::map<std::string, Kind> kinds;
};

KindLimiter& kindLimiterGet();

void kindLimiterForkPrepare() { kindLimiterGet().mutex.lock(); }
void kindLimiterForkParent() { kindLimiterGet().mutex.unlock(); }
void kindLimiterForkChild() { new (&kindLimiterGet().mutex) std::mutex(); }

KindLimiter& kindLimiterGet() {
  static KindLimiter* limiter = [] {
    auto* made = new KindLimiter();
    Platform::forkHandlersAdd(&kindLimiterForkPrepare, &kindLimiterForkParent, &kindLimiterForkChild);
    return made;
  }();
  return *limiter;
}

}  // namespace

bool errorLogKindAdmit(const std::string& kind, uint64_t* passedOver) {
  using Clock = KindClock;
  KindLimiter& limiter = kindLimiterGet();
  auto* kinds = &limiter.kinds;
  std::lock_guard<std::mutex> guard(limiter.mutex);
  const Clock::time_point now = Clock::now();
  const auto found = kinds->find(kind);
  if (found != kinds->end() && now - found->second.last < kErrorLogKindInterval) {
    ++found->second.passedOver;
    return false;
  }
  Kind& entry = found != kinds->end() ? found->second : (*kinds)[kind];
  if (passedOver != nullptr)
    *passedOver = entry.passedOver;
  entry.last = now;
  entry.passedOver = 0;
  return true;
}

std::string errorLogPassedOverText(uint64_t passedOver) {
  if (passedOver == 0)
    return std::string();
  return "(" + std::to_string(passedOver) + " more records of this kind were passed over since the last one)\n";
}

ClientErrorScope::ClientErrorScope(std::string kind, bool active)
    : m_kind(std::move(kind)), m_active(active), m_outer(g_clientScope) {
  if (m_active)
    g_clientScope = this;
}

ClientErrorScope::~ClientErrorScope() {
  if (m_active)
    g_clientScope = m_outer;
}

const ClientErrorScope* ClientErrorScope::currentGet() { return g_clientScope; }

namespace {
// Trivially destructible: it registers nothing at the thread's exit.
thread_local bool g_errorExpected = false;
}  // namespace

ErrorExpectedScope::ErrorExpectedScope() : m_outer(g_errorExpected) { g_errorExpected = true; }

ErrorExpectedScope::~ErrorExpectedScope() { g_errorExpected = m_outer; }

bool ErrorExpectedScope::activeGet() { return g_errorExpected; }

namespace {
bool g_logGone = false;
}  // namespace

namespace {
std::string errorLogNameMake() {
  std::string module;
  FileHelper::modulePathGet(nullptr, &module);
  return "qv_log." + module + ".txt";
}
}  // namespace

ErrorLog::ErrorLog() : m_baseName(errorLogNameMake()), m_fileName(m_baseName) {
  Platform::forkHandlersAdd(&ErrorLog::forkPrepare, &ErrorLog::forkParent, &ErrorLog::forkChild);
}

void ErrorLog::forkPrepare() {
  if (!g_logGone)
    instance().m_lock.lock();
}

void ErrorLog::forkParent() {
  if (!g_logGone)
    instance().m_lock.unlock();
}

void ErrorLog::forkChild() {
  if (g_logGone)
    return;
  ErrorLog& log = instance();
  // Held by the parent's thread that forked: a recursive lock knows its owner, so it is made anew.
  new (&log.m_lock) std::recursive_mutex();
  // The parent's file stays the parent's: the copy's buffered lines are dropped and the copy of
  // the lock's handle closed; the child's first record takes a name of its own.
  log.m_file.forget();
  log.m_opened = false;
  log.m_byteCount = 0;
  log.m_fileName = log.m_baseName;
}

ErrorLog::~ErrorLog() { g_logGone = true; }

bool ErrorLog::isGone() { return g_logGone; }

ErrorLog& ErrorLog::instance() {
  static ErrorLog log;
  return log;
}

std::string ErrorLog::fileNameGet() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_fileName;
}

void ErrorLog::fileOpen() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const bool rotation = m_file.is_open();
  m_byteCount = 0;
  std::string directory;
  bool good = false;
  try {
    directory = traceDirGet();
    // A rotation moves only this process's own file; the first opening a previous run's.
    good = rotation ? m_file.rotate() : m_file.open(directory, m_baseName);
  } catch (const std::exception&) {
    good = false;
  }
  m_opened = true;
  if (good) {
    m_fileName = m_file.pathGet();
    printf("Started: %s ----------------------------------------\n", timeStringGet().c_str());
  } else if (!m_failureTold) {
    // Better no log than one written beside another process's: said once, on the one channel left.
    m_failureTold = true;
    std::fprintf(stderr, "Quorvan: this process writes no error log: no name of %s in %s could be taken under its lock\n",
                 m_baseName.c_str(), directory.empty() ? "the trace directory" : directory.c_str());
  }
}

bool ErrorLog::printf(const char* format, ...) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_opened)
    fileOpen();
  if (!m_file.is_open())
    return false;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n <= 0)
    return false;
  const size_t length = static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
  const bool written = m_file.recordWrite(buffer, length) && m_file.recordsFlush();
  if (written)
    m_byteCount += length;
  if (m_byteCount > kErrorLogSizeMax)
    fileOpen();
  return written;
}

bool ErrorLog::messageWrite(const std::string& text) { return printf("%s", text.c_str()); }

}  // namespace QV
