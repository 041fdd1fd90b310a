/*
 * Wraps the Windows data-protection calls for the current user: protect and unprotect both go
 * through one helper, which picks the call by direction, copies the output into a string, then
 * zeroes and frees the system's buffer.
 */
#include "platform/windows/data_protection.h"

#include <windows.h>
#include <dpapi.h>

namespace kf::platform {

namespace {
enum class Direction { Protect, Unprotect };

// The one place that calls the data-protection API.
std::optional<std::string> dpapi_transform(const std::string& bytes, Direction direction) {
    // The API's blob type holds a non-const pointer, hence the cast.
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    DATA_BLOB out{};
    const BOOL ok = direction == Direction::Protect
                        ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                        : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                               &out);
    // Failure, or no output buffer, yields nothing rather than an empty string.
    if (!ok || !out.pbData) return std::nullopt;
    // Copy first, then wipe: plaintext from unprotect must not linger in freed memory.
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return result;
}
}  // namespace

std::optional<std::string> DpapiDataProtection::protect(const std::string& plain) {
    return dpapi_transform(plain, Direction::Protect);
}

std::optional<std::string> DpapiDataProtection::unprotect(const std::string& blob) {
    if (blob.empty()) return std::nullopt;  // nothing was ever protected into no bytes
    return dpapi_transform(blob, Direction::Unprotect);
}

std::shared_ptr<DataProtection> make_data_protection() { return std::make_shared<DpapiDataProtection>(); }

}  // namespace kf::platform
