// A mark that holds one in an atomic count while it lives: counted in when made, counted out when
// it goes or by the mark it moved into, so that no way of ending (a return, an exception, a task
// dropped unrun) forgets it. The servers' marks of work a drain waits for and of connection
// threads are made of it.
#pragma once

#include <atomic>

namespace QV {

template <typename T>
class CountMark {
 public:
  explicit CountMark(std::atomic<T>& count) : m_count(&count) { ++*m_count; }
  ~CountMark() {
    if (m_count != nullptr)
      --*m_count;
  }
  CountMark(CountMark&& other) noexcept : m_count(other.m_count) { other.m_count = nullptr; }
  CountMark(const CountMark&) = delete;
  CountMark& operator=(const CountMark&) = delete;
  CountMark& operator=(CountMark&&) = delete;

 private:
  std::atomic<T>* m_count;
};

}  // namespace QV
