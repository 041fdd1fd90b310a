#pragma once
// Errors are values: a step that can fail returns either what it made or the one plain
// sentence that says why not. The sentence is what the person or the service reads, so
// it is written where the failure is understood, not where it is reported.
#include <optional>
#include <string>
#include <utility>

namespace kf {

// The failing side of a Result, kept apart so `return fail("...")` reads as what it is and
// converts to a Result of any type.
struct Failure {
    std::string sentence;
};
[[nodiscard]] inline Failure fail(std::string sentence) { return Failure{std::move(sentence)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure f) : error_(std::move(f.sentence)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    // Reading the value of a failed result is a programming error, as with std::optional.
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    T& operator*() & { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }

    // Empty when the result holds a value.
    const std::string& error() const { return error_; }
    // Hands the failure on to a caller whose result has another value type.
    Failure failure() const { return Failure{error_}; }

private:
    std::optional<T> value_;
    std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;  // success: `return {};`
    Result(Failure f) : failed_(true), error_(std::move(f.sentence)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    Failure failure() const { return Failure{error_}; }

private:
    bool failed_ = false;
    std::string error_;
};

}  // namespace kf
