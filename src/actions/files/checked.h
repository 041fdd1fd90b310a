#pragma once
// A value or the sentence that explains why there is none.
#include <optional>
#include <string>
#include <utility>

namespace kf::actions::files {

struct Refusal {
    std::string sentence;
};
inline Refusal refuse(std::string sentence) { return Refusal{std::move(sentence)}; }

template <class T>
class Checked {
public:
    Checked(T value) : value_(std::move(value)) {}
    Checked(Refusal r) : error_(std::move(r.sentence)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return *value_; }
    T& value() { return *value_; }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

// Nothing on success, otherwise the system's error text.
using Fault = std::optional<std::string>;

}  // namespace kf::actions::files
