// The blocking queue between threads: optional capacity, waits bounded in milliseconds,
// optional drop-oldest, close, and a numbering of accepted items.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "qv_fair_lock.h"
#include "qv_wait_deadline.h"

namespace QV {

// First-in, first-out queue shared by any number of producers and consumers.
//
// Time-outs are milliseconds on the steady clock: negative waits without limit, 0 (or not a
// number) does not wait, a positive value waits at most that long, truncated to whole
// microseconds. A time-out or a closed queue is reported as false, never as an exception.
//
// A closed queue refuses every push; a pop still takes an element it finds at once, but one that
// has to wait on a closed queue gives false. A queue whose pushes have ended (pushesEnd) refuses
// every push as a closed one does, and its pops take what is queued as before. Owners stop every
// user before destroying a queue: the destructor drops the elements but does not release threads
// still waiting in it.
template <class T, class Lock = FairLock>
class LimitedQueue {
 public:
  using Filter = std::function<bool(const T&)>;
  // (candidate, best so far, best score so far) -> score of the candidate; see popBest.
  using Score = std::function<int(const T&, const T&, int)>;
  // Who takes the elements. Choosing takers pop through filters or scores that may pass over an
  // element another would take, so every change of the elements wakes every waiting taker.
  // Uniform ones take whatever is at the front (pop, with a filter that accepts everything), so
  // an element wakes one of them: a pool's idle workers do not all wake for each task.
  enum class Takers { Choosing, Uniform };

  // capacity 0 means unlimited.
  LimitedQueue(std::string name, size_t capacity, bool dropOldest, Takers takers = Takers::Choosing)
      : name(std::move(name)), capacity(capacity), dropOldest(dropOldest), uniform(takers == Takers::Uniform) {}
  LimitedQueue(const LimitedQueue&) = delete;
  LimitedQueue& operator=(const LimitedQueue&) = delete;

  virtual ~LimitedQueue() {
    std::unique_lock<Lock> guard(accessLock);
    items.clear();
    itemsChanged.notify_all();
    roomMade.notify_all();
  }

  // Appends the item (an lvalue is copied, an rvalue moved) and numbers it: the number goes to
  // *sequence when given. False when the queue is closed or stayed full for the whole time-out;
  // the item is then left untouched, so a moved-in owner still holds it.
  // A full drop-oldest queue discards its front element, appends the item unnumbered and
  // returns false.
  template <class U>
  bool push(U&& item, double timeoutMs, size_t* sequence = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<Lock> guard(accessLock);
    if (pushRefused())
      return false;
    if (!roomIs()) {
      if (dropOldest) {
        items.pop_front();
        items.emplace_back(std::forward<U>(item));
        guard.unlock();
        // The front changed and a new element arrived: waiters whose filter or score rejected
        // the old content must look again, or they would sleep past an acceptable element.
        itemsChanged.notify_all();
        return false;
      }
      const auto ready = [this] { return roomIs() || pushRefused(); };
      if (timeoutMs < 0.0) {
        roomMade.wait(guard, ready);
      } else {
        const auto deadline = waitDeadlineGet<std::chrono::microseconds>(timeoutMs, start);
        while (!ready()) {
          if (roomMade.wait_until(guard, deadline) == std::cv_status::timeout) {
            if (!ready())
              return false;
            break;
          }
        }
      }
      if (pushRefused() || !roomIs())
        return false;
    }
    items.emplace_back(std::forward<U>(item));
    if (sequence != nullptr)
      *sequence = pushCount;
    ++pushCount;
    guard.unlock();
    if (uniform)
      itemsChanged.notify_one();
    else
      itemsChanged.notify_all();
    return true;
  }

  // Takes the front element into out when filter accepts it. The filter sees only the front
  // element and runs under the queue's lock: when it rejects the front, pop waits (or fails)
  // even if a later element would pass. An empty filter throws std::bad_function_call.
  bool pop(T& out, double timeoutMs, Filter filter) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<Lock> guard(accessLock);
    const Filter accepts = std::move(filter);
    if (!frontAccepted(accepts)) {
      if (!waitFront(guard, timeoutMs, start, accepts))
        return false;
      if (closed.load())
        return false;
    }
    out = std::move(items.front());
    items.pop_front();
    taken(guard);
    return true;
  }

  // Takes the best-scored element instead of the front one. The scan runs front to back, passing
  // each element, the best element so far (the front element while none is selected) and the
  // best score so far (0 at first). A score of -1 selects that element at once; a score above
  // the best so far makes it the best, so an equal score never displaces an earlier element.
  // Zero and other negative scores never select. Waits, as long as the time-out allows, until
  // some element is selected; a closed queue gives false even when elements are left.
  bool popBest(T& out, Score score, double timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<Lock> guard(accessLock);
    const bool timed = !(timeoutMs < 0.0);
    const auto deadline = waitDeadlineGet<std::chrono::microseconds>(timeoutMs, start);
    for (;;) {
      const auto selected = bestFind(score);
      if (closed.load())
        return false;
      if (selected != items.end()) {
        out = std::move(*selected);
        items.erase(selected);
        taken(guard);
        return true;
      }
      if (!timed) {
        itemsChanged.wait(guard);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      } else {
        itemsChanged.wait_until(guard, deadline);
      }
    }
  }

  // Appends markCount elements T(), whatever the capacity and unnumbered, behind everything pushed
  // so far, and refuses every later push, a waiting one too: an owner's marks that tell its takers
  // to end, after which no element comes that no taker would take. Pops go on as before. Once
  // more is harmless, adding its marks.
  void pushesEnd(size_t markCount) {
    std::unique_lock<Lock> guard(accessLock);
    pushesEnded = true;
    for (size_t i = 0; i < markCount; ++i)
      items.emplace_back();
    guard.unlock();
    itemsChanged.notify_all();
    roomMade.notify_all();
  }

  // Refuses every later push and wakes every waiter. Closing twice is harmless.
  void close() {
    std::unique_lock<Lock> guard(accessLock);
    closed.exchange(true);
    itemsChanged.notify_all();
    roomMade.notify_all();
  }

 private:
  bool roomIs() const { return capacity == 0 || items.size() < capacity; }
  bool pushRefused() const { return pushesEnded || closed.load(); }

  // An element was taken (the lock held): a push waiting for room may go on; choosing takers look
  // at the new front, and among uniform ones the next wakes while elements are left, so that no
  // element waits beside a sleeping taker.
  void taken(std::unique_lock<Lock>& guard) {
    const bool left = !items.empty();
    guard.unlock();
    roomMade.notify_all();
    if (!uniform)
      itemsChanged.notify_all();
    else if (left)
      itemsChanged.notify_one();
  }

  bool frontAccepted(const Filter& accepts) const { return !items.empty() && accepts(items.front()); }

  // Waits until the front element is accepted or the queue is closed; false when the time-out
  // ran out first (or forbids waiting).
  // Name kept as callers know it; not to be renamed.
  bool waitFront(std::unique_lock<Lock>& guard, double timeoutMs, std::chrono::steady_clock::time_point start,
                 const Filter& accepts) {
    const auto ready = [&] { return frontAccepted(accepts) || closed.load(); };
    if (timeoutMs < 0.0) {
      itemsChanged.wait(guard, ready);
      return true;
    }
    if (!(timeoutMs > 0.0))
      return false;  // zero or not a number: no wait
    const auto deadline = waitDeadlineGet<std::chrono::microseconds>(timeoutMs, start);
    while (!ready()) {
      if (itemsChanged.wait_until(guard, deadline) == std::cv_status::timeout)
        return ready();
    }
    return true;
  }

  typename std::deque<T>::iterator bestFind(const Score& score) {
    auto best = items.end();
    int bestScore = 0;
    for (auto it = items.begin(); it != items.end(); ++it) {
      const int result = score(*it, best != items.end() ? *best : items.front(), bestScore);
      if (result == -1)
        return it;
      if (result > bestScore) {
        best = it;
        bestScore = result;
      }
    }
    return best;
  }

  std::string name;  // a label for whoever inspects the queue; nothing reads it
  std::deque<T> items;  // front = oldest
  size_t capacity;      // 0 = unlimited
  size_t pushCount = 0;  // elements accepted and numbered so far
  bool dropOldest;
  bool uniform;  // Takers::Uniform
  Lock accessLock;  // guards items and pushCount; filters and scores run under it
  // Waited on with accessLock by blocked pops: a change of the elements wakes all of them (Choosing
  // takers), or one for each element come or left (Uniform); each re-checks its own condition.
  std::condition_variable_any itemsChanged;
  // Waited on with accessLock by blocked pushes: every element taken, and the close, wake them all.
  std::condition_variable_any roomMade;
  std::atomic<bool> closed{false};  // changed only under accessLock
  bool pushesEnded = false;         // pushesEnd was called; guarded by accessLock
};

}  // namespace QV
