// Errors are values: every fallible operation returns std::expected<T, Error>,
// and the error owns the display text that reaches the user or standard error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
    std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace base

// Propagation helpers in the style of RETURN_IF_ERROR / ASSIGN_OR_RETURN.
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

#define QV_TRY(expr)                                                  \
    do {                                                              \
        if (auto _qv_r = (expr); !_qv_r) return std::unexpected(std::move(_qv_r.error())); \
    } while (0)

#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(_qv_r_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                       \
    auto tmp = (expr);                                                \
    if (!tmp) return std::unexpected(std::move(tmp.error()));          \
    lhs = std::move(*tmp)
