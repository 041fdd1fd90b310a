#pragma once
// The start-at-login switch of this system: on Linux an XDG autostart entry named by the
// application identifier, on Windows a value of the current user's Run key named by the
// product. Both start `program` with `--hidden`.
#include <memory>
#include <string>

#include "platform/services.h"

namespace kf::platform {

// The switch's label in the tray, in the system's words.
const char* autostart_label();

std::shared_ptr<Autostart> make_autostart(const std::string& app_id, const std::string& product_name,
                                          const std::string& program);

}  // namespace kf::platform
