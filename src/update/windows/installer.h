#pragma once
// Updating on Windows: a release's package is its installer. It is downloaded and checked
// against the release key exactly as on every system, then started in the passive install
// mode with the request to start the program again, and this program ends so that the
// installer can replace it.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/http.h"
#include "common/result.h"
#include "common/windows/win32.h"
#include "update/release.h"
#include "update/version.h"

namespace kf::update {

// What the installer is started with after its own path: the passive install mode (it shows
// its progress and asks nothing) and the request to start the program again when it is done.
std::vector<std::wstring> installer_arguments();

// Where an installer lands: "kelpford-<version>-<this process>-setup.exe" in `downloads`, and
// whether a file is named so.
std::filesystem::path installer_download(const std::filesystem::path& downloads, const std::string& version);
bool is_installer_download(const std::filesystem::path& file);

// A downloaded installer held open with nobody else allowed to write, rename or delete it:
// its bytes are hashed through this handle, and it stays held while it is started, so the
// program started is the one that was checked.
class HeldInstaller {
public:
    explicit HeldInstaller(const std::filesystem::path& path);
    bool ok() const { return file_.valid() && !blake2b512_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    const std::string& blake2b512() const { return blake2b512_; }

private:
    std::filesystem::path path_;
    win::Handle file_;
    std::string blake2b512_;
};

// Starts the installer with `installer_arguments()`; on success this process ends with exit
// code 0 and the call never returns.
Failure start_installer_and_exit(const HeldInstaller& installer);

struct UpdaterSettings {
    std::string endpoint;             // the release manifest
    std::string pubkey;               // the key that signs releases (base64 of its .pub file)
    std::filesystem::path downloads;  // where installers land
    DownloadLimits limits;
};

enum class UpdateOutcome { UpToDate, CheckFailed, Failed };
struct UpdateReport {
    UpdateOutcome outcome = UpdateOutcome::Failed;
    std::string version;  // the release found, when one was
    std::string why;      // for the log, when it failed
};

// One update: asks the feed for a release newer than `running`, downloads and checks its
// installer and starts it (see above). Returns only when there was nothing to install or a
// step failed; nothing downloaded is left behind then.
UpdateReport update_and_exit(const HttpClient& client, const UpdaterSettings& settings, const SemVer& running);

}  // namespace kf::update
