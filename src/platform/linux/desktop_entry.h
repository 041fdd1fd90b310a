#pragma once
#include <string>

namespace kf::platform {

// Quotes one argument of a desktop entry's Exec line, so a path with spaces or quotes survives.
std::string quote_exec_argument(const std::string& s);

}  // namespace kf::platform
