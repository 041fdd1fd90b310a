#pragma once
// Environment variables changed for one test and given back as they were at its end, on
// Linux and Windows alike (on Windows through the C runtime, so getenv and the wide
// environment that children inherit agree).
#include <optional>
#include <string>

namespace kf::testing {

class EnvGuard {
public:
    // Keeps the variable's value to give back; the test may change it meanwhile.
    explicit EnvGuard(std::string name);
    // The same, and sets the variable to `value` now (removes it when null).
    EnvGuard(std::string name, const char* value);
    EnvGuard(std::string name, const std::string& value) : EnvGuard(std::move(name), value.c_str()) {}
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // The value it had before (nothing when it was not set).
    const std::optional<std::string>& old() const { return old_; }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets the variable (removes it when `value` is null), as EnvGuard does.
void set_env(const std::string& name, const char* value);
std::optional<std::string> get_env(const std::string& name);

}  // namespace kf::testing
