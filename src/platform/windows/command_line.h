#pragma once
// Windows passes a child one command line, which the child's C runtime splits back into
// arguments. These build it so each argument arrives unchanged (the rules
// CommandLineToArgvW and the Microsoft C runtime follow).
#include <string>
#include <vector>

namespace kf::platform::win {

// One argument, quoted when needed: spaces, tabs, quotes and empty arguments are wrapped in
// quotes; a quote is escaped with a backslash, and backslashes before a quote (or before the
// closing quote) are doubled.
std::wstring quote_argument(const std::wstring& arg);
// The program (argv[0]) and its arguments as one command line.
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace kf::platform::win
