#pragma once
// ASCII-only text helpers for protocol words, command output and small system files. They
// never consult the user's locale, so a Turkish or Latin-1 locale cannot change what counts
// as upper case or as white space. Bytes outside ASCII pass through untouched.
#include <string>
#include <string_view>
#include <vector>

namespace kf {

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(char c);

char lower_ascii(char c);
std::string lower_ascii(std::string_view s);
// Equal when A-Z and a-z are taken as the same letters.
bool iequals_ascii(std::string_view a, std::string_view b);

// `s` without ASCII white space at either end. The view points into `s`.
std::string_view trim_ascii_view(std::string_view s);
std::string trim_ascii(std::string_view s);

// The lines of `text`, split at '\n', each without a final '\r'. A final line break ends the
// last line rather than starting an empty one, so "a\n" is one line and "" none. The views
// point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kf
