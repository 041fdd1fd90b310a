// SHA-256 from the system's cryptography (BCrypt); there is no OpenSSL on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "common/crypto.h"
#include "common/windows/win32.h"

namespace kf {

namespace {
BCRYPT_ALG_HANDLE sha256_provider() {
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            throw std::runtime_error("SHA-256 unavailable");
        return h;
    }();
    return alg;
}
}  // namespace

Sha256::Sha256() {
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &h, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256 unavailable");
    ctx_ = h;
}

Sha256::~Sha256() {
    if (ctx_) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
}

void Sha256::update(const void* data, size_t len) {
    auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
    while (len > 0) {  // BCryptHashData takes at most a ULONG at a time
        const ULONG n = len > 0x40000000u ? 0x40000000u : static_cast<ULONG>(len);
        ::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_), p, n, 0);
        p += n;
        len -= n;
    }
}

std::string Sha256::final_hex() {
    unsigned char md[32];
    ::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_), md, sizeof md, 0);
    return hex_lower(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string sha256_bytes(std::string_view data) {
    unsigned char md[32];
    if (!BCRYPT_SUCCESS(::BCryptHash(sha256_provider(), nullptr, 0,
                                     reinterpret_cast<UCHAR*>(const_cast<char*>(data.data())),
                                     static_cast<ULONG>(data.size()), md, sizeof md)))
        throw std::runtime_error("SHA-256 unavailable");
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, std::string* error) {
    win::Handle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f.valid()) {
        if (error) *error = win::error_text(::GetLastError());
        return std::nullopt;
    }
    Sha256 h;
    std::string buf(1 << 20, '\0');
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            if (error) *error = win::error_text(::GetLastError());
            return std::nullopt;
        }
        if (n == 0) break;
        h.update(buf.data(), n);
    }
    return h.final_hex();
}

}  // namespace kf
