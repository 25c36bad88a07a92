// The texts a warning was already written for in this process, so that a warning about a file's
// or a caller's text (an unknown setting, an unknown model parameter) is written once, and a
// flood of new texts grows no set past its limit. Per process: a forked child starts with none of
// the parent's texts and never waits on a lock a thread of the parent held at the fork.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "qv_platform.h"

namespace QV {

class WarnedOnce {
 public:
  explicit constexpr WarnedOnce(size_t limit) : m_limit(limit) {}
  WarnedOnce(const WarnedOnce&) = delete;
  WarnedOnce& operator=(const WarnedOnce&) = delete;

  // True the first time text is offered in this process, while fewer than the limit were taken.
  bool take(const std::string& text) {
    Texts& texts = m_texts.get();
    std::lock_guard<std::mutex> lock(texts.mutex);
    return texts.taken.size() < m_limit && texts.taken.insert(text).second;
  }

 private:
  struct Texts {
    std::mutex mutex;
    std::set<std::string> taken;
  };
  size_t m_limit;
  Platform::ProcessLocal<Texts> m_texts;
};

}  // namespace QV
