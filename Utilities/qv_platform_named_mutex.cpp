#include "qv_platform_named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_platform.h"
#include "qv_platform_file.h"
#include "qv_wait_deadline.h"

namespace QV {
namespace Platform {

// What the process knows about one name: which thread owns it and how deep. The lock file is
// locked exactly while some thread of the process owns the mutex.
// The name has a lock file in each of its lock folders (lockDirectoryGet), all locked while the
// mutex is owned, always in the folders' order: a process that found the runtime folder missing
// (before a login made it) or unnamed (XDG_RUNTIME_DIR unset), or that has another application
// data folder, still meets the others in the temporary folder's.
struct NamedMutex::State {
  std::mutex guard;
  std::condition_variable changed;
  std::vector<FileHandle> files;
  std::thread::id owner;  // no thread while free
  size_t depth = 0;
  bool acquiring = false;  // a thread is taking the lock files; others of the process wait

  ~State() { filesClose(); }

  void filesClose() {
    for (FileHandle& file : files) {
      fileHandleClose(file);
      file = kFileHandleInvalid;
    }
  }
  // Those of the first count files.
  void filesRelease(size_t count) {
    for (size_t i = 0; i < count && i < files.size(); ++i)
      fileLockRelease(files[i]);
  }
  // All the lock files in order, or none: Busy (when tryOnly) or Failed (its cause in *error)
  // releases those taken.
  FileLockResult filesAcquire(bool tryOnly, int* error) {
    for (size_t i = 0; i < files.size(); ++i) {
      const FileLockResult result = fileLockAcquire(files[i], true, tryOnly);
      if (result != FileLockResult::Granted) {
        *error = result == FileLockResult::Failed ? osErrorLast() : 0;
        filesRelease(i);
        return result;
      }
    }
    return FileLockResult::Granted;
  }

  // Caller holds guard and is the owner.
  void ownershipDrop() {
    owner = std::thread::id();
    depth = 0;
    filesRelease(files.size());
    changed.notify_all();
  }
};

namespace {

using State = NamedMutex::State;
using Clock = std::chrono::steady_clock;

// Longest wait honoured as a limit (about 30 years); longer ones wait without limit, and the
// clock arithmetic cannot overflow.
// Polling steps while another process holds the lock file and the wait has a limit.
constexpr std::chrono::milliseconds kPollFirst{1};
constexpr std::chrono::milliseconds kPollLongest{16};

constexpr size_t kFileNameMax = 255;
const char kLockSuffix[] = ".lock";

std::runtime_error failure(const char* what, const std::string& name, int error) {
  return std::runtime_error(std::string(what) + " '" + name + "': " + osErrorText(error));
}

// Letters, digits, '_' and '-' stand for themselves, every other byte is written %XX, so two
// names never share a file and no name can reach outside the directory.
std::string fileNameEncode(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[u >> 4];
      encoded += hex[u & 0x0F];
    }
  }
  return encoded;
}

// Makes sure dir is a directory of ours that nobody else can enter; 0 or an errno value.
// A symbolic link or a directory of another user is refused: in a shared temporary directory
// either could hand our lock files to someone else.
int privateDirectoryEnsure(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errno;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ELOOP ? ENOTDIR : errno;
  int error = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    error = errno;
  else if (info.st_uid != ::geteuid())
    error = EPERM;
  else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    error = errno;
  ::close(fd);
  return error;
}

// Directories of the lock files: the first of $XDG_RUNTIME_DIR/quorvan, a private "quorvan-<uid>"
// in the temporary directory and "locks" in the application data folder that can be used (the
// temporary directory is shared: anyone may take the private name first, a folder of theirs, a
// file, a link). A folder passed over is told once per process, with why and where the locks go
// instead; empty when one was found, else what each folder answered. Beside the first, every
// later one that can be used: the temporary folder's, which every process of the user finds
// whatever XDG_RUNTIME_DIR and the application data folder were when it started (a test that
// runs beside others gives its processes a temporary folder of their own, through TMPDIR), and
// the application data folder's, where processes meet should the temporary one be taken.
std::string lockDirectoryGet(std::vector<std::string>& dirs) {
  struct Candidate {
    std::string dir;
    std::string source;  // what names it; empty for the temporary folder's
    int error = 0;
  };
  std::vector<Candidate> tried;
  const std::string runtimeDir = envGet("XDG_RUNTIME_DIR");
  if (!runtimeDir.empty() && runtimeDir.front() == '/')
    tried.push_back({runtimeDir + "/quorvan", "XDG_RUNTIME_DIR"});
  std::string temp = envGet("TMPDIR");
  if (temp.empty() || temp.front() != '/')
    temp = "/tmp";
  tried.push_back({temp + "/quorvan-" + std::to_string(::geteuid()), ""});
  std::string appDataError;
  try {
    tried.push_back({appDataDirGet() + "locks", "the application data folder"});
  } catch (const std::exception& e) {
    appDataError = e.what();
  }
  const auto named = [](const Candidate& candidate) {
    return "'" + candidate.dir + "'" + (candidate.source.empty() ? std::string() : " (" + candidate.source + ")");
  };
  // The application data folder lies in the shared temporary folder too when no variable names
  // a folder of the user's own.
  const bool shared = appDataDirIsShared();
  const std::string setHint = "set XDG_RUNTIME_DIR (or HOME or APPDATA) to a folder of your own";
  for (size_t i = 0; i < tried.size(); ++i) {
    tried[i].error = privateDirectoryEnsure(tried[i].dir);
    if (tried[i].error != 0)
      continue;
    const std::string& dir = tried[i].dir;
    dirs.push_back(dir);
    // Every later folder that can be used too: a process that started while the runtime folder
    // was missing (before a login made it) or unnamed, or with another application data folder,
    // meets the others in the temporary folder's, which depends on neither.
    for (size_t j = i + 1; j < tried.size(); ++j)
      if (privateDirectoryEnsure(tried[j].dir) == 0)
        dirs.push_back(tried[j].dir);
    if (i > 0) {
      // Once per module; a forked child keeps the parent's flag, as it keeps its error log.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        std::string passed;
        for (size_t j = 0; j < i; ++j)
          passed += (j == 0 ? "The lock folder " : ", nor ") + named(tried[j]) + (j == 0 ? " cannot be used (" : " (") +
                    osErrorText(tried[j].error) + ")";
        const std::string hint = shared && i + 1 == tried.size()
                                     ? ", which with none of XDG_RUNTIME_DIR, HOME and APPDATA set lies in the shared "
                                       "temporary folder too, where another user can take it first: " + setHint
                                     : std::string();
        QV_WARNING(ErrorCode::ResourceAccess, passed + ": the device locks are kept in '" + dir + "' instead" + hint);
      }
    }
    return {};
  }
  std::string reasons = "no lock folder can be used: ";
  for (size_t j = 0; j < tried.size(); ++j)
    reasons += (j == 0 ? "" : "; ") + named(tried[j]) + ": " + osErrorText(tried[j].error);
  if (!appDataError.empty())
    reasons += "; the application data folder: " + appDataError;
  return reasons + (shared ? "; with none of XDG_RUNTIME_DIR, HOME and APPDATA set, each lies in the shared temporary "
                             "folder, where another user can take it first: " + setHint
                           : std::string());
}

struct Registry {
  std::mutex guard;
  std::map<std::string, std::weak_ptr<State>> states;  // by lock-file path
};

Registry& registryGet();

// A forked child opens lock files of its own: its copies of the parent's states share the
// parent's open files, on which a lock of the child's is the parent's lock and the child's
// unlock drops it. So the child closes those copies (which leaves the parent's locks held) and
// forgets the states; its next NamedMutex of a name makes a state of its own.
void registryForkPrepare() { registryGet().guard.lock(); }
void registryForkParent() { registryGet().guard.unlock(); }
void registryForkChild() {
  Registry& registry = registryGet();
  for (auto& known : registry.states)
    if (const std::shared_ptr<State> state = known.second.lock())
      state->filesClose();
  registry.states.clear();
  new (&registry.guard) std::mutex();  // the parent's thread that forked took it
}

// Never destroyed: a fork handler reaches it while the module's statics go.
Registry& registryGet() {
  static Registry* registry = [] {
    auto* made = new Registry();
    forkHandlersAdd(&registryForkPrepare, &registryForkParent, &registryForkChild);
    return made;
  }();
  return *registry;
}

// Ownerships of one thread, so that they can be given up when the thread ends.
using Owned = std::vector<std::shared_ptr<State>>;

void threadEnded(void* value) {
  Owned* owned = static_cast<Owned*>(value);
  const std::thread::id self = std::this_thread::get_id();
  for (const std::shared_ptr<State>& state : *owned) {
    std::lock_guard<std::mutex> lock(state->guard);
    if (state->owner == self)
      state->ownershipDrop();
  }
  delete owned;
}

// A thread-specific key rather than a thread_local object: a thread_local with a destructor
// would keep a module that uses it loaded for as long as any thread that touched it lives.
struct ThreadEndHook {
  pthread_key_t key{};
  bool made = false;
  ThreadEndHook() { made = pthread_key_create(&key, &threadEnded) == 0; }
  ~ThreadEndHook() {
    if (made)
      pthread_key_delete(key);
  }
};

ThreadEndHook& threadEndHookGet() {
  static ThreadEndHook hook;
  return hook;
}

void ownedAdd(const std::shared_ptr<State>& state) {
  ThreadEndHook& hook = threadEndHookGet();
  if (!hook.made)
    return;
  Owned* owned = static_cast<Owned*>(pthread_getspecific(hook.key));
  if (!owned) {
    owned = new Owned;
    if (pthread_setspecific(hook.key, owned) != 0) {
      delete owned;
      return;
    }
  }
  owned->push_back(state);
}

void ownedRemove(const std::shared_ptr<State>& state) {
  ThreadEndHook& hook = threadEndHookGet();
  if (!hook.made)
    return;
  Owned* owned = static_cast<Owned*>(pthread_getspecific(hook.key));
  if (!owned)
    return;
  owned->erase(std::remove(owned->begin(), owned->end(), state), owned->end());
  if (owned->empty()) {
    pthread_setspecific(hook.key, nullptr);
    delete owned;
  }
}

}  // namespace

NamedMutex::NamedMutex(const std::string& name) : m_name(name) {
  if (name.empty())
    throw failure("Fail to create mutex", name, EINVAL);
  const std::string fileName = fileNameEncode(name) + kLockSuffix;
  if (fileName.size() > kFileNameMax)
    throw failure("Fail to create mutex", name, ENAMETOOLONG);
  std::vector<std::string> dirs;
  const std::string unusable = lockDirectoryGet(dirs);
  if (!unusable.empty())
    throw std::runtime_error("Fail to create mutex '" + name + "': " + unusable);
  m_filePath = dirs.front() + "/" + fileName;

  threadEndHookGet();  // made before any state, so that it outlives them all
  Registry& registry = registryGet();
  std::lock_guard<std::mutex> lock(registry.guard);
  std::weak_ptr<State>& known = registry.states[m_filePath];
  m_state = known.lock();
  if (m_state)
    return;
  auto state = std::make_shared<State>();
  for (const std::string& dir : dirs) {
    const FileHandle file = lockFilePrivateOpen(dir + "/" + fileName);
    if (file == kFileHandleInvalid) {
      const int error = osErrorLast();
      registry.states.erase(m_filePath);
      throw failure("Fail to create mutex", name, error);
    }
    state->files.push_back(file);
  }
  known = state;
  m_state = std::move(state);
}

NamedMutex::~NamedMutex() {
  Registry& registry = registryGet();
  std::lock_guard<std::mutex> lock(registry.guard);
  m_state.reset();
  const auto known = registry.states.find(m_filePath);
  if (known != registry.states.end() && known->second.expired())
    registry.states.erase(known);
}

bool NamedMutex::wait(double timeoutMs) {
  State& state = *m_state;
  const std::thread::id self = std::this_thread::get_id();
  const auto [unlimited, deadline] = waitLimitGet(timeoutMs);

  std::unique_lock<std::mutex> lock(state.guard);
  if (state.owner == self) {
    ++state.depth;
    return true;
  }
  const auto isFree = [&state] { return state.owner == std::thread::id() && !state.acquiring; };
  if (unlimited)
    state.changed.wait(lock, isFree);
  else if (!state.changed.wait_until(lock, deadline, isFree))
    return false;

  // Only this thread of the process now goes for the lock file; the others wait above.
  state.acquiring = true;
  lock.unlock();
  FileLockResult result;
  int error = 0;
  if (unlimited) {
    result = state.filesAcquire(false, &error);
  } else {
    // The system lock has no time limit of its own: try, and poll until the deadline.
    std::chrono::milliseconds step = kPollFirst;
    for (;;) {
      result = state.filesAcquire(true, &error);
      const Clock::time_point now = Clock::now();
      if (result != FileLockResult::Busy || now >= deadline)
        break;
      std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
      step = std::min(step * 2, kPollLongest);
    }
  }

  lock.lock();
  state.acquiring = false;
  if (result == FileLockResult::Granted) {
    state.owner = self;
    state.depth = 1;
    ownedAdd(m_state);
    return true;
  }
  state.changed.notify_all();
  if (result == FileLockResult::Failed)
    throw failure("Fail to acquire mutex", m_name, error);
  return false;
}

bool NamedMutex::release() {
  State& state = *m_state;
  std::lock_guard<std::mutex> lock(state.guard);
  if (state.owner != std::this_thread::get_id())
    return false;
  if (--state.depth == 0) {
    state.ownershipDrop();
    ownedRemove(m_state);
  }
  return true;
}

}  // namespace Platform
}  // namespace QV
