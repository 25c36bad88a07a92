#include "qv_platform.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "qv_string_utilities.h"

namespace QV {
namespace Platform {

std::string modulePathOfAddress(const void* address) {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || info.dli_fname == nullptr)
    return {};
  // The loader names the main program by the command it was started with, which may be
  // relative to a current directory that has changed since: the kernel knows the real file.
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0')
    return executablePathGet();
  // A module opened through a relative path is reported as given: make it absolute.
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) != nullptr)
    return resolved;
  return info.dli_fname;
}

std::string executablePathGet() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return {};
  return std::string(buffer, static_cast<size_t>(n));
}

namespace {

// Empty when the loader may be given the file; else why not. Files that are not ELF at all are
// left to the loader, which names what is wrong with them.
std::string libraryFileCheck(int fd, const struct stat& info) {
  if (!S_ISREG(info.st_mode))
    return "not a regular file";
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  Elf64_Ehdr header{};
  if (::pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr))
    return {};
  const uint64_t tableBytes = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  const auto shortText = [size](const std::string& what, uint64_t end) {
    return "the file ends at byte " + std::to_string(size) + ", before " + what + " at byte " + std::to_string(end) +
           " (a truncated copy)";
  };
  if (header.e_phoff > size || tableBytes > size - header.e_phoff)
    return shortText("the end of its program headers", header.e_phoff + tableBytes);
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (::pread(fd, segments.data(), tableBytes, static_cast<off_t>(header.e_phoff)) != static_cast<ssize_t>(tableBytes))
    return "its program headers cannot be read";
  for (size_t i = 0; i < segments.size(); ++i) {
    const Elf64_Phdr& segment = segments[i];
    if (segment.p_type != PT_LOAD)
      continue;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
      return shortText("the end of segment " + std::to_string(i), segment.p_offset + segment.p_filesz);
  }
  return {};
}

constexpr char kTrialLoaded = 'L';
constexpr char kTrialRefused = 'R';
// Of the trial process's standard error, the tail kept for the reason: at most this many bytes
// and lines.
constexpr size_t kTrialErrorsKept = 4096;
constexpr size_t kTrialErrorLinesKept = 4;

void descriptorClose(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// Waits for the trial process to end within the deadline, then kills its process group (what
// the library started while it loaded, and the trial process when it has not ended), and reaps
// it; false when its end was not seen here (reaped by the kernel: the program ignores SIGCHLD).
// Its end is waited for without reaping it, so that its process id, the group's, is not given to
// another process before the group is killed.
bool trialReap(pid_t child, int& status, const std::chrono::steady_clock::time_point deadline) {
  for (int step_us = 200;; step_us = std::min(step_us * 2, 10000)) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == child)
      break;
    if (rc < 0 && errno != EINTR)
      break;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    ::usleep(static_cast<useconds_t>(step_us));
  }
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  while (true) {
    const pid_t ended = ::waitpid(child, &status, 0);
    if (ended == child)
      return true;
    if (ended < 0 && errno != EINTR)
      return false;
  }
}

// The last lines of what the trial process wrote to its standard error, quoted; empty for none.
std::string trialErrorsTail(const std::string& kept) {
  std::string text = kept;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  size_t start = text.size();
  for (size_t lines = 0; start > 0 && lines < kTrialErrorLinesKept; ++lines) {
    const size_t newline = text.rfind('\n', start - 1);
    start = newline == std::string::npos ? 0 : newline;
    if (newline == std::string::npos)
      break;
  }
  if (start > 0)
    ++start;  // after the line break
  text.erase(0, start);
  // Of a long tail, the end: the quote keeps a text's beginning.
  if (text.size() > kTextQuoteSizeMax)
    text.erase(0, text.size() - kTextQuoteSizeMax);
  // In double quotes, which the quote escapes inside.
  return text.empty() ? std::string() : "\"" + textQuote(text) + "\"";
}

// Loads the file in a child forked for that alone, which answers over a pipe once the load has
// returned and ends: a file whose tables or code the loader reads or runs are damaged within its
// full length (what a pre-allocating copy or a crash leaves: zeros), or code of the library that
// ends the process or hangs while it loads, costs the child, not this process. The answer never
// depends on the exit status, which a program that ignores SIGCHLD never sees. Empty when the
// child loaded it, when the loader refused it there (the real load says why), or when the trial
// could not be made; else why not, with the child's last lines of standard error.
std::string libraryTrialLoad(const std::string& path, double bound_ms) {
  int answer[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if (::pipe2(answer, O_CLOEXEC) != 0)
    return {};
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    descriptorClose(answer[0]);
    descriptorClose(answer[1]);
    return {};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    for (int* fd : {&answer[0], &answer[1], &errors[0], &errors[1]})
      descriptorClose(*fd);
    return {};
  }
  if (child == 0) {
    // A process group of its own, which ends with the trial.
    ::setpgid(0, 0);
    // Only the loader runs here: the parent's fault handlers (a traceback dumper, a sanitizer's
    // report) would not end the child by its signal; what the library prints on its standard
    // error goes to the parent, the rest nowhere.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE})
      ::sigaction(signal, &standard, nullptr);
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nowhere >= 0)
      ::dup2(nowhere, STDOUT_FILENO);
    ::dup2(errors[1], STDERR_FILENO);
    const char reply = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr ? kTrialLoaded : kTrialRefused;
    while (::write(answer[1], &reply, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ::setpgid(child, child);  // as the child does, whichever runs first
  descriptorClose(answer[1]);
  descriptorClose(errors[1]);
  // Readable once the child has ended, whatever the program does with SIGCHLD: a process the
  // library started may hold the answer's pipe open past the child's end. Without it (a kernel
  // before 5.3) only the pipe tells.
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const auto bound = std::chrono::milliseconds(static_cast<int64_t>(std::max(bound_ms, 0.0)));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string kept;
  char reply = 0;
  bool answered = false;  // a byte or the end of the pipe
  // Standard error is read to its end too (bounded by the deadline), so the child never blocks
  // on it and its last lines are all there.
  auto until = deadline;
  while (!answered || errors[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    struct pollfd watched[3] = {{answer[0], POLLIN, 0}, {errors[0], POLLIN, 0}, {ended, POLLIN, 0}};
    const int rc = ::poll(watched, 3, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR)
      break;
    if (rc <= 0)
      continue;
    if (watched[0].revents != 0) {
      const ssize_t n = ::read(answer[0], &reply, 1);
      if (n >= 0 || errno != EINTR) {
        answered = true;
        if (n != 1)
          reply = 0;
        descriptorClose(answer[0]);
        // What it still writes follows at once, unless something it started holds the pipe.
        until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      }
    }
    if (!answered && watched[2].revents != 0) {
      // Ended: an answer it wrote is in the pipe by now.
      struct pollfd pending = {answer[0], POLLIN, 0};
      if (::poll(&pending, 1, 0) == 0) {
        answered = true;
        reply = 0;
        descriptorClose(answer[0]);
        until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      }
    }
    if (watched[2].revents != 0)
      descriptorClose(ended);
    if (watched[1].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(errors[0], buffer, sizeof(buffer));
      if (n > 0) {
        kept.append(buffer, static_cast<size_t>(n));
        if (kept.size() > kTrialErrorsKept)
          kept.erase(0, kept.size() - kTrialErrorsKept);
      } else if (n == 0 || errno != EINTR) {
        descriptorClose(errors[0]);
      }
    }
  }
  descriptorClose(answer[0]);
  descriptorClose(errors[0]);
  descriptorClose(ended);
  int status = 0;
  const bool reaped = trialReap(child, status, answered ? deadline + std::chrono::milliseconds(1000) : deadline);
  const std::string tail = trialErrorsTail(kept);
  const std::string errorsText = tail.empty() ? std::string() : "; its last lines of standard error: " + tail;
  if (!answered)
    return "loading it in a trial process did not return within " + std::to_string(bound.count()) +
           " ms (code of the library that hangs while it loads), so it is skipped" + errorsText;
  if (reply == kTrialLoaded || reply == kTrialRefused)
    return {};
  if (reaped && WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    return "loading it in a trial process ended that process with signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string()) + " (a damaged file)" + errorsText;
  }
  if (reaped && WIFEXITED(status))
    return "loading it in a trial process ended that process with exit code " + std::to_string(WEXITSTATUS(status)) +
           " before the load returned (a damaged file, or code of the library that ends the process)" + errorsText;
  return "loading it in a trial process ended that process before the load returned (a damaged file, or code of "
         "the library that ends the process)" + errorsText;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

void* libraryOpen(const std::string& path, std::string* errorText, double trialBound_ms) {
  const auto refuse = [&](const std::string& reason) -> void* {
    if (errorText != nullptr)
      *errorText = textQuote(path) + ": " + reason;
    return nullptr;
  };
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return refuse(strerror(errno));
  struct stat checked {};
  std::string reason = ::fstat(fd, &checked) != 0 ? std::string(strerror(errno)) : libraryFileCheck(fd, checked);
  if (reason.empty())
    reason = libraryTrialLoad(path, trialBound_ms);
  if (!reason.empty()) {
    ::close(fd);
    return refuse(reason);
  }
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ::close(fd);
    if (errorText != nullptr) {
      // It names the file and the libraries it needs, whose names may hold any byte.
      const char* text = dlerror();
      *errorText = text ? textQuote(text) : "";
    }
    return nullptr;
  }
  struct stat loaded {};
  const bool same = ::stat(path.c_str(), &loaded) == 0 && sameFile(checked, loaded);
  ::close(fd);
  if (!same) {
    dlclose(library);
    return refuse("the file was replaced while it was loaded");
  }
  return library;
}

void* librarySymbolGet(void* library, const char* name) {
  if (library == nullptr || name == nullptr)
    return nullptr;
  return dlsym(library, name);
}

bool libraryClose(void* library) { return library != nullptr && dlclose(library) == 0; }

void threadNameSet(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

uint64_t threadIdGet() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

void processQuickExit(int exitCode) { _exit(exitCode); }

int64_t processIdGet() { return static_cast<int64_t>(getpid()); }

namespace {

std::atomic<uint64_t> g_forkGeneration{0};

void forkChildCount() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool forkHandlersAdd(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

uint64_t forkGenerationGet() {
  // Registered before the first object that asks is made, so before any fork that matters.
  static const bool registered = pthread_atfork(nullptr, nullptr, &forkChildCount) == 0;
  (void)registered;
  return g_forkGeneration.load(std::memory_order_relaxed);
}

void* alignedAlloc(size_t size, size_t alignment) {
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size == 0 ? alignment : size) != 0)
    return nullptr;
  return block;
}

void alignedFree(void* block) { free(block); }

std::string osErrorText(int errorNumber) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(errorNumber, buffer, sizeof(buffer));
  return text ? text : "";
}

int osErrorLast() { return errno; }

bool isResourceExhaustion(int errorNumber) {
  return errorNumber == EMFILE || errorNumber == ENFILE || errorNumber == ENOBUFS || errorNumber == ENOMEM;
}

bool isInterrupted(int errorNumber) { return errorNumber == EINTR; }

int64_t diskFreeBytesGet(const std::string& path) {
  struct statvfs info{};
  if (statvfs(path.c_str(), &info) != 0)
    return -1;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

uint64_t physicalMemoryGet() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0)
    return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

namespace {

// A count of the process's status file (/proc/self/status) under key (with its colon); 0 when
// absent.
uint64_t processStatusGet(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string name;
  while (status >> name) {
    if (name == key) {
      uint64_t value = 0;
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

void heapMapThresholdSet(size_t bytes) {
  constexpr size_t kThresholdMax = size_t{32} << 20;  // the C library's own upper bound
  const size_t threshold = std::min(bytes, kThresholdMax);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
  // Twice the threshold at the heap's top is kept, as the C library's own rule keeps it: left at
  // its first value, every block freed on top would be given back and faulted in again.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * threshold));
}

uint64_t processPrivateBytesGet() {
  // RssAnon counts the resident anonymous pages: the process's own allocations.
  return processStatusGet("RssAnon:") * 1024;
}

uint64_t descriptorLimitRaise() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t descriptorLimitGet() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t descriptorsOpenGet() {
  std::error_code ec;
  uint64_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++open;
  return ec ? 0 : open;
}

std::string threadStartFailureText(const std::string& what, const std::string& error) {
  std::string user = "unlimited";
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    user = std::to_string(static_cast<uint64_t>(limit.rlim_cur));
  std::string group;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (group.empty() && std::getline(groups, line)) {
    if (line.rfind("0::", 0) != 0)
      continue;
    std::ifstream pidsMax("/sys/fs/cgroup" + line.substr(3) + "/pids.max");
    std::getline(pidsMax, group);
  }
  return what + " could not be started (" + error +
         "): the threads a process may start are held to the user's processes and threads (ulimit -u, "
         "RLIMIT_NPROC: " +
         user + ")" + (group.empty() ? std::string() : ", its control group's tasks (pids.max: " + group + ")") +
         " and the system's threads (kernel.threads-max); " + std::to_string(processThreadsGet()) +
         " threads run in this process";
}

uint64_t taskLimitGet() {
  uint64_t tasks = 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    tasks = static_cast<uint64_t>(limit.rlim_cur);
  // The control group of the unified hierarchy: "0::<path>".
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) != 0)
      continue;
    std::ifstream pidsMax("/sys/fs/cgroup" + line.substr(3) + "/pids.max");
    uint64_t groupLimit = 0;
    if (pidsMax >> groupLimit && groupLimit > 0)
      tasks = tasks == 0 ? groupLimit : std::min(tasks, groupLimit);
  }
  return tasks;
}

uint64_t processThreadsGet() { return processStatusGet("Threads:"); }

std::string envGet(const std::string& name, const std::string& fallback) {
  const char* value = getenv(name.c_str());
  return value ? std::string(value) : fallback;
}

bool envIsSet(const std::string& name) { return getenv(name.c_str()) != nullptr; }

void envSet(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

std::string hostNameGet() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0)
    return {};
  return buffer;
}

bool localTimeGet(int64_t secondsSinceEpoch, std::tm& result) {
  const time_t seconds = static_cast<time_t>(secondsSinceEpoch);
  return localtime_r(&seconds, &result) != nullptr;
}

bool utcTimeGet(int64_t secondsSinceEpoch, std::tm& result) {
  const time_t seconds = static_cast<time_t>(secondsSinceEpoch);
  return gmtime_r(&seconds, &result) != nullptr;
}

}  // namespace Platform
}  // namespace QV
