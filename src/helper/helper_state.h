#pragma once
// The Remote Helper's one shared state: what this computer knows about its connection to
// the service, the work in progress and this run's activity. Created once by the shell and
// alive until the process ends; every helper task and command works on the same object.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/action.h"
#include "build_config.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/json.h"
#include "common/known_folders.h"

namespace kf::helper {

using Folder = kf::actions::Folder;
using FolderIdentity = kf::actions::FolderIdentity;

// What the person at the computer allows; field order is the order in the file.
struct Consents {
    bool fix = false;
    bool tasks = false;
    bool screen = false;
    bool auto_ = false;  // "auto" in the file and on the wire
    bool owner_approvals = false;
    bool operator==(const Consents&) const = default;
};

// The device record kept in remote-helper.json. Field order is the order in the file.
struct Saved {
    std::uint64_t device_id = 0;
    std::string name;
    std::string workspace;
    std::string token;   // protected form: base64 of the protected blob
    std::string secret;  // protected form, as `token`
    bool paused = false;
    Consents consents;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> executed;  // oldest first, at most kMaxExecuted
    std::optional<std::string> owner_hint;
    bool banner_dismissed = false;
    bool operator==(const Saved&) const = default;
};

inline constexpr size_t kMaxExecuted = 1000;
inline constexpr size_t kMaxActivity = 100;

// A record copy with its credentials in plain text, made for one request or one check-in
// and dropped afterwards. Never stored in Helper, never written anywhere.
struct DeviceCredentials {
    Saved record;
    std::string token;
    std::string secret;
};

struct ActivityEntry {
    std::uint64_t at = 0;  // seconds since 1970
    std::string what;
    std::string status;  // "done", "failed" or "refused"
    std::string note;
    std::optional<std::string> how_to;
    bool operator==(const ActivityEntry&) const = default;
};

struct Helper {
    // `site_base_url`: the service's address without a trailing slash (KF_SITE in the
    // program; the fake service in tests). `data_dir`: the folder of remote-helper.json
    // and the activity log; nothing means it could not be resolved, so nothing is read
    // or written.
    Helper(HttpClient client, std::string site_base_url, std::optional<std::filesystem::path> data_dir)
        : client(std::move(client)), site_base_url(std::move(site_base_url)), data_dir(std::move(data_dir)) {}
    // The program's defaults: the compiled-in site and the roaming application folder.
    explicit Helper(HttpClient client) : Helper(std::move(client), KF_SITE, roaming_app_dir()) {}

    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    const HttpClient client;
    const std::string site_base_url;
    const std::optional<std::filesystem::path> data_dir;

    // Guards exactly the eight fields from `log` to `enrolling`; every read and every write
    // of them holds it. The members above are fixed at construction and need no lock; the
    // ones below carry their own synchronisation (atomics, the wake signal, `save_mu`).
    // Held only to copy a value out or write one in: never across a request, a file
    // operation, a notification, an emit or an action, and never while taking `save_mu`
    // the other way round (a record save takes `save_mu` first, then `mu` for its copy).
    mutable std::mutex mu;
    std::deque<ActivityEntry> log;  // newest last, at most kMaxActivity
    std::optional<Saved> device;    // none: this computer is not connected
    std::optional<std::string> working;
    std::optional<std::string> error;
    std::optional<std::string> pending_code;
    json server = nullptr;  // the last check-in reply with status 200, as received
    // The text `server` was read from, so that a check-in answered with the same text is
    // known unchanged without reading it again; none when `server` came from no kept text.
    std::shared_ptr<const std::string> server_text;
    bool enrolling = false;  // an enrolment is under way (only one at a time)

    // The live pause switch; each access one atomic load or store.
    std::atomic<bool> paused{false};
    // Ends the check-in loop's current wait early; holds at most one pending wake.
    WakeSignal wake;

    // Orders record saves: held from taking the copy until the file has been replaced, so
    // an older copy can never land after a newer one.
    std::mutex save_mu;
    // True from a job's acceptance until its report is done (updates wait for it).
    std::atomic<bool> job_active{false};
};

}  // namespace kf::helper
