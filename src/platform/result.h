#pragma once
// A small value-or-error type. Functions that can fail return Result<T, E>;
// the error is a short text unless the caller needs to branch on its kind.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace rook {

template <typename E>
struct Err {
    E error;
};

inline Err<std::string> err(std::string message) { return Err<std::string>{std::move(message)}; }

template <typename E>
Err<std::decay_t<E>> err_of(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {};

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    template <typename E2>
        requires std::is_constructible_v<E, E2>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }
    T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }

    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

// Success or an error, for operations that produce no value.
template <typename E = std::string>
using Status = Result<Unit, E>;

inline Status<> ok_status() { return Unit{}; }

}  // namespace rook
