#pragma once

#include <string>
#include <utility>
#include <variant>

namespace Fenlo {

// The reason a call failed, on its way into a Result of any type.
struct Failure {
    std::string reason;
};

// `return Fail("cannot open " + path);` from a function that returns any Result.
inline Failure Fail(std::string reason) {
    return Failure{std::move(reason)};
}

// What a call across a component boundary returns: the value, or the reason it failed, ready for
// the caller's log line or reply. A call with nothing to return gives Result<> (Result<void>).
template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Throws std::bad_variant_access on a failed result.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    // Empty on success.
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(state_).reason;
    }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failed_(true), error_(std::move(failure.reason)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    // Empty on success.
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

}  // namespace Fenlo
