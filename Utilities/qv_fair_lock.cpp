#include "qv_fair_lock.h"

namespace QV {

void FairLock::lock() {
  // The ticket is drawn before the mutex: arrival order is the order of this increment.
  const int ticket = nextTicket.fetch_add(1);
  std::unique_lock<std::mutex> guard(mutex);
  turnChanged.wait(guard, [&] { return nowServing.load() == ticket; });
}

void FairLock::unlock() {
  std::lock_guard<std::mutex> guard(mutex);
  nowServing.fetch_add(1);
  // Every waiter checks whether the new number is its own ticket.
  turnChanged.notify_all();
}

}  // namespace QV
