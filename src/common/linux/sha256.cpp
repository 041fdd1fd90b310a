// SHA-256 from OpenSSL (Windows takes it from the system, windows/sha256.cpp).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/crypto.h"

namespace kf {

// Allocates an OpenSSL digest context and starts SHA-256 in it; it throws when either step fails,
// so every constructed Sha256 holds a started context, which the destructor frees.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t len) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len); }

// EVP_DigestFinal_ex ends this context's digest; for SHA-256 `len` comes back as 32, giving 64
// lowercase hex characters.
std::string Sha256::final_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    return hex_lower(std::string_view(reinterpret_cast<char*>(md), len));
}

// Returns the 32 raw digest bytes, not hex.
std::string sha256_bytes(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// On failure `error`, when given, gets the system's sentence for the errno of the open or read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, std::string* error) {
    auto fail = [error](int err) -> std::optional<std::string> {
        if (error) *error = std::generic_category().message(err);
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    Sha256 h;
    // A 1 MiB buffer on the heap rather than the stack, read in a loop until end of file.
    std::string buf(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may change it.
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        h.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return h.final_hex();
}

}  // namespace kf
