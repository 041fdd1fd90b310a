#pragma once
// Installing a checked release package beside the running program, and the versions folder
// it lives in: which version is installed, who may hand over to it, tidying, one update at
// a time. On Windows the installer replaces the program where it is: the queries the program
// makes at every start and check (installed_version, version_failed, installed_launcher,
// handover_target) answer that nothing is installed beside it (update/windows/in_place.cpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "update/version.h"

namespace kf::update {

// What one package may unpack to; a signed package is still refused beyond these.
struct UnpackLimits {
    std::uint64_t max_bytes = 1ull << 30;  // 1 GiB
    std::uint64_t max_entries = 20'000;
};

// A downloaded package held open: its bytes are hashed through this handle, and unpacked
// through the same handle, so a file put in its place under its name is never the one used.
class PackageFile {
public:
    explicit PackageFile(const std::filesystem::path& path);  // read-only, never through a link
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    bool ok() const { return fd_ >= 0 && !blake2b512_.empty(); }
    int fd() const { return fd_; }
    const std::string& blake2b512() const { return blake2b512_; }

private:
    int fd_ = -1;
    std::string blake2b512_;
};

// Unpacks a .tar.gz release under `root/<version>` and points `root/current` at it.
// Returns the new program's path (`root/current/bin/kelpford`). A version lower than the
// installed one is refused; the installed version itself is left exactly as it is. The
// bytes unpacked must be the ones hashed when `package` was opened (and checked), or
// nothing is installed. With `make_current` false, `current` stays where it is (it is
// switched once the new program has come up) and the path is `root/<version>/bin/kelpford`.
Result<std::filesystem::path> install_package(const PackageFile& package, const std::filesystem::path& root,
                                              const std::string& version, const UnpackLimits& limits = {},
                                              bool make_current = true);
Result<std::filesystem::path> install_package(const std::filesystem::path& package, const std::filesystem::path& root,
                                              const std::string& version, const UnpackLimits& limits = {});

// The folder name `root/current` points at, when it is a version.
std::optional<std::string> installed_version_name(const std::filesystem::path& root);
std::optional<SemVer> installed_version(const std::filesystem::path& root);

// Points `root/current` at `version` in one step (a new link renamed over the old); an
// empty `version` removes `current`.
bool switch_current(const std::filesystem::path& root, const std::string& version);

// The stable path of the installed program: `root/current/bin/kelpford`, when a version is
// installed there that is not older than `running`. Both this and the hand-over below only
// name a program that belongs to this user alone (in a folder of this user's, every step
// from `root` down writable by this user only).
std::optional<std::filesystem::path> installed_launcher(const std::filesystem::path& root, const SemVer& running);

// Where an older program should hand over to at start: the installed program, when it is
// newer than `running` and is not `self` itself.
std::optional<std::filesystem::path> handover_target(const std::filesystem::path& root, const SemVer& running,
                                                     const std::filesystem::path& self);

// Tidies the update folders: partial downloads in `downloads`, half-unpacked folders and
// temporary links in `root`, and every version except the installed one, the one running
// (`running_dir`, when it lies in `root`), the newest one older than the installed and, while
// the installed one has not come up at a start of its own, the newest one that has (see
// `record_good_version`). Failed versions go also when none is installed.
// Call only while holding the update lock.
void clean_update_folders(const std::filesystem::path& downloads, const std::filesystem::path& root,
                          const std::optional<std::filesystem::path>& running_dir);

// Versions whose program did not come up when an update handed over to it: such a version
// is never started or fetched again (kept as `root/failed-versions`, one name a line).
bool version_failed(const std::filesystem::path& root, const std::string& version);
void record_failed_version(const std::filesystem::path& root, const std::string& version);

// Versions that came up at a start of their own, not only at the hand-over of the update that
// installed them (kept as `root/good-versions`, one name a line). A hand-over runs the new
// version inside the session of the program it replaces; only a later start (the next login,
// the menu) runs it as every day will, so only that tells it is good to go back to.
bool version_good(const std::filesystem::path& root, const std::string& version);
void record_good_version(const std::filesystem::path& root, const std::string& version);

// The version to go back to when `version` fails: the newest one older than it that is in
// `root` and did not fail. Each such version was the installed one once, and only a version
// that came up becomes that.
std::optional<std::string> version_before(const std::filesystem::path& root, const std::string& version);

// Versions newer than the installed one, neither installed nor failed: left by an update whose
// hand-over never finished (the updating program was stopped meanwhile), so they never came
// up. Meaningful only while holding the update lock.
std::vector<std::string> unfinished_versions(const std::filesystem::path& root);

// A package checked against the release key and kept for a quieter moment: its path for
// `version` in `downloads`; the tidying keeps it while that version is still to come.
std::filesystem::path kept_package_path(const std::filesystem::path& downloads, const std::string& version);

// One update at a time across every program using the same data folder: an exclusive
// lock on `path` (created as needed), held while the object lives.
class UpdateLock {
public:
    explicit UpdateLock(const std::filesystem::path& path);
    ~UpdateLock();
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace kf::update
