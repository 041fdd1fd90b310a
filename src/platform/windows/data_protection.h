#pragma once
// Data protection for the current Windows user: CryptProtectData / CryptUnprotectData with
// no description, no extra entropy, no prompt and CRYPTPROTECT_UI_FORBIDDEN. The blob is
// the API's own output, stored as it comes (the caller base64-encodes it).
#include "platform/data_protection.h"

namespace kf::platform {

class DpapiDataProtection final : public DataProtection {
public:
    std::optional<std::string> protect(const std::string& plain) override;
    std::optional<std::string> unprotect(const std::string& blob) override;
};

}  // namespace kf::platform
