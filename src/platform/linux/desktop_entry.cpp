#include "platform/linux/desktop_entry.h"

namespace kf::platform {

std::string quote_exec_argument(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace kf::platform
