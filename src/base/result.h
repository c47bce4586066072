// Result<T>: a value or the finished user-facing sentence that explains why
// there is none. Errors cross module boundaries only in this form.
#pragma once

#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// Builds the error side of a Result from a sentence.
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

// TRY(expr): evaluates a Result-returning expression and returns its error
// from the enclosing function when it failed; otherwise yields the value.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& tarvik_try_result_ = (expr);                            \
    if (!tarvik_try_result_) return fail(tarvik_try_result_.error()); \
    std::move(*tarvik_try_result_);                                \
  })

// TRY_STATUS(expr): the same for Result<void>.
#define TRY_STATUS(expr)                                           \
  do {                                                             \
    auto&& tarvik_try_result_ = (expr);                            \
    if (!tarvik_try_result_) return fail(tarvik_try_result_.error()); \
  } while (0)
