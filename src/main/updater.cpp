/*
 * Finds, checks, fetches and installs signed releases into a versions folder whose "current" link
 * names the installed version. read_manifest turns a release description into a CheckResult, and
 * download_package streams the package to disk while hashing it with BLAKE2b-512. verify_release
 * checks that hash against a minisign signature whose signed comment must name the version.
 * install_package unpacks a PackageFile, which is opened and hashed once, into a hidden staging
 * folder, rehashing every byte it reads so that only the checked file is installed; it then moves
 * the folder into place before switch_current repoints "current". installed_launcher,
 * handover_target, clean_update_folders and UpdateLock decide what to run, what to prune and who
 * may update.
 */
#include "main/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>
#include <cstring>

#include "common/crypto.h"
#include "common/json.h"
#include "common/known_folders.h"
#include "common/text.h"

namespace kf::shell::update {

namespace fs = std::filesystem;

namespace {
// The download callback stops the transfer once the running total passes this cap (1024 << 20
// bytes, 1 GiB).
constexpr std::uint64_t kMaxPackageBytes = 1024ull << 20;  // a release is far smaller

// Stores the reason only if the caller asked for one, and returns false so that a failing check
// can be written as `return set_why(...)`.
bool set_why(std::string* why, const std::string& w) {
    if (why) *why = w;
    return false;
}
}  // namespace

// Builds the manifest's platform key from the kernel's machine name, for example "linux-x86_64".
// "arm64" is folded into "aarch64" so both spellings find one entry, and x86_64 is assumed if
// uname fails.
std::string platform_key() {
    struct utsname u {};
    std::string arch = "x86_64";
    if (::uname(&u) == 0) arch = u.machine;
    if (arch == "arm64") arch = "aarch64";
    return "linux-" + arch;
}

// Any malformed field returns `r` as it was default-built, with no release. Example: running
// 1.2.0, installed 1.3.0, manifest "v1.3.0": the version is not newer than the installed one, so
// the result is UpToDate and a release already installed but not yet running is not fetched again.
CheckResult read_manifest(std::string_view body, const SemVer& current, const std::string& platform,
                          const std::optional<SemVer>& installed) {
    CheckResult r;
    auto j = parse_json(body);
    if (!j || !j->is_object()) return r;
    auto v = j->find("version");
    if (v == j->end() || !v->is_string()) return r;
    std::string version = v->get<std::string>();
    std::string_view vs = version;
    // The stripped text, not the manifest's spelling, is what goes into Release and is later
    // expected in the signed comment.
    if (!vs.empty() && vs[0] == 'v') vs.remove_prefix(1);
    auto sem = parse_semver(vs);
    if (!sem) return r;
    if (compare_semver(*sem, current) <= 0 || (installed && compare_semver(*sem, *installed) <= 0)) {
        r.outcome = CheckOutcome::UpToDate;
        return r;
    }
    auto platforms = j->find("platforms");
    if (platforms == j->end() || !platforms->is_object()) return r;
    auto entry = platforms->find(platform);
    // A release without a package for this computer is, for this computer, no update.
    if (entry == platforms->end()) {
        r.outcome = CheckOutcome::UpToDate;
        return r;
    }
    if (!entry->is_object()) return r;
    auto url = entry->find("url");
    auto sig = entry->find("signature");
    if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string()) return r;
    // The manifest carries the whole minisign signature file base64-encoded; the decoded text is
    // parsed later by verify_release.
    auto sig_text = base64_decode(sig->get<std::string>());
    if (!sig_text) return r;
    r.outcome = CheckOutcome::Update;
    r.release = Release{std::string(vs), *sem, url->get<std::string>(), *sig_text};
    return r;
}

// Exactly four lines must remain once trailing blank lines are dropped: the untrusted comment,
// base64 of algorithm, key id and signature (2 + 8 + 64 = 74 bytes), the trusted comment, and
// base64 of the 64-byte global signature.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text, std::string* why) {
    auto fail = [&](const char* w) -> std::optional<MinisignSignature> {
        set_why(why, w);
        return std::nullopt;
    };
    auto lines = split_lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4) return fail("the signature does not have four lines");
    if (lines[0].rfind("untrusted comment:", 0) != 0) return fail("the first line is not an untrusted comment");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].rfind(kTrusted, 0) != 0) return fail("the third line is not a trusted comment");
    auto sig = base64_decode(lines[1]);
    if (!sig || sig->size() != 74) return fail("the signature line is malformed");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the global signature is malformed");
    MinisignSignature s;
    s.algorithm = sig->substr(0, 2);
    s.key_id = sig->substr(2, 8);
    s.signature = sig->substr(10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    s.global_signature = *global;
    return s;
}

// Keyless libsodium generic hash (BLAKE2b) with a 64-byte output, kept in an opaque buffer whose
// size is checked at compile time. sodium_init returns 1 when it has already run, so only a
// negative result is a failure.
Blake2b512::Blake2b512() {
    static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2b512::update(const void* data, size_t len) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                              static_cast<const unsigned char*>(data), len);
}

// Finishes the state into 64 raw bytes, so each object hashes exactly one stream.
std::string Blake2b512::final_bytes() {
    std::string out(64, '\0');
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_),
                             reinterpret_cast<unsigned char*>(out.data()), 64);
    return out;
}

// The "ED" form signs the file's 64-byte BLAKE2b hash, not the file itself, so the caller passes
// the hash from download_package or PackageFile. The global signature covers the signature bytes
// plus the trusted comment, which binds the comment, and with it the version it names, to this
// package.
bool verify_release(const std::string& pubkey_text, const std::string& signature_text,
                    const std::string& file_blake2b512, const std::string& expected_version, std::string* why) {
    auto key = parse_update_pubkey(pubkey_text, why);
    if (!key) return false;
    auto sig = parse_minisign_signature(signature_text, why);
    if (!sig) return false;
    // Only the hashed form: it is what current minisign writes, and it lets a package be
    // checked while it streams to disk.
    if (sig->algorithm != "ED") return set_why(why, "unsupported signature algorithm");
    // Key ids are compared in constant time, like the hashes elsewhere in this file.
    if (!constant_time_equal(sig->key_id, key->key_id)) return set_why(why, "signed with another key");
    if (file_blake2b512.size() != 64) return set_why(why, "bad file hash");
    auto pk = reinterpret_cast<const unsigned char*>(key->public_key.data());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->signature.data()),
                                    reinterpret_cast<const unsigned char*>(file_blake2b512.data()), 64, pk) != 0)
        return set_why(why, "the package's signature does not verify");
    std::string global_msg = sig->signature + sig->trusted_comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->global_signature.data()),
                                    reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                    pk) != 0)
        return set_why(why, "the trusted comment's signature does not verify");
    // The release names its version in the signed comment: "version:1.3.0".
    bool named = false;
    // Splits the comment on spaces and tabs, and one token must equal the expected text exactly:
    // for expected "1.3.0", "version:1.3.0" matches but "version:1.3.0-rc" and "version:1.3" do
    // not.
    std::string_view c = sig->trusted_comment;
    while (!c.empty()) {
        auto sp = c.find_first_of(" \t");
        auto token = c.substr(0, sp);
        if (token == "version:" + expected_version) named = true;
        if (sp == std::string_view::npos) break;
        c.remove_prefix(sp + 1);
    }
    if (!named) return set_why(why, "the signed comment does not name version " + expected_version);
    return true;
}

// O_EXCL makes an existing file at `dest`, or a link there, fail the call instead of being written
// through. On success the result is the 64-byte hash of every byte written, ready for
// verify_release.
std::optional<std::string> download_package(const HttpClient& client, const std::string& url, const fs::path& dest,
                                            std::string* why, const DownloadLimits& limits) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_why(why, "cannot create " + dest.string());
        return std::nullopt;
    }
    Blake2b512 hash;
    std::uint64_t total = 0;
    bool write_failed = false;
    HttpRequest req;
    req.url = url;
    req.timeout = limits.total;
    req.follow_redirects = true;
    req.accept_encoding = false;
    req.low_speed_bytes = limits.low_speed_bytes_per_second;
    req.low_speed_time = limits.low_speed_time;
    auto res = client.download(req, [&](const char* data, size_t n) {
        total += n;
        // Returning false from the callback aborts the download, before the chunk is hashed or
        // written.
        if (total > kMaxPackageBytes) return false;
        hash.update(data, n);
        // write may take only part of the chunk or be interrupted, so the loop retries until all n
        // bytes are on disk.
        while (n > 0) {
            ssize_t w = ::write(fd, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                write_failed = true;
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    });
    // fsync makes the bytes durable before the caller verifies and installs them. A non-2xx status
    // counts as failure even though its body was streamed to the file.
    bool ok = res.transport_ok() && res.status >= 200 && res.status < 300 && !write_failed && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(dest.c_str());
        if (write_failed)
            set_why(why, "cannot write the package");
        else if (res.error == HttpError::Timeout)
            set_why(why, "the download was too slow");
        else
            set_why(why, "the download failed");
        return std::nullopt;
    }
    return hash.final_bytes();
}

// Opens without following a link, refuses anything but a regular file, and hashes the whole
// content. `blake2b512_` is set only if every read succeeded. The descriptor stays open so that
// install_package reads the very file that was hashed, even if the path is replaced meanwhile.
PackageFile::PackageFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    Blake2b512 hash;
    std::vector<char> buf(1 << 16);
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), at);
        // pread reads at an explicit offset and leaves the descriptor's position alone, so
        // HashingReader can later read the same descriptor again from offset 0.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        hash.update(buf.data(), static_cast<size_t>(n));
        at += n;
    }
    blake2b512_ = hash.final_bytes();
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
// Feeds the archive reader from the held package, hashing every byte it hands over.
struct HashingReader {
    // Borrowed from the PackageFile, which outlives the reader and closes it.
    int fd = -1;
    off_t at = 0;
    bool failed = false;
    Blake2b512 hash;
    std::vector<char> buf = std::vector<char>(1 << 16);

    // Reads the next chunk at `at`, hashes it and advances. It returns 0 at the end, and -1 with
    // `failed` set on an error, retrying when interrupted.
    ssize_t next() {
        for (;;) {
            ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                return -1;
            }
            hash.update(buf.data(), static_cast<size_t>(n));
            at += n;
            return n;
        }
    }
    // The libarchive read callback hands out the reader's own buffer, which the next call
    // overwrites.
    static la_ssize_t read(struct archive*, void* self, const void** out) {
        auto* r = static_cast<HashingReader*>(self);
        *out = r->buf.data();
        return r->next();
    }
};
}  // namespace

// Opens and hashes the package at this moment, so the later rehash compares against this file's
// content as it was opened.
std::optional<fs::path> install_package(const fs::path& package, const fs::path& root, const std::string& version,
                                        std::string* why, const UnpackLimits& limits) {
    PackageFile file(package);
    if (!file.ok()) {
        set_why(why, "cannot open the package");
        return std::nullopt;
    }
    return install_package(file, root, version, why, limits);
}

// The version is checked first; then the package is unpacked into staging with every entry vetted
// and its bytes rehashed, permissions are tightened, bin/kelpford is required, and the folder is
// swapped into root/version before "current" is switched. The result is the launcher path through
// "current".
std::optional<fs::path> install_package(const PackageFile& package, const fs::path& root, const std::string& version,
                                        std::string* why, const UnpackLimits& limits) {
    auto fail = [&](const std::string& w) -> std::optional<fs::path> {
        set_why(why, w);
        return std::nullopt;
    };
    auto sem = parse_semver(version);
    // The version must parse, hold no '/' and not begin with '.', so root/version is a direct
    // child that clean_update_folders never mistakes for a hidden leftover.
    if (!sem || version.find('/') != std::string::npos || version[0] == '.') return fail("bad version");
    if (!ensure_private_dir(root)) return fail("cannot create " + root.string());
    const fs::path launcher = root / "current" / "bin" / "kelpford";
    if (auto name = installed_version_name(root)) {
        auto installed = parse_semver(*name);
        if (*name == version) {
            // Already installed: touch nothing, so the running program's files never vanish.
            struct stat st {};
            if (::stat(launcher.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return launcher;
        } else if (installed && compare_semver(*sem, *installed) <= 0) {
            return fail("version " + *name + " is installed, which is not older than " + version);
        }
    }
    fs::path target = root / version;
    // For example ".1.3.0.unpacking-4242": the pid keeps two processes apart, and the leading dot
    // lets clean_update_folders remove a copy left by a crash.
    fs::path staging = root / ("." + version + ".unpacking-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0700) != 0) return fail("cannot create " + staging.string());

    struct archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    struct archive* out = archive_write_disk_new();
    // No "..", no writing through links: the package stays in its folder. Entry names are
    // checked below for being relative, since they are placed under the staging folder.
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::string error;
    std::uint64_t entries = 0;
    std::uint64_t unpacked = 0;  // bytes written so far
    const std::string too_big = "The package would unpack to more than " + std::to_string(limits.max_bytes) +
                                " bytes, so it was not installed.";
    HashingReader reader;
    reader.fd = package.fd();
    if (!package.ok() ||
        archive_read_open(in, &reader, nullptr, &HashingReader::read, nullptr) != ARCHIVE_OK) {
        error = "cannot open the package";
    } else {
        struct archive_entry* e = nullptr;
        for (;;) {
            int r = archive_read_next_header(in, &e);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) {
                error = "the package is damaged";
                break;
            }
            // Counted before anything of the entry is written.
            if (++entries > limits.max_entries) {
                error = "The package holds more than " + std::to_string(limits.max_entries) +
                        " entries, so it was not installed.";
                break;
            }
            auto type = archive_entry_filetype(e);
            // Only files, folders and symbolic links pass; any hard link is refused.
            if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || archive_entry_hardlink(e)) {
                error = "the package holds an unexpected entry";
                break;
            }
            // The size the entry announces is checked before anything of it is written.
            if (type == AE_IFREG && archive_entry_size_is_set(e) &&
                (archive_entry_size(e) < 0 ||
                 static_cast<std::uint64_t>(archive_entry_size(e)) > limits.max_bytes - unpacked)) {
                error = too_big;
                break;
            }
            if (type == AE_IFLNK) {
                const char* to = archive_entry_symlink(e);
                std::string_view t = to ? to : "";
                // An absolute target or a ".." anywhere in it, even inside a name such as "a..b",
                // is refused, so links only point downward.
                if (t.empty() || t[0] == '/' || t.find("..") != std::string_view::npos) {
                    error = "the package holds a link out of its folder";
                    break;
                }
            }
            std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
            bool dotdot = false;
            for (const auto& part : fs::path(name))
                if (part == "..") dotdot = true;
            if (name.empty() || name[0] == '/' || dotdot) {
                error = "the package holds a path out of its folder";
                break;
            }
            // Each name becomes an absolute path under staging, and the checks above keep it
            // there.
            archive_entry_set_pathname(e, (staging / name).c_str());
            // No set-id or sticky bits, nothing writable by others; and always readable and
            // writable (folders also enterable) by the person, or an old version could not
            // be removed later.
            archive_entry_set_perm(e, (archive_entry_perm(e) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
            if (archive_write_header(out, e) != ARCHIVE_OK) {
                error = std::string("cannot unpack: ") + archive_error_string(out);
                break;
            }
            const void* buf;
            size_t size;
            la_int64_t offset;
            // A normal entry ends with ARCHIVE_EOF; any other result, including the forced
            // ARCHIVE_FATAL, is reported just below.
            while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
                // Whatever the header said, the bytes themselves count too.
                if (size > limits.max_bytes - unpacked) {
                    error = too_big;
                    r = ARCHIVE_FATAL;
                    break;
                }
                unpacked += size;
                if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
                    r = ARCHIVE_FATAL;
                    break;
                }
            }
            if (!error.empty()) break;
            if (r != ARCHIVE_EOF) {
                error = "cannot unpack the package";
                break;
            }
            archive_write_finish_entry(out);
        }
    }
    if (error.empty()) {
        // What follows the archive's end counts too: the whole file must be the checked one.
        while (reader.next() > 0) {
        }
        if (reader.failed || !constant_time_equal(reader.hash.final_bytes(), package.blake2b512()))
            error = "the package changed after it was checked";
    }
    archive_read_free(in);
    archive_write_free(out);
    if (error.empty()) {
        // Folders the package only implies are made under the umask, which may let the
        // user's group write: nothing in a version is writable by anyone else.
        for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::chmod(it->path().c_str(), st.st_mode & 07755) != 0)
                error = "cannot unpack the package";
        }
        if (ec) error = "cannot unpack the package";
    }
    if (error.empty()) {
        struct stat st {};
        fs::path exe = staging / "bin" / "kelpford";
        struct stat bin {};
        // lstat is used so that bin must be a real folder and the program a regular file the owner
        // may execute; a link in either place does not count.
        if (::lstat((staging / "bin").c_str(), &bin) != 0 || !S_ISDIR(bin.st_mode) || ::lstat(exe.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
            error = "the package has no program";
    }
    if (error.empty()) {
        // An earlier copy of this version (kept, or a try that never became `current`) is
        // moved aside first; it is not the installed one, so nothing running uses it.
        fs::path aside = root / ("." + version + ".old-" + std::to_string(::getpid()));
        // If no earlier copy exists, the first rename fails and nothing happens. If the old copy
        // could not be moved aside, the second rename onto the existing folder generally fails
        // too.
        if (::rename(target.c_str(), aside.c_str()) == 0) fs::remove_all(aside, ec);
        if (::rename(staging.c_str(), target.c_str()) != 0) error = "cannot move the new version into place";
    }
    if (!error.empty()) {
        fs::remove_all(staging, ec);
        return fail(error);
    }
    // "current" moves only once the version folder is complete. On failure the new folder stays,
    // but the old version is still installed.
    if (!switch_current(root, version)) return fail("cannot switch to the new version");
    return launcher;
}

// Reads the link's own text, at most 255 bytes. A missing link, a path, a hidden name or text that
// is not a version all give nullopt: "1.3.0" passes, ".1.3.0.unpacking-7" does not.
std::optional<std::string> installed_version_name(const fs::path& root) {
    char buf[256];
    ssize_t n = ::readlink((root / "current").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string name(buf, static_cast<size_t>(n));
    // Only a plain version folder beside the link counts.
    if (name.find('/') != std::string::npos || name[0] == '.' || !parse_semver(name)) return std::nullopt;
    return name;
}

std::optional<SemVer> installed_version(const fs::path& root) {
    auto name = installed_version_name(root);
    if (!name) return std::nullopt;
    return parse_semver(*name);
}

// An empty version removes the link, and an already-missing link counts as success. Otherwise a
// bare, relative version name is linked under a temporary name and renamed over "current", so
// readers see the old link or the new one, never none.
bool switch_current(const fs::path& root, const std::string& version) {
    fs::path link = root / "current";
    if (version.empty()) return ::unlink(link.c_str()) == 0 || errno == ENOENT;
    fs::path link_tmp = root / (".current-" + std::to_string(::getpid()));
    ::unlink(link_tmp.c_str());
    if (::symlink(version.c_str(), link_tmp.c_str()) != 0 || ::rename(link_tmp.c_str(), link.c_str()) != 0) {
        ::unlink(link_tmp.c_str());
        return false;
    }
    return true;
}

namespace {
// Yours alone: owned by this user and writable by nobody else (a link's own mode means nothing).
bool private_entry(const fs::path& p, bool link_allowed) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    if (S_ISLNK(st.st_mode)) return link_allowed;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The installed program, started without a further check, must be one only this user could
// have put there: the data folder is this user's, and every step from the versions folder
// (made private by the updater) down to the program is private. The data folder's mode is
// not judged: other tools may have made it under a umask that lets the user's own group in.
bool runnable_installed_program(const fs::path& root, const std::string& version) {
    const fs::path program = root / version / "bin" / "kelpford";
    struct stat data {};
    // Only the data folder's owner is checked, as the comment above explains.
    if (::stat(root.parent_path().c_str(), &data) != 0 || data.st_uid != ::geteuid()) return false;
    for (const fs::path& p : {root, root / "current", root / version, root / version / "bin", program})
        if (!private_entry(p, p.filename() == "current")) return false;
    struct stat st {};
    return ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}
}  // namespace

// Gives the installed program when it is at least as new as the running one, equal included.
// handover_target instead requires it to be strictly newer and not this program.
std::optional<fs::path> installed_launcher(const fs::path& root, const SemVer& running) {
    auto name = installed_version_name(root);
    auto installed = name ? parse_semver(*name) : std::nullopt;
    if (!installed || compare_semver(*installed, running) < 0) return std::nullopt;
    if (!runnable_installed_program(root, *name)) return std::nullopt;
    return root / "current" / "bin" / "kelpford";
}

std::optional<fs::path> handover_target(const fs::path& root, const SemVer& running, const fs::path& self) {
    auto name = installed_version_name(root);
    auto installed = name ? parse_semver(*name) : std::nullopt;
    if (!installed || compare_semver(*installed, running) <= 0) return std::nullopt;
    if (!runnable_installed_program(root, *name)) return std::nullopt;
    fs::path launcher = root / "current" / "bin" / "kelpford";
    std::error_code ec1, ec2;
    auto a = fs::canonical(launcher, ec1);
    auto b = fs::canonical(self, ec2);
    // If the launcher cannot be resolved, there is no handover. If `self` cannot be resolved, the
    // comparison is skipped and the handover stands. Equal paths mean this program already is the
    // installed one.
    if (ec1 || (!ec2 && a == b)) return std::nullopt;
    return launcher;
}

// Example: installed 1.3.0, running from 1.1.0, folders 1.1.0, 1.2.0, 1.3.0 and 1.4.0. It keeps
// 1.3.0, 1.2.0 (the newest older one) and 1.1.0, and removes 1.4.0. Hidden leftovers always go,
// but versions stay when nothing is installed.
void clean_update_folders(const fs::path& downloads, const fs::path& root,
                          const std::optional<fs::path>& running_dir) {
    std::error_code ec;
    // Downloads are only ever in flight while the update lock is held: what is left is partial.
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
    auto installed_name = installed_version_name(root);
    auto installed = installed_name ? parse_semver(*installed_name) : std::nullopt;
    std::string running_name;
    if (running_dir) {
        std::error_code c1, c2;
        auto r = fs::weakly_canonical(*running_dir, c1);
        auto base = fs::weakly_canonical(root, c2);
        // The running folder counts only when, once resolved, it is a direct child of the versions
        // folder.
        if (!c1 && !c2 && r.parent_path() == base) running_name = r.filename().string();
    }
    // The newest version older than the installed one is kept, to go back to by hand.
    std::optional<std::pair<SemVer, std::string>> before;
    std::vector<std::pair<SemVer, std::string>> versions;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name == "current") continue;
        if (!name.empty() && name[0] == '.') {
            leftovers.push_back(it->path());  // half-unpacked folders, temporary links
            continue;
        }
        auto v = parse_semver(name);
        std::error_code lec;
        if (!v || it->is_symlink(lec) || !it->is_directory(lec)) continue;  // not ours: left alone
        versions.emplace_back(*v, name);
        if (installed && compare_semver(*v, *installed) < 0 && (!before || compare_semver(*v, before->first) > 0))
            before = std::make_pair(*v, name);
    }
    for (auto& p : leftovers) {
        std::error_code rm;
        fs::remove_all(p, rm);
    }
    if (!installed_name) return;  // without an installed version there is nothing to measure against
    for (auto& [v, name] : versions) {
        if (name == *installed_name || name == running_name || (before && name == before->second)) continue;
        std::error_code rm;
        fs::remove_all(root / name, rm);
    }
}

// Opens or creates the lock file without following a link and takes an exclusive flock without
// waiting. If another process holds it, `fd_` becomes -1 and nothing is held. Closing the
// descriptor in the destructor releases the lock.
UpdateLock::UpdateLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UpdateLock::~UpdateLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kf::shell::update
