#pragma once
// The program's texts are UTF-8 std::string / string_view; Qt wants QString.
#include <string_view>

#include <QString>

namespace kf::shell {

inline QString qt_text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace kf::shell
