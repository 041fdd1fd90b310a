#pragma once
// The system's protection of the current user's secrets: on Linux a libsodium secret box under
// a per-user key (platform/linux/data_protection.h), on Windows DPAPI
// (platform/windows/data_protection.h).
#include <memory>

#include "platform/services.h"

namespace kf::platform {

std::shared_ptr<DataProtection> make_data_protection();

}  // namespace kf::platform
