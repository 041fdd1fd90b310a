// Links on Windows: the scheme's key in the current user's part of the classes.
#include "platform/windows/url_scheme.h"

#include <optional>

#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "platform/link_scheme.h"

namespace kf::platform {

namespace win {

namespace {
class Key {
public:
    ~Key() {
        if (h_) ::RegCloseKey(h_);
    }
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// The string value `name` ("" for the key's default) of `key`, when it is one.
std::optional<std::wstring> read_string(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    // Only REG_SZ counts; a REG_EXPAND_SZ or missing value gives nothing, so ensure_string
    // overwrites it.
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    // One unit more than the reported size leaves room for a terminating NUL when the stored data
    // lacks one; got then shrinks to the bytes written and trailing NULs are trimmed.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    auto got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    value.resize(got / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

// Sets the string value unless it already holds `value`.
bool ensure_string(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    Key key;
    if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE,
                          nullptr, key.out(), nullptr) != ERROR_SUCCESS)
        return false;
    // A value that already matches is not rewritten.
    if (read_string(key.get(), name) == value) return true;
    return ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}
}  // namespace

// Example: C:\k.exe gives "C:\k.exe" "%1", where the shell puts the opened link in place of %1.
std::wstring url_open_command(const std::wstring& program) { return L"\"" + program + L"\" \"%1\""; }

bool register_url_scheme(HKEY root, const std::wstring& classes_key, const std::wstring& scheme,
                         const std::wstring& name, const std::wstring& program) {
    const std::wstring base = classes_key + L"\\" + scheme;
    // Steps stop at the first failure, keeping what was already written. Under classes_key\scheme:
    // default "URL:" plus name, an empty "URL Protocol" value marking a link scheme, DefaultIcon
    // naming the program's first icon, and the open command.
    return ensure_string(root, base, L"", L"URL:" + name) && ensure_string(root, base, L"URL Protocol", L"") &&
           ensure_string(root, base + L"\\DefaultIcon", L"", L"\"" + program + L"\",0") &&
           ensure_string(root, base + L"\\shell\\open\\command", L"", url_open_command(program));
}

}  // namespace win

void register_link_schemes(const LinkSchemeHandler& handler) {
    const std::wstring program = path_from_utf8(handler.program).wstring();
    // Each scheme is registered on its own and results are not checked, so one failing scheme does
    // not stop the rest.
    for (const auto& scheme : handler.schemes)
        win::register_url_scheme(HKEY_CURRENT_USER, win::kUserClassesKey, kf::win::widen(scheme),
                                 kf::win::widen(handler.name), program);
}

bool desktop_reads_icon_files() { return false; }

}  // namespace kf::platform
