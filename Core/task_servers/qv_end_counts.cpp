#include "qv_end_counts.h"

namespace QV {

void EndCounts::count(const char* kind) noexcept {
  try {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_counts[kind];
  } catch (...) {
    // Out of memory for a new kind's entry: the count is lost, the connection's end is not.
  }
}

nlohmann::json EndCounts::viewGet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  nlohmann::json view = nlohmann::json::object();
  for (const auto& [kind, count] : m_counts)
    view[kind] = count;
  return view;
}

}  // namespace QV
