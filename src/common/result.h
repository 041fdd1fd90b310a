#pragma once
// Errors are values: a step that can fail returns either what it made or the one plain
// sentence that says why not. The sentence is what the person or the service reads, so
// it is written where the failure is understood, not where it is reported.
#include <optional>
#include <string>
#include <utility>

namespace kf {

// What kind of failure it was, for the few callers that act on it (a missing program is
// told apart from one that failed; a limit that was reached gets the caller's own sentence).
// Those callers decide on the kind, never on the wording: a sentence may be reworded freely.
enum class FailKind {
    Other,          // everything no caller tells apart
    CouldNotStart,  // the program to run could not be started (not found, not runnable)
    TookTooLong,    // a time limit was reached and the work was stopped
    OverLimit,      // a size or count limit was reached
};

// The failing side of a Result, kept apart so `return fail("...")` reads as what it is and
// converts to a Result of any type.
struct Failure {
    FailKind kind = FailKind::Other;
    std::string sentence;
};
[[nodiscard]] inline Failure fail(std::string sentence) { return Failure{FailKind::Other, std::move(sentence)}; }
[[nodiscard]] inline Failure fail(FailKind kind, std::string sentence) { return Failure{kind, std::move(sentence)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure f) : kind_(f.kind), error_(std::move(f.sentence)) {}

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
    // FailKind::Other when the result holds a value.
    FailKind kind() const { return kind_; }
    // Hands the failure on, kind and sentence, to a caller whose result has another value type.
    Failure failure() const { return Failure{kind_, error_}; }

private:
    std::optional<T> value_;
    FailKind kind_ = FailKind::Other;
    std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;  // success: `return {};`
    Result(Failure f) : failed_(true), kind_(f.kind), error_(std::move(f.sentence)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    FailKind kind() const { return kind_; }
    Failure failure() const { return Failure{kind_, error_}; }

private:
    bool failed_ = false;
    FailKind kind_ = FailKind::Other;
    std::string error_;
};

}  // namespace kf
