#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qh {

// Every fallible operation answers either its value or a user-facing error text.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> Err(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace qh

// Unwraps a Result or returns its error from the enclosing function (which returns a Result).
#define QH_TRY(expr)                                                          \
  __extension__({                                                             \
    auto qh_try_result_ = (expr);                                             \
    if (!qh_try_result_) return ::qh::Err(std::move(qh_try_result_).error()); \
    std::move(qh_try_result_).value();                                        \
  })

// The same for a Status (Result<void>).
#define QH_TRY_STATUS(expr)                                                   \
  do {                                                                        \
    auto qh_try_status_ = (expr);                                             \
    if (!qh_try_status_) return ::qh::Err(std::move(qh_try_status_).error()); \
  } while (0)
