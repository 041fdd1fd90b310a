#include "platform/linux/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef KF_HAVE_LIBSECRET
#include <libsecret/secret.h>

#include "common/linux/library_calls.h"
#endif

#include "common/crypto.h"
#include "common/known_folders.h"
#include "common/linux/posix_io.h"

namespace kf::platform {

namespace {

constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacBytes = crypto_secretbox_MACBYTES;
static_assert(kKeyBytes == 32);

// Holds key bytes on the stack and wipes them when it goes.
struct KeyBuf {
    std::array<unsigned char, kKeyBytes> bytes{};
    ~KeyBuf() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool read_all(int fd, unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

enum class FileKey { Loaded, Missing, Unusable };

// A key file counts only when it is a regular file of this user holding exactly the key.
FileKey read_key_file(const std::filesystem::path& path, KeyBuf& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileKey::Missing : FileKey::Unusable;
    struct stat st {};
    FileKey result = FileKey::Unusable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size == static_cast<off_t>(kKeyBytes) && read_all(fd, out.bytes.data(), kKeyBytes)) {
        result = FileKey::Loaded;
    }
    ::close(fd);
    return result;
}

// Writes the key to a fresh private file, then links it into place: the key file appears
// whole or not at all, and an existing one is never replaced.
FileKey create_key_file(const std::filesystem::path& path, KeyBuf& key) {
    const auto dir = path.parent_path();
    if (!ensure_private_dir(dir)) return FileKey::Unusable;
    const auto tmp = dir / ("." + path.filename().string() + "." + hex_lower(random_bytes(8)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return FileKey::Unusable;
    bool ok = write_all(fd, {reinterpret_cast<const char*>(key.bytes.data()), kKeyBytes}).ok() && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return FileKey::Unusable;
    }
    int linked = ::link(tmp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) {
        if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return FileKey::Loaded;
    }
    // Another process made the key first: use theirs.
    if (link_errno == EEXIST) return read_key_file(path, key);
    return FileKey::Unusable;
}

#ifdef KF_HAVE_LIBSECRET
const SecretSchema* key_schema() {
    static const SecretSchema schema = {"com.kelpford.desktop.DataProtection",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}
constexpr const char* kPurpose = "data-protection";

// libsecret's calls. The library is loaded when a key is first looked up, not at start-up: it
// brings GIO and six more libraries, and a start with no record to open needs none of them.
struct SecretCalls {
    decltype(&secret_password_lookup_sync) lookup_sync = nullptr;
    decltype(&secret_password_store_sync) store_sync = nullptr;
    decltype(&secret_password_free) password_free = nullptr;
    decltype(&g_error_free) error_free = nullptr;
};

// Loaded once and kept; nothing when the library is not there (the key then stays in the file).
const SecretCalls* secret_calls() {
    static const SecretCalls* const calls = []() -> const SecretCalls* {
        void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static SecretCalls c;
        if (!find_library_call(lib, "secret_password_lookup_sync", c.lookup_sync) ||
            !find_library_call(lib, "secret_password_store_sync", c.store_sync) ||
            !find_library_call(lib, "secret_password_free", c.password_free) ||
            !find_library_call(lib, "g_error_free", c.error_free))
            return nullptr;
        return &c;
    }();
    return calls;
}

enum class StoreKey { Loaded, Missing, Unavailable, Unusable };

StoreKey lookup_secret_service(KeyBuf& out) {
    const SecretCalls* secret = secret_calls();
    if (!secret) return StoreKey::Unavailable;
    GError* error = nullptr;
    gchar* text = secret->lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) {
        secret->error_free(error);
        if (text) secret->password_free(text);
        return StoreKey::Unavailable;
    }
    if (!text) return StoreKey::Missing;
    StoreKey result = StoreKey::Unusable;
    if (auto raw = base64_decode(text); raw && raw->size() == kKeyBytes) {
        std::memcpy(out.bytes.data(), raw->data(), kKeyBytes);
        sodium_memzero(raw->data(), raw->size());
        result = StoreKey::Loaded;
    }
    secret->password_free(text);
    return result;
}

bool store_secret_service(const KeyBuf& key) {
    const SecretCalls* secret = secret_calls();
    if (!secret) return false;
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeyBytes));
    GError* error = nullptr;
    gboolean ok = secret->store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kelpford data protection key",
                                     text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    sodium_memzero(text.data(), text.size());
    if (error) secret->error_free(error);
    return ok && !error;
}

// Asking D-Bus for a session bus that is not there can start an autolaunch attempt; only
// talk to the Secret Service when a session bus is known to exist.
bool session_bus_present() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
        struct stat st {};
        auto bus = std::filesystem::path(r) / "bus";
        return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return false;
}
#endif

}  // namespace

SodiumDataProtection::SodiumDataProtection() : SodiumDataProtection(Options{}) {}

SodiumDataProtection::SodiumDataProtection(Options opts) : opts_(std::move(opts)) {
    if (sodium_init() < 0) std::abort();
}

SodiumDataProtection::~SodiumDataProtection() {
    if (key_) sodium_free(key_);
}

bool SodiumDataProtection::secret_service_enabled() const {
#ifdef KF_HAVE_LIBSECRET
    if (!opts_.use_secret_service) return false;
    if (const char* v = std::getenv("KF_NO_SECRET_SERVICE"); v && std::string(v) == "1") return false;
    return session_bus_present();
#else
    return false;
#endif
}

std::optional<std::filesystem::path> SodiumDataProtection::key_file_path() const {
    if (opts_.key_dir) return *opts_.key_dir / kDataProtectionKeyFile;
    if (auto dir = roaming_app_dir()) return *dir / kDataProtectionKeyFile;
    return std::nullopt;
}

bool SodiumDataProtection::ensure_key(bool create) {
    if (key_) return true;
    KeyBuf key;
    KeySource source = KeySource::None;
    const auto path = key_file_path();

    // A key file that exists is the key of this user, wherever the Secret Service stands
    // now; one that exists but cannot be used stops everything rather than being replaced.
    FileKey from_file = path ? read_key_file(*path, key) : FileKey::Unusable;
    if (from_file == FileKey::Loaded) source = KeySource::KeyFile;
    if (from_file == FileKey::Unusable && path) return false;

    bool store_available = false;
#ifdef KF_HAVE_LIBSECRET
    if (source == KeySource::None && secret_service_enabled()) {
        switch (lookup_secret_service(key)) {
            case StoreKey::Loaded: source = KeySource::SecretService; break;
            case StoreKey::Missing: store_available = true; break;
            case StoreKey::Unusable: return false;
            case StoreKey::Unavailable: break;
        }
    }
#endif
    if (source == KeySource::None) {
        // Reading never makes a key: a blob that has no key cannot be opened by a new one.
        if (!create) return false;
        randombytes_buf(key.bytes.data(), kKeyBytes);
#ifdef KF_HAVE_LIBSECRET
        if (store_available && store_secret_service(key)) {
            // Read back what the store holds, in case another process stored first.
            KeyBuf stored;
            if (lookup_secret_service(stored) == StoreKey::Loaded) {
                key.bytes = stored.bytes;
                source = KeySource::SecretService;
            }
        }
#endif
        if (source == KeySource::None) {
            if (!path || create_key_file(*path, key) != FileKey::Loaded) return false;
            source = KeySource::KeyFile;
        }
    }
    auto* buf = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
    if (!buf) return false;
    std::memcpy(buf, key.bytes.data(), kKeyBytes);
    key_ = buf;
    source_ = source;
    return true;
}

std::optional<std::string> SodiumDataProtection::protect(const std::string& plain) {
    std::lock_guard lock(mu_);
    if (!ensure_key(true)) return std::nullopt;
    std::string blob(kNonceBytes + kMacBytes + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(out, kNonceBytes);
    if (crypto_secretbox_easy(out + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              out, key_) != 0)
        return std::nullopt;
    return blob;
}

std::optional<std::string> SodiumDataProtection::unprotect(const std::string& blob) {
    if (blob.size() < kNonceBytes + kMacBytes) return std::nullopt;
    std::lock_guard lock(mu_);
    if (!ensure_key(false)) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::string plain(blob.size() - kNonceBytes - kMacBytes, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kNonceBytes,
                                   blob.size() - kNonceBytes, in, key_) != 0)
        return std::nullopt;
    return plain;
}

SodiumDataProtection::KeySource SodiumDataProtection::key_source() const {
    std::lock_guard lock(mu_);
    return source_;
}

std::shared_ptr<DataProtection> make_data_protection() { return std::make_shared<SodiumDataProtection>(); }

}  // namespace kf::platform
