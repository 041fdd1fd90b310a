#include "platform/windows/command_line.h"

namespace kf::platform::win {

std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
    // argv[0] follows simpler rules (no backslash escapes): a quote cannot appear in a
    // Windows file name, so plain quotes around it are always right.
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args) {
        line.push_back(L' ');
        line += quote_argument(a);
    }
    return line;
}

}  // namespace kf::platform::win
