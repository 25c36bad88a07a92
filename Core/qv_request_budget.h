// A budget of bytes that requests hold while they arrive: the servers take a request's bytes from
// it before they buffer them and give them back once the request is complete (handed on or
// dropped). A request the budget cannot hold is refused at once instead of buffered, so that all
// clients together can make the process hold no more than the budget however many connect.
#pragma once

#include <atomic>
#include <cstdint>

namespace QV {

class RequestBudget {
 public:
  explicit RequestBudget(uint64_t capacity) : m_capacity(capacity) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes bytes from the budget; false (nothing taken) when they do not fit.
  bool take(uint64_t bytes) {
    uint64_t used = m_used.load();
    do {
      if (bytes > m_capacity - used)
        return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give(uint64_t bytes) { m_used -= bytes; }

  uint64_t capacityGet() const { return m_capacity; }
  uint64_t usedGet() const { return m_used; }

  // Bytes held for one request, given back when it goes; a lease of no budget holds nothing.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(RequestBudget* budget) : m_budget(budget) {}
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Holds bytes more; false (nothing more held) when the budget cannot spare them.
    bool grow(uint64_t bytes) {
      if (m_budget == nullptr || bytes == 0)
        return true;
      if (!m_budget->take(bytes))
        return false;
      m_held += bytes;
      return true;
    }
    void release() {
      if (m_budget != nullptr && m_held > 0)
        m_budget->give(m_held);
      m_held = 0;
    }
    uint64_t heldGet() const { return m_held; }
    RequestBudget* budgetGet() const { return m_budget; }

   private:
    RequestBudget* m_budget = nullptr;
    uint64_t m_held = 0;
  };

 private:
  const uint64_t m_capacity;
  std::atomic<uint64_t> m_used{0};
};

}  // namespace QV
