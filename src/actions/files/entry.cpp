#include "actions/files/entry.h"

#include <cstdio>

namespace kf::actions::files {

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int divisions = 1;
    // The unit is chosen before rounding, so 1,048,575 bytes stays "1024.0 KB".
    while (value >= 1024.0 && divisions < 4) {
        value /= 1024.0;
        ++divisions;
    }
    char buf[64];
    // printf rounds an exact binary tie to the even digit.
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[divisions - 1]);
    return buf;
}

}  // namespace kf::actions::files
