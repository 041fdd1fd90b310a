/*
 * Reads and writes environment variables, through the C runtime on Windows and through POSIX calls
 * elsewhere. EnvGuard saves the value when it is built, and its destructor writes that value back,
 * or removes the variable when it had none.
 */
#include "support/environment.h"

#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "common/windows/win32.h"
#endif

namespace kf::testing {

void set_env(const std::string& name, const char* value) {
#ifdef _WIN32
    // An empty value removes the variable, as SetEnvironmentVariable with none does.
    ::_wputenv_s(kf::win::widen(name).c_str(), value ? kf::win::widen(value).c_str() : L"");
#else
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
#endif
}

std::optional<std::string> get_env(const std::string& name) {
#ifdef _WIN32
    const std::wstring wide = kf::win::widen(name);
    // With no buffer the call returns zero for an absent variable, so an absent variable answers
    // nothing before any value is read.
    if (::GetEnvironmentVariableW(wide.c_str(), nullptr, 0) == 0) return std::nullopt;
    return kf::win::env(wide.c_str());
#else
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
#endif
}

// old_ reads name_ after the move, which works only because name_ is declared before old_.
EnvGuard::EnvGuard(std::string name) : name_(std::move(name)), old_(get_env(name_)) {}

EnvGuard::EnvGuard(std::string name, const char* value) : EnvGuard(std::move(name)) { set_env(name_, value); }

EnvGuard::~EnvGuard() { set_env(name_, old_ ? old_->c_str() : nullptr); }

}  // namespace kf::testing
