#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/known_folders.h"
#include "update/signature.h"
#include "update/sentences.h"

namespace kf::update {

namespace fs = std::filesystem;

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
    int fd = -1;
    off_t at = 0;
    bool failed = false;
    Blake2b512 hash;
    std::vector<char> buf = std::vector<char>(1 << 16);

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
    static la_ssize_t read(struct archive*, void* self, const void** out) {
        auto* r = static_cast<HashingReader*>(self);
        *out = r->buf.data();
        return r->next();
    }
};
}  // namespace

Result<fs::path> install_package(const fs::path& package, const fs::path& root, const std::string& version,
                                 const UnpackLimits& limits) {
    PackageFile file(package);
    if (!file.ok()) return fail(kCannotOpenPackage);
    return install_package(file, root, version, limits);
}

namespace {
using ReadArchive = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using WriteArchive = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// Whether one entry may be unpacked at all, before anything of it is written: only files,
// folders and links that stay inside the package, within the size still allowed.
Result<void> check_entry(struct archive_entry* e, const UnpackLimits& limits, std::uint64_t unpacked) {
    auto type = archive_entry_filetype(e);
    if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || archive_entry_hardlink(e))
        return fail(kUnexpectedEntry);
    // The size the entry announces is checked before anything of it is written.
    if (type == AE_IFREG && archive_entry_size_is_set(e) &&
        (archive_entry_size(e) < 0 || static_cast<std::uint64_t>(archive_entry_size(e)) > limits.max_bytes - unpacked))
        return fail(package_too_large(limits.max_bytes));
    if (type == AE_IFLNK) {
        const char* to = archive_entry_symlink(e);
        std::string_view t = to ? to : "";
        if (t.empty() || t[0] == '/' || t.find("..") != std::string_view::npos) return fail(kLinkOutOfFolder);
    }
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    bool dotdot = false;
    for (const auto& part : fs::path(name))
        if (part == "..") dotdot = true;
    if (name.empty() || name[0] == '/' || dotdot) return fail(kPathOutOfFolder);
    return {};
}

// Copies one entry's bytes; whatever its header said, the bytes themselves count too.
Result<void> copy_entry_data(struct archive* in, struct archive* out, const UnpackLimits& limits,
                             std::uint64_t& unpacked) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (size > limits.max_bytes - unpacked) return fail(package_too_large(limits.max_bytes));
        unpacked += size;
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
            r = ARCHIVE_FATAL;
            break;
        }
    }
    if (r != ARCHIVE_EOF) return fail(kCannotUnpackPackage);
    return {};
}

// Unpacks every entry of the package under `staging`, then makes sure the whole file read
// was the file that was hashed when it was opened.
Result<void> unpack_into(const PackageFile& package, const fs::path& staging, const UnpackLimits& limits) {
    ReadArchive in(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    WriteArchive out(archive_write_disk_new(), archive_write_free);
    // No "..", no writing through links: the package stays in its folder. Entry names are
    // checked for being relative, since they are placed under the staging folder.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
    HashingReader reader;
    reader.fd = package.fd();
    if (!package.ok() || archive_read_open(in.get(), &reader, nullptr, &HashingReader::read, nullptr) != ARCHIVE_OK)
        return fail(kCannotOpenPackage);
    std::uint64_t entries = 0;
    std::uint64_t unpacked = 0;  // bytes written so far
    struct archive_entry* e = nullptr;
    for (;;) {
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(kPackageDamaged);
        if (++entries > limits.max_entries) return fail(package_too_many_entries(limits.max_entries));
        if (auto allowed = check_entry(e, limits, unpacked); !allowed) return allowed;
        const std::string name = archive_entry_pathname(e);
        archive_entry_set_pathname(e, (staging / name).c_str());
        // No set-id or sticky bits, nothing writable by others; and always readable and
        // writable (folders also enterable) by the person, or an old version could not
        // be removed later.
        const bool folder = archive_entry_filetype(e) == AE_IFDIR;
        archive_entry_set_perm(e, (archive_entry_perm(e) & 0755) | (folder ? 0700 : 0600));
        if (archive_write_header(out.get(), e) != ARCHIVE_OK)
            return fail(cannot_unpack(archive_error_string(out.get())));
        if (auto copied = copy_entry_data(in.get(), out.get(), limits, unpacked); !copied) return copied;
        archive_write_finish_entry(out.get());
    }
    // What follows the archive's end counts too: the whole file must be the checked one.
    while (reader.next() > 0) {
    }
    if (reader.failed || !constant_time_equal(reader.hash.final_bytes(), package.blake2b512()))
        return fail(kPackageChangedAfterChecked);
    return {};
}

// Folders the package only implies are made under the umask, which may let the user's group
// write: nothing in a version is writable by anyone else.
Result<void> take_write_access_from_others(const fs::path& staging) {
    std::error_code ec;
    bool failed = false;
    for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::chmod(it->path().c_str(), st.st_mode & 07755) != 0) failed = true;
    }
    if (failed || ec) return fail(kCannotUnpackPackage);
    return {};
}

Result<void> holds_program(const fs::path& staging) {
    struct stat st {};
    fs::path exe = staging / "bin" / "kelpford";
    struct stat bin {};
    if (::lstat((staging / "bin").c_str(), &bin) != 0 || !S_ISDIR(bin.st_mode) || ::lstat(exe.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail(kPackageHasNoProgram);
    return {};
}

// An earlier copy of this version (kept, or a try that never became `current`) is moved
// aside first; it is not the installed one, so nothing running uses it.
Result<void> move_into_place(const fs::path& root, const std::string& version, const fs::path& staging) {
    std::error_code ec;
    const fs::path target = root / version;
    const fs::path aside = root / ("." + version + ".old-" + std::to_string(::getpid()));
    if (::rename(target.c_str(), aside.c_str()) == 0) fs::remove_all(aside, ec);
    if (::rename(staging.c_str(), target.c_str()) != 0) return fail(kCannotMoveIntoPlace);
    return {};
}
}  // namespace

Result<fs::path> install_package(const PackageFile& package, const fs::path& root, const std::string& version,
                                 const UnpackLimits& limits, bool make_current) {
    auto sem = parse_semver(version);
    if (!sem || version.find('/') != std::string::npos || version[0] == '.') return fail(kBadVersion);
    if (!ensure_private_dir(root)) return fail(cannot_create(root.string()));
    const fs::path launcher = root / "current" / "bin" / "kelpford";
    if (auto name = installed_version_name(root)) {
        auto installed = parse_semver(*name);
        if (*name == version) {
            // Already installed: touch nothing, so the running program's files never vanish.
            struct stat st {};
            if (::stat(launcher.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return launcher;
        } else if (installed && compare_semver(*sem, *installed) <= 0) {
            return fail(installed_is_not_older(*name, version));
        }
    }
    const fs::path staging = root / ("." + version + ".unpacking-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0700) != 0) return fail(cannot_create(staging.string()));
    Result<void> placed = unpack_into(package, staging, limits);
    if (placed) placed = take_write_access_from_others(staging);
    if (placed) placed = holds_program(staging);
    if (placed) placed = move_into_place(root, version, staging);
    if (!placed) {
        fs::remove_all(staging, ec);
        return placed.failure();
    }
    if (!make_current) return root / version / "bin" / "kelpford";
    if (!switch_current(root, version)) return fail(kCannotSwitchVersion);
    return launcher;
}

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
    if (::stat(root.parent_path().c_str(), &data) != 0 || data.st_uid != ::geteuid()) return false;
    for (const fs::path& p : {root, root / "current", root / version, root / version / "bin", program})
        if (!private_entry(p, p.filename() == "current")) return false;
    struct stat st {};
    return ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<fs::path> installed_launcher(const fs::path& root, const SemVer& running) {
    auto name = installed_version_name(root);
    auto installed = name ? parse_semver(*name) : std::nullopt;
    if (!installed || compare_semver(*installed, running) < 0 || version_failed(root, *name)) return std::nullopt;
    if (!runnable_installed_program(root, *name)) return std::nullopt;
    return root / "current" / "bin" / "kelpford";
}

std::optional<fs::path> handover_target(const fs::path& root, const SemVer& running, const fs::path& self) {
    auto name = installed_version_name(root);
    auto installed = name ? parse_semver(*name) : std::nullopt;
    if (!installed || compare_semver(*installed, running) <= 0 || version_failed(root, *name)) return std::nullopt;
    if (!runnable_installed_program(root, *name)) return std::nullopt;
    fs::path launcher = root / "current" / "bin" / "kelpford";
    std::error_code ec1, ec2;
    auto a = fs::canonical(launcher, ec1);
    auto b = fs::canonical(self, ec2);
    if (ec1 || (!ec2 && a == b)) return std::nullopt;
    return launcher;
}

namespace {
constexpr const char* kFailedVersions = "failed-versions";
constexpr const char* kGoodVersions = "good-versions";
constexpr std::string_view kKeptPrefix = "kept-";
constexpr std::string_view kKeptSuffix = ".tar.gz";

// The names in one of the lists of versions kept beside them (one name a line).
std::vector<std::string> listed_versions(const fs::path& root, const char* list) {
    std::vector<std::string> names;
    auto text = read_file(root / list);
    if (!text) return names;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty()) names.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return names;
}

// The version a kept package is for, when `name` is one.
std::optional<std::string> kept_package_version(const std::string& name) {
    if (name.size() <= kKeptPrefix.size() + kKeptSuffix.size() || name.rfind(kKeptPrefix, 0) != 0 ||
        name.compare(name.size() - kKeptSuffix.size(), kKeptSuffix.size(), kKeptSuffix) != 0)
        return std::nullopt;
    std::string version = name.substr(kKeptPrefix.size(), name.size() - kKeptPrefix.size() - kKeptSuffix.size());
    if (!parse_semver(version)) return std::nullopt;
    return version;
}

bool listed(const fs::path& root, const char* list, const std::string& version) {
    for (const auto& name : listed_versions(root, list))
        if (name == version) return true;
    return false;
}

void add_to_list(const fs::path& root, const char* list, const std::string& version) {
    const auto names = listed_versions(root, list);
    std::string text;
    for (const auto& name : names) {
        if (name == version) return;
        text += name + "\n";
    }
    text += version + "\n";
    (void)atomic_write_file(root / list, text);  // best effort: at worst it is learnt once more
}
}  // namespace

bool version_failed(const fs::path& root, const std::string& version) { return listed(root, kFailedVersions, version); }

void record_failed_version(const fs::path& root, const std::string& version) {
    add_to_list(root, kFailedVersions, version);
}

bool version_good(const fs::path& root, const std::string& version) { return listed(root, kGoodVersions, version); }

void record_good_version(const fs::path& root, const std::string& version) {
    add_to_list(root, kGoodVersions, version);
}

namespace {
// The version folders in `root`: plain folders named as a version.
std::vector<std::pair<SemVer, std::string>> version_folders(const fs::path& root) {
    std::vector<std::pair<SemVer, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto v = parse_semver(name);
        std::error_code lec;
        if (!v || name[0] == '.' || it->is_symlink(lec) || !it->is_directory(lec)) continue;
        found.emplace_back(*v, std::move(name));
    }
    return found;
}
}  // namespace

std::optional<std::string> version_before(const fs::path& root, const std::string& version) {
    auto limit = parse_semver(version);
    if (!limit) return std::nullopt;
    std::optional<std::pair<SemVer, std::string>> best;
    for (auto& [v, name] : version_folders(root)) {
        if (compare_semver(v, *limit) >= 0 || version_failed(root, name)) continue;
        if (!best || compare_semver(v, best->first) > 0) best = std::make_pair(v, name);
    }
    if (!best) return std::nullopt;
    return best->second;
}

std::vector<std::string> unfinished_versions(const fs::path& root) {
    std::vector<std::string> found;
    auto installed = installed_version(root);
    for (const auto& [v, name] : version_folders(root)) {
        if (installed && compare_semver(v, *installed) <= 0) continue;
        if (!version_failed(root, name)) found.push_back(name);
    }
    return found;
}

fs::path kept_package_path(const fs::path& downloads, const std::string& version) {
    return downloads / (std::string(kKeptPrefix) + version + std::string(kKeptSuffix));
}

void clean_update_folders(const fs::path& downloads, const fs::path& root, const std::optional<fs::path>& running_dir) {
    std::error_code ec;
    auto installed_name = installed_version_name(root);
    auto installed = installed_name ? parse_semver(*installed_name) : std::nullopt;
    // Downloads are only ever in flight while the update lock is held: what is left is
    // partial, but for a checked package kept for a version still to come.
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
        auto kept = kept_package_version(it->path().filename().string());
        std::error_code lec;
        if (kept && it->is_regular_file(lec) && !it->is_symlink(lec) && !version_failed(root, *kept) &&
            (!installed || compare_semver(*parse_semver(*kept), *installed) > 0))
            continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
    std::string running_name;
    if (running_dir) {
        std::error_code c1, c2;
        auto r = fs::weakly_canonical(*running_dir, c1);
        auto base = fs::weakly_canonical(root, c2);
        if (!c1 && !c2 && r.parent_path() == base) running_name = r.filename().string();
    }
    std::vector<fs::path> leftovers;  // half-unpacked folders, temporary links
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (auto name = it->path().filename().string(); !name.empty() && name[0] == '.')
            leftovers.push_back(it->path());
    for (auto& p : leftovers) {
        std::error_code rm;
        fs::remove_all(p, rm);
    }
    const auto versions = version_folders(root);
    // Kept to go back to: the newest version older than the installed one (by hand, or when the
    // installed one fails at a start), and while the installed one has not come up at a start of
    // its own, the newest that has, so that going back never ends at versions only ever seen at
    // their hand-over.
    std::optional<std::pair<SemVer, std::string>> before, good_before;
    const bool installed_good = installed_name && version_good(root, *installed_name);
    for (const auto& [v, name] : versions) {
        if (!installed || compare_semver(v, *installed) >= 0 || version_failed(root, name)) continue;
        if (!before || compare_semver(v, before->first) > 0) before = std::make_pair(v, name);
        if (!installed_good && version_good(root, name) && (!good_before || compare_semver(v, good_before->first) > 0))
            good_before = std::make_pair(v, name);
    }
    for (const auto& [v, name] : versions) {
        if (name == running_name) continue;
        // Without an installed version there is nothing to measure the rest against.
        if (!installed_name && !version_failed(root, name)) continue;
        if (installed_name && (name == *installed_name || (before && name == before->second) ||
                               (good_before && name == good_before->second)))
            continue;
        std::error_code rm;
        fs::remove_all(root / name, rm);
    }
}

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

}  // namespace kf::update
