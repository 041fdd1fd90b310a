#pragma once
// Data protection for the current user: a libsodium secret box under a per-user random
// 32-byte key. The key lives in the Secret Service (GNOME Keyring, KWallet) when one runs
// on the session bus, else in a 0600 key file in the roaming app folder. A blob is the
// 24-byte random nonce followed by the box (MAC + cipher text).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data_protection.h"

namespace kf::platform {

inline constexpr const char* kDataProtectionKeyFile = "data-protection.key";

class SodiumDataProtection final : public DataProtection {
public:
    struct Options {
        // Also off when the environment has KF_NO_SECRET_SERVICE=1.
        bool use_secret_service = true;
        // Folder of the key file; the roaming app folder when not given.
        std::optional<std::filesystem::path> key_dir;
    };
    enum class KeySource { None, SecretService, KeyFile };

    SodiumDataProtection();
    explicit SodiumDataProtection(Options opts);
    ~SodiumDataProtection() override;
    SodiumDataProtection(const SodiumDataProtection&) = delete;
    SodiumDataProtection& operator=(const SodiumDataProtection&) = delete;

    std::optional<std::string> protect(const std::string& plain) override;
    std::optional<std::string> unprotect(const std::string& blob) override;

    // Where the key in use came from (None until one was loaded or made).
    KeySource key_source() const;

private:
    // Loads the key; when `create` and none exists anywhere, makes one. Caller holds mu_.
    bool ensure_key(bool create);
    bool secret_service_enabled() const;
    std::optional<std::filesystem::path> key_file_path() const;

    Options opts_;
    mutable std::mutex mu_;
    unsigned char* key_ = nullptr;  // 32 bytes in guarded memory, once loaded
    KeySource source_ = KeySource::None;
};

}  // namespace kf::platform
