/*
 * Reads and writes the registry values behind the start-up apps list and the start-at-login
 * switch. Every access opens a Key, whose destructor closes the handle on each return path.
 * read_value fetches raw bytes, and value_text turns them into text for listing and comparing. A
 * Run value pairs with a StartupApproved value of the same name, whose first byte can switch it
 * off. RunKeyAutostart keeps a value name, a program path and a root, and rebuilds its command
 * from them on each call.
 */
#include "platform/windows/registry.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/utf8.h"
#include "common/windows/win32.h"

namespace kf::platform::win {

namespace {
using kf::win::narrow;
using kf::win::widen;

// Owns one registry handle: out() lends its address to an open or create call, and the destructor
// closes the handle only if that call filled it in. Copying is deleted so no two Keys close the
// same handle.
class Key {
public:
    Key() = default;
    ~Key() {
        if (h_) ::RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// UTF-16 to UTF-8 with U+FFFD for each unpaired surrogate.
std::string utf16_lossy(const wchar_t* s, std::size_t n) {
    std::wstring clean;
    clean.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t c = s[i];
        // Example: units 0xD83D then 0xDE00 stay together as one pair, while a lone 0xDC00, or a
        // 0xD83D at the very end, each become U+FFFD before conversion.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            clean.push_back(c);
            clean.push_back(s[++i]);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            clean.push_back(0xFFFD);
        } else {
            clean.push_back(c);
        }
    }
    return narrow(clean);
}

// True only when every high surrogate is followed by a low one and no low surrogate stands alone;
// an empty string passes.
bool valid_utf16(const std::wstring& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const wchar_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool read_value(HKEY key, const std::wstring& name, DWORD& type, std::string& data) {
    DWORD size = 0;
    // The first query only asks for the size; a missing value or any error returns false with data
    // untouched.
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    // If the value grows between calls, the query fails with ERROR_MORE_DATA and reports the new
    // size in got, so the buffer is resized and the read retried, at most four times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        data.assign(size, '\0');
        DWORD got = size;
        const LONG rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                           &got);
        if (rc == ERROR_SUCCESS) {
            data.resize(got);
            return true;
        }
        if (rc != ERROR_MORE_DATA) return false;
        size = got;  // it grew meanwhile
    }
    return false;
}

// File times count 100-nanosecond ticks, so seconds are multiplied by 10,000,000 and a fixed
// offset shifts the start of the count; 0 seconds gives 116444736000000000.
std::int64_t unix_to_filetime(std::int64_t secs) { return secs * 10000000LL + 116444736000000000LL; }
}  // namespace

std::string value_text(DWORD type, const std::string& data) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // Two bytes per UTF-16 unit, an odd trailing byte dropped. Example: REG_MULTI_SZ
        // "a\0b\0\0" first loses its trailing NULs, then reads "a\nb", so only inner separators
        // become line breaks.
        std::wstring w(data.size() / 2, L'\0');
        std::memcpy(w.data(), data.data(), w.size() * 2);
        while (!w.empty() && w.back() == L'\0') w.pop_back();
        if (type == REG_MULTI_SZ) std::replace(w.begin(), w.end(), L'\0', L'\n');
        return utf16_lossy(w.data(), w.size());
    }
    // Only a REG_DWORD of exactly 4 bytes is shown as a number; a 3-byte one holding 1, 2, 3 falls
    // through and reads "[1, 2, 3]".
    if (type == REG_DWORD && data.size() == 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, data.data(), 4);
        return std::to_string(v);
    }
    if (type == REG_QWORD && data.size() == 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, data.data(), 8);
        return std::to_string(v);
    }
    // Any other type, and a number of the wrong length, as its bytes.
    std::string out = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(data[i]));
    }
    return out + "]";
}

bool startup_approved_enabled(HKEY root, const wchar_t* key_path, const std::wstring& value_name) {
    Key key;
    // Any failure to open or read counts as on, the same as an entry that has no StartupApproved
    // value at all.
    if (::RegOpenKeyExW(root, key_path, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return true;
    DWORD type = 0;
    std::string data;
    // Types numbered 12 or more are treated as unknown and also count as on.
    if (!read_value(key.get(), value_name, type, data) || type >= 12 || data.empty()) return true;
    // Only the lowest bit of the first byte decides: 2, which startup_approved_value writes for
    // on, is even, and 3, written for off, is odd.
    return (static_cast<unsigned char>(data[0]) % 2) == 0;
}

std::vector<RunEntry> list_run_entries() {
    std::vector<RunEntry> items;
    // The current user's values come before the machine's; a root whose Run key cannot be opened
    // is skipped.
    const std::pair<HKEY, const char*> roots[] = {{HKEY_CURRENT_USER, "user"}, {HKEY_LOCAL_MACHINE, "all users"}};
    for (const auto& [root, scope] : roots) {
        Key key;
        if (::RegOpenKeyExW(root, kRunKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) continue;
        for (DWORD index = 0;; ++index) {
            // Declared inside the loop so name_len is reset to the full buffer for each index,
            // since RegEnumValueW overwrites it with the name's length.
            wchar_t name[16384];
            DWORD name_len = 16384;
            DWORD type = 0;
            const LONG rc = ::RegEnumValueW(key.get(), index, name, &name_len, nullptr, &type, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) continue;
            const std::wstring wname(name, name_len);
            std::string data;
            // Names that are not valid UTF-16 are skipped, unlike Startup folder file names below,
            // which get U+FFFD; read_value refreshes type, and types numbered 12 or more are
            // dropped.
            if (!valid_utf16(wname) || !read_value(key.get(), wname, type, data) || type >= 12) continue;
            // Each entry's StartupApproved value is looked up under the same root, and the command
            // text is cut by utf8_prefix to 160.
            items.push_back({narrow(wname), scope, "registry", startup_approved_enabled(root, kApprovedRunKey, wname),
                             utf8_prefix(value_text(type, data), 160)});
        }
    }
    const std::wstring appdata = widen(kf::win::env(L"APPDATA"));
    if (!appdata.empty()) {
        std::error_code ec;
        const auto folder = std::filesystem::path(appdata) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" /
                            L"Startup";
        // The error_code form never throws: a missing folder, or an error partway through, ends
        // the loop with the entries gathered so far.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::wstring file = it->path().filename().wstring();
            std::wstring lower = file;
            for (auto& c : lower)
                if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
            // The ASCII-only lowering above lets "Desktop.INI" in any case be skipped here.
            if (lower == L"desktop.ini") continue;
            items.push_back({utf16_lossy(file.data(), file.size()), "user", "folder",
                             startup_approved_enabled(HKEY_CURRENT_USER, kApprovedFolderKey, file), ""});
        }
    }
    return items;
}

std::string startup_approved_value(bool enable, std::int64_t unix_secs) {
    std::string v(12, '\0');
    // Byte 0 holds the state, bytes 1 to 3 stay zero, bytes 4 to 11 hold the file time lowest byte
    // first. Example: off with unix_secs 0 stores 116444736000000000, its low byte at index 4.
    v[0] = enable ? 2 : 3;
    const std::uint64_t ft = enable ? 0 : static_cast<std::uint64_t>(unix_to_filetime(unix_secs));
    for (int i = 0; i < 8; ++i) v[4 + i] = static_cast<char>((ft >> (8 * i)) & 0xFF);
    return v;
}

std::optional<std::string> write_startup_approved(const std::string& kind, const std::string& name, bool enable,
                                                  std::int64_t unix_secs, HKEY root) {
    Key key;
    // Any kind other than "folder" writes to the Run list's key, which is created if absent.
    const wchar_t* path = kind == "folder" ? kApprovedFolderKey : kApprovedRunKey;
    LONG rc = ::RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(),
                                nullptr);
    if (rc != ERROR_SUCCESS) return kf::win::error_text(static_cast<DWORD>(rc));
    const std::string value = startup_approved_value(enable, unix_secs);
    rc = ::RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()),
                          static_cast<DWORD>(value.size()));
    if (rc != ERROR_SUCCESS) return kf::win::error_text(static_cast<DWORD>(rc));
    return std::nullopt;
}

RunKeyAutostart::RunKeyAutostart(std::wstring value_name, std::wstring exe_path, HKEY root)
    : name_(std::move(value_name)), exe_(std::move(exe_path)), root_(root) {}

// Example: exe_ C:\Apps\k.exe gives "C:\Apps\k.exe" --hidden with the quotes, the exact text
// state() and point_at() compare against.
std::wstring RunKeyAutostart::command() const { return L"\"" + exe_ + L"\" --hidden"; }

bool RunKeyAutostart::enable() {
    Key key;
    if (::RegCreateKeyExW(root_, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.out(),
                          nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring cmd = command();
    // The size counts the terminating NUL along with the characters.
    if (::RegSetValueExW(key.get(), name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                         static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        return false;
    // Switched off in Task Manager, the value alone would never start the program again: the
    // person asked for it now, so the switch goes back on too.
    if (startup_approved_enabled(root_, kApprovedRunKey, name_)) return true;
    // write_startup_approved gives no text on success, so success is its empty result.
    return !write_startup_approved("registry", kf::win::narrow(name_), true, 0, root_);
}

bool RunKeyAutostart::disable() {
    Key key;
    const LONG rc = ::RegOpenKeyExW(root_, kRunKey, 0, KEY_SET_VALUE, key.out());
    // A missing Run key or value already means off, so both count as success; the StartupApproved
    // value is not touched.
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;
    const LONG del = ::RegDeleteValueW(key.get(), name_.c_str());
    return del == ERROR_SUCCESS || del == ERROR_FILE_NOT_FOUND;
}

std::optional<bool> RunKeyAutostart::state() {
    Key key;
    const LONG rc = ::RegOpenKeyExW(root_, kRunKey, 0, KEY_READ, key.out());
    // Missing key or value means off; only other open failures leave the state unknown, which
    // is_enabled() reports as off.
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0;
    std::string data;
    if (!read_value(key.get(), name_, type, data)) return false;
    // On only when the value starts this program (an old path or another program's entry of
    // the same name does not count) and the person has not switched it off in Task Manager.
    return (type == REG_SZ || type == REG_EXPAND_SZ) && value_text(type, data) == kf::win::narrow(command()) &&
           startup_approved_enabled(root_, kApprovedRunKey, name_);
}

bool RunKeyAutostart::is_enabled() { return state().value_or(false); }

void RunKeyAutostart::point_at(const std::string& program) {
    // exe_ changes even when the registry is left alone, so later enable() and state() calls use
    // the new program.
    const std::wstring old = command();
    exe_ = kf::win::widen(program);
    if (command() == old) return;
    // Only a value this switch wrote (it names the old program) is rewritten, so another
    // program's entry of the same name stays as it is; Task Manager's switch is left alone.
    Key key;
    if (::RegOpenKeyExW(root_, kRunKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) return;
    DWORD type = 0;
    std::string data;
    if (!read_value(key.get(), name_, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ) ||
        value_text(type, data) != kf::win::narrow(old))
        return;
    const std::wstring cmd = command();
    ::RegSetValueExW(key.get(), name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                     static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
}

}  // namespace kf::platform::win

namespace kf::platform {

const char* autostart_label() { return "Start with Windows"; }

std::shared_ptr<Autostart> make_autostart(const std::string&, const std::string& product_name,
                                          const std::string& program) {
    // The product name becomes the Run value's name, and the root defaults to the current user.
    return std::make_shared<win::RunKeyAutostart>(kf::win::widen(product_name), kf::win::widen(program));
}

}  // namespace kf::platform
