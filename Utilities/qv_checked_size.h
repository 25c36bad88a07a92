// Overflow-checked size arithmetic for every size that comes from outside the process: model
// output shapes, wire lengths, counts read from a frame or a file. A size that does not fit
// size_t raises the Overflow error naming the caller's context instead of wrapping, so a
// crafted shape can never size a buffer smaller than the loop that fills it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "qv_error_handling.h"

namespace QV {

namespace checked_size_detail {
[[noreturn]] inline void overflowRaise(const std::string& context) {
  QV_ERROR(ErrorCode::Overflow, context + ": size overflows");
}
}  // namespace checked_size_detail

// a * b, raising Overflow with `context` when the product does not fit size_t.
inline size_t checkedMul(size_t a, size_t b, const std::string& context) {
  size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) checked_size_detail::overflowRaise(context);
  return product;
}

// a + b, raising Overflow with `context` when the sum does not fit size_t.
inline size_t checkedAdd(size_t a, size_t b, const std::string& context) {
  size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) checked_size_detail::overflowRaise(context);
  return sum;
}

// The element count of `shape` times `elementSize` (1 gives the element count); an empty
// shape is one element, a zero dimension gives 0.
template <typename Dim>
inline size_t checkedShapeSize(const std::vector<Dim>& shape, size_t elementSize, const std::string& context) {
  size_t product = elementSize;
  for (const Dim d : shape) {
    if (d < 0) QV_ERROR(ErrorCode::IncorrectValue, context + ": negative dimension in shape");
    product = checkedMul(product, static_cast<size_t>(d), context);
  }
  return product;
}

// The sum of `parts`, raising Overflow with `context`.
inline size_t checkedSum(std::initializer_list<size_t> parts, const std::string& context) {
  size_t sum = 0;
  for (const size_t p : parts) sum = checkedAdd(sum, p, context);
  return sum;
}

}  // namespace QV
