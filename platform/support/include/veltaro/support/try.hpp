#pragma once
// Error propagation for std::expected in one line:
//
//   VELTARO_TRY(key, read_wire_key(value));   // key is the expected; *key its value
//   use(*key);
//
// declares `key` as the answer of the expression and, when that answer is an
// error, returns the error from the enclosing function. A step whose value
// is not used (or that has none) names nothing:
//
//   VELTARO_TRY_STEP(check_ticket(ticket));
//
// VELTARO_CO_TRY and VELTARO_CO_TRY_STEP do the same with co_return in a
// coroutine. The enclosing function answers any std::expected<U, E> whose
// error type is the expression's.
#include <type_traits>
#include <utility>
#if __has_include(<expected>)
#include <expected>
#endif

namespace veltaro::support {

// The error of a failed step on its way out; it becomes the error of
// whatever expected the enclosing function answers.
template <class E>
struct Failure {
  E error;
#if defined(__cpp_lib_expected)
  template <class U>
  operator std::expected<U, E>() && {
    return std::unexpected<E>(std::move(error));
  }
#endif
};

template <class Answer>
Failure<std::remove_cvref_t<decltype(std::declval<Answer&>().error())>> failure_of(Answer& answer) {
  return {std::move(answer.error())};
}

}  // namespace veltaro::support

#define VELTARO_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return ::veltaro::support::failure_of(var)

#define VELTARO_CO_TRY(var, expr) \
  auto var = (expr);              \
  if (!var) co_return ::veltaro::support::failure_of(var)

#define VELTARO_TRY_STEP(expr)                                                \
  do {                                                                        \
    auto veltaro_step_ = (expr);                                              \
    if (!veltaro_step_) return ::veltaro::support::failure_of(veltaro_step_); \
  } while (false)

#define VELTARO_CO_TRY_STEP(expr)                                                \
  do {                                                                           \
    auto veltaro_step_ = (expr);                                                 \
    if (!veltaro_step_) co_return ::veltaro::support::failure_of(veltaro_step_); \
  } while (false)
