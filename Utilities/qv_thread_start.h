// A thread started, or the reason it could not be: one that cannot start (the user's, the control
// group's or the system's thread limit reached) raises OperationFailed naming the thread and the
// limits to look at (Platform::threadStartFailureText), not the system's words alone.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace QV {

// Raises what threadStart raises for the thread named what, whose start failed so.
[[noreturn]] void threadStartFailureRaise(const std::string& what, const std::system_error& failure);

// what names the thread for the error: "the DUMMY devices' thread (\"QVSimulatedDevice\")".
template <class F>
std::thread threadStart(const std::string& what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    threadStartFailureRaise(what, e);
  }
}

}  // namespace QV
