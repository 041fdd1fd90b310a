#pragma once
// Who the program is: its version (from the build's one version number) and its
// application id, which names its folders, its desktop entry and its single-instance lock.
// Every part that reports either reads it here so a release changes one line.
#include <string_view>

#include "build_config.h"

namespace kf {

inline constexpr std::string_view kAppVersion = KF_VERSION;
inline constexpr std::string_view kAppId = "com.kelpford.desktop";

}  // namespace kf
