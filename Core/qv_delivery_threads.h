// The threads that deliver the results of in-process runtimes to their callbacks: each runtime
// has one to itself for its whole life, so that a callback that blocks (on a slow consumer, or on
// another runtime it runs to its end) holds up its own runtime's results and nothing else.
#pragma once

#include <functional>

namespace QV {

// Runs work on a thread of its own, which it keeps until work returns: an idle delivery thread
// of the process, or a new one when none is idle. Returns at once. A thread whose work has
// returned waits, idle, for the next: a program that builds runtime after runtime reuses the
// same few threads, and so the same interpreter states of a caller's Python. What work throws
// is recorded as dropped. Raises std::system_error when no thread can be started (work is then
// destroyed without running).
//
// The threads are the process's own (Platform::ProcessLocal): a forked child starts threads of
// its own and never touches its copies of the parent's. They are never joined: an idle one
// waits until the process ends.
void deliveryThreadRun(std::function<void()> work);

}  // namespace QV
