// Overflow-checked size arithmetic for every size that comes from outside the process: model
// output shapes, wire lengths, counts read from a frame or a file. A size that does not fit
// size_t raises the Overflow error naming the caller's context instead of wrapping, so a
// crafted shape can never size a buffer smaller than the loop that fills it.
//
// Callers whose failure is not the Overflow error (an allocation refused with std::bad_alloc, a
// size that must compare larger than any buffer, a message of their own) use the non-raising
// forms: the *Fits ones report whether the result fits and give the value modulo 2^64 either
// way (some messages print it), the *Saturated ones give the largest size_t instead.
//
// Shapes: the size of a shape is the product of its dimensions times an element size (1 gives
// the element count). An empty shape is one element; a zero dimension anywhere gives 0, which
// always fits, whatever the other dimensions are.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "qv_error_handling.h"

namespace QV {

namespace checked_size_detail {
[[noreturn]] inline void overflowRaise(const std::string& context) {
  QV_ERROR(ErrorCode::Overflow, context + ": size overflows");
}
}  // namespace checked_size_detail

// ---- non-raising forms

// True when a * b fits size_t; `product` receives a * b modulo 2^64.
inline bool mulFits(size_t a, size_t b, size_t& product) { return !__builtin_mul_overflow(a, b, &product); }

// True when a + b fits size_t; `sum` receives a + b modulo 2^64.
inline bool addFits(size_t a, size_t b, size_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// True when the size of `shape` with `elementSize` fits size_t; `size` receives it modulo 2^64.
inline bool shapeSizeFits(const std::vector<size_t>& shape, size_t elementSize, size_t& size) {
  size = elementSize;
  bool fits = true;
  for (const size_t d : shape) {
    if (d == 0) {
      size = 0;
      return true;
    }
    fits = mulFits(size, d, size) && fits;
  }
  return fits;
}

// a * b, or the largest size_t when the product does not fit.
inline size_t mulSaturated(size_t a, size_t b) {
  size_t product = 0;
  return mulFits(a, b, product) ? product : std::numeric_limits<size_t>::max();
}

// The size of `shape` with `elementSize`, or the largest size_t when it does not fit.
inline size_t shapeSizeSaturated(const std::vector<size_t>& shape, size_t elementSize) {
  size_t size = 0;
  return shapeSizeFits(shape, elementSize, size) ? size : std::numeric_limits<size_t>::max();
}

// ---- raising forms: Overflow with "<context>: size overflows"

// a * b, raising Overflow with `context` when the product does not fit size_t.
inline size_t checkedMul(size_t a, size_t b, const std::string& context) {
  size_t product = 0;
  if (!mulFits(a, b, product)) checked_size_detail::overflowRaise(context);
  return product;
}

// a + b, raising Overflow with `context` when the sum does not fit size_t.
inline size_t checkedAdd(size_t a, size_t b, const std::string& context) {
  size_t sum = 0;
  if (!addFits(a, b, sum)) checked_size_detail::overflowRaise(context);
  return sum;
}

// The size of `shape` with `elementSize`, raising Overflow with `context` when it does not fit
// size_t. Signed dimensions (shapes read from JSON or a model file) must not be negative: a
// negative one raises IncorrectValue with `context`.
template <typename Dim>
inline size_t checkedShapeSize(const std::vector<Dim>& shape, size_t elementSize, const std::string& context) {
  size_t size = 0;
  if constexpr (std::is_same_v<Dim, size_t>) {
    if (!shapeSizeFits(shape, elementSize, size)) checked_size_detail::overflowRaise(context);
  } else {
    std::vector<size_t> dimensions;
    dimensions.reserve(shape.size());
    for (const Dim d : shape) {
      if constexpr (std::is_signed_v<Dim>) {
        if (d < 0) QV_ERROR(ErrorCode::IncorrectValue, context + ": negative dimension in shape");
      }
      dimensions.push_back(static_cast<size_t>(d));
    }
    if (!shapeSizeFits(dimensions, elementSize, size)) checked_size_detail::overflowRaise(context);
  }
  return size;
}

// The sum of `parts`, raising Overflow with `context`.
inline size_t checkedSum(std::initializer_list<size_t> parts, const std::string& context) {
  size_t sum = 0;
  for (const size_t p : parts) sum = checkedAdd(sum, p, context);
  return sum;
}

}  // namespace QV
