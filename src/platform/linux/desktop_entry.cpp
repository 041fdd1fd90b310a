#include "platform/linux/desktop_entry.h"

namespace kf::platform {

std::string quote_exec_argument(const std::string& s) {
    // Two layers apply to an Exec value: the key file's string escapes (read first) and then
    // the Exec line's own quoting and field codes. A literal backslash therefore needs four,
    // a '%' must be doubled, and a line break must not end the entry's line.
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                out += '\\';
                out += c;
                break;
            case '\\': out += "\\\\\\\\"; break;
            case '%': out += "%%"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace kf::platform
