// Platform layer: the only place that knows which operating system the framework runs on.
// Everything else calls these functions instead of including system headers. This header holds
// the process's own: modules and libraries, threads, memory and disk space, environment, host
// name, time, and the limits a server sizes itself by (descriptors raised to the hard limit,
// tasks, threads running); the qv_platform_*.h headers hold sockets, files, child processes and
// named mutexes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>

// Marks the few symbols a module exports (plug-in entry points, the tracing-facility
// accessor); everything else stays hidden inside its module.
#define QV_EXPORT __attribute__((visibility("default")))

namespace QV {
namespace Platform {

// Full path of the shared object (or executable) that contains the given address;
// empty when the address belongs to no mapped file.
std::string modulePathOfAddress(const void* address);

// Full path of the running executable.
std::string executablePathGet();

// Shared libraries loaded at run time. libraryOpen binds every symbol at once and keeps the
// library's symbols private to it (they serve no later load); null on failure, with the
// loader's text in *errorText when given, every text of a file in it (its path, the names of the
// libraries it needs, what it printed) quoted (textQuote), so that it makes one line of a log.
// libraryClose drops one reference: the library leaves the process with its last one. false
// when the loader refused.
// The file is opened and checked first: what is not a regular file (a FIFO would hang the
// loader, a device feed it without end) and an ELF file that ends before its program headers
// or segments do (an interrupted copy, which the loader would map beyond the file's end and
// die of SIGBUS on) are refused as "<path>: <reason>". A file that passes is loaded first in a
// child forked for that alone, which answers over a pipe once the load has returned, whatever
// the program does with SIGCHLD: a file damaged within its full length, which the loader would
// die of, a library whose code ends the process while it loads, and one whose loading has not
// returned within trialBound_ms are refused, naming the child's signal or exit code where seen
// and the child's last lines of standard error. The child is a process group of its own, killed
// once the trial is over: a process the library started while it loaded ends with it.
// The library is then loaded by its path, not through the open descriptor, so that its run
// path's $ORIGIN is its own directory, and is let go again when the path no longer names the
// file that was checked.
constexpr double kLibraryTrialBound_ms = 60000.0;
void* libraryOpen(const std::string& path, std::string* errorText, double trialBound_ms = kLibraryTrialBound_ms);
void* librarySymbolGet(void* library, const char* name);
bool libraryClose(void* library);

// Names the calling thread; the system keeps at most 15 characters, so longer names are cut.
void threadNameSet(const std::string& name);

// Kernel id of the calling thread.
uint64_t threadIdGet();

// Id of the calling process.
int64_t processIdGet();

// Forks. A forked child holds a copy of every object of its parent, but none of the threads
// that served them (its only thread is the one that forked) and none of the parent's child
// processes: a copy that joins such a thread, waits on a condition such a thread waited on, or
// ends such a process would hang the child or harm its parent. The count of forks between
// the process that first asked and the calling one: 0 there, one more in each forked child.
uint64_t forkGenerationGet();

// Handlers the system runs around each fork of the process: prepare on the forking thread
// before it forks, parent in the parent and child in the child afterwards, as pthread_atfork
// does (prepare handlers in the reverse order of their registration, the others in it). They
// keep process-wide locks consistent across a fork: prepare takes a lock, parent gives it back,
// child makes it afresh. false when the system could not register them.
bool forkHandlersAdd(void (*prepare)(), void (*parent)(), void (*child)());

// The process an object was made in, as against a child forked from it: a child's copy of an
// object that owns threads or processes leaves them alone at its end.
class ProcessOrigin {
 public:
  ProcessOrigin() : m_generation(forkGenerationGet()) {}
  bool isHere() const { return m_generation == forkGenerationGet(); }

 private:
  uint64_t m_generation;
};

// One T for each process, made at its first use there: a forked child that asks gets a T of its
// own, and its copy of the parent's is never touched, not even at exit. The process's own T
// goes with the holder.
template <class T>
class ProcessLocal {
 public:
  constexpr ProcessLocal() = default;
  ~ProcessLocal() {
    Entry* entry = m_entry.exchange(nullptr);
    if (entry != nullptr && entry->origin.isHere())
      delete entry;
  }
  ProcessLocal(const ProcessLocal&) = delete;
  ProcessLocal& operator=(const ProcessLocal&) = delete;

  T& get() {
    return get([] { return T(); });
  }
  // The same, the process's T made by make() (a T it returns) at the first use there.
  template <class Make>
  T& get(const Make& make) {
    Entry* entry = m_entry.load(std::memory_order_acquire);
    if (entry != nullptr && entry->origin.isHere())
      return entry->value;
    auto* fresh = new Entry(make);
    // Two threads of a new child may both come here: the first one's T is the process's.
    if (m_entry.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel))
      return fresh->value;
    delete fresh;
    return entry->value;
  }

 private:
  struct Entry {
    template <class Make>
    explicit Entry(const Make& make) : value(make()) {}
    ProcessOrigin origin;
    T value;
  };
  std::atomic<Entry*> m_entry{nullptr};
};

// A T that belongs to the process that made it, for an object that may be used or destroyed in
// a forked child: there every access first forgets the parent's T (never destroyed nor used
// again, as it may own the parent's threads, processes or locks) and finds a T() of the child's
// own in its place; the destructor destroys only a T of the process. Accesses are serialised by
// the owner (the Python classes: the interpreter lock), as they would be for a plain T.
template <class T>
class ProcessOwned {
 public:
  ProcessOwned() { new (m_storage) T(); }
  ~ProcessOwned() {
    if (m_origin.isHere())
      valueGet().~T();
  }
  ProcessOwned(const ProcessOwned&) = delete;
  ProcessOwned& operator=(const ProcessOwned&) = delete;

  // Forgetting a parent's T is no change of the object's own state: const access forgets too.
  T& get() const {
    if (!m_origin.isHere()) {
      new (m_storage) T();
      m_origin = ProcessOrigin();
    }
    return valueGet();
  }
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }

 private:
  T& valueGet() const { return *std::launder(reinterpret_cast<T*>(m_storage)); }

  alignas(T) mutable unsigned char m_storage[sizeof(T)];
  mutable ProcessOrigin m_origin;
};

// Ends the process at once with the exit status: no destructors, no exit handlers, no flushing.
[[noreturn]] void processQuickExit(int exitCode);

// Aligned blocks that any module of the process may free (the C heap is shared by all).
// alignment must be a power of two and a multiple of sizeof(void*); nullptr on failure.
void* alignedAlloc(size_t size, size_t alignment);
void alignedFree(void* block);

// Text of an errno value.
std::string osErrorText(int errorNumber);

// Last errno of the calling thread.
int osErrorLast();

// Whether an errno value says that the whole process or system ran out of something (descriptors,
// buffer space, memory): the same call fails alike until some is given back, so a loop that
// retries it waits first.
bool isResourceExhaustion(int errorNumber);

// Whether an errno value says that a signal interrupted the call.
bool isInterrupted(int errorNumber);

// Free bytes available to the user on the file system holding path; -1 when unknown.
int64_t diskFreeBytesGet(const std::string& path);

// Whether the process's standard error is a terminal (someone watches it).
bool stderrIsTerminal();

// Physical memory of the machine in bytes (0 when unknown).
uint64_t physicalMemoryGet();

// Memory the process has allocated privately (resident anonymous memory), in bytes.
uint64_t processPrivateBytesGet();

// Blocks of up to bytes (at most 32 MiB) come from the C heap, whose freed blocks serve the next
// ones, rather than each being mapped anew, its pages faulted in and cleared, and unmapped when
// freed; larger blocks are still mapped, and given back to the system at once when freed; free
// room of up to twice bytes stays at the top of a heap. For a
// server that reads frames of up to a few MiB one after another: the C library's own threshold
// follows the sizes it has seen freed, and on a server's threads that left most frames mapped.
// Process-wide, as the heap is; a forked child keeps the setting.
void heapMapThresholdSet(size_t bytes);

// Raises the process's soft limit of open descriptors to its hard limit, as a server does at its
// start, and returns the soft limit then in force (0 when unknown).
uint64_t descriptorLimitRaise();

// The process's soft limit of open descriptors (UINT64_MAX without one, 0 when unknown), and the
// descriptors it holds open now (0 when unknown).
uint64_t descriptorLimitGet();
uint64_t descriptorsOpenGet();

// The most tasks (threads) the process may run: the smaller of the user's task limit and the
// limit of the process's control group; 0 when neither sets one.
uint64_t taskLimitGet();

// The threads the process runs now (0 when unknown).
uint64_t processThreadsGet();

// Why a thread (named by what, "the handler thread of a connection") could not start, for the
// failure of its start (error: the system's words): the limits to look at, each with its value
// where one is set: the user's processes and threads (ulimit -u, RLIMIT_NPROC), the process's
// control group (pids.max), the system's threads (kernel.threads-max).
std::string threadStartFailureText(const std::string& what, const std::string& error);

// Environment access.
std::string envGet(const std::string& name, const std::string& fallback = std::string());
bool envIsSet(const std::string& name);
void envSet(const std::string& name, const std::string& value);

// Name of this computer.
std::string hostNameGet();

// Calendar time of a count of seconds since 1970-01-01 UTC, in the local time zone or in UTC;
// false when the value cannot be represented.
bool localTimeGet(int64_t secondsSinceEpoch, std::tm& result);
bool utcTimeGet(int64_t secondsSinceEpoch, std::tm& result);

}  // namespace Platform
}  // namespace QV
