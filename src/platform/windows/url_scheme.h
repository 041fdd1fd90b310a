#pragma once
// A link scheme of the current user's: the scheme's key under Software\Classes names the
// program that opens its links.
#include <windows.h>

#include <string>

namespace kf::platform::win {

inline constexpr const wchar_t* kUserClassesKey = L"Software\\Classes";

// What opens a link: the program in quotes, then the link as its one argument.
std::wstring url_open_command(const std::wstring& program);

// Makes `program` the handler of `scheme` under `root`\`classes_key`: the key's default value
// "URL:<name>", an empty "URL Protocol" value, the icon taken from the program, and
// shell\open\command. Values already as they would be are not written again. True when every
// value is in place.
bool register_url_scheme(HKEY root, const std::wstring& classes_key, const std::wstring& scheme,
                         const std::wstring& name, const std::wstring& program);

}  // namespace kf::platform::win
