// The Remote Helper's side of the development service: enrolment with a fixed code, the
// device requests, and a small scenario (a few signed jobs, work and a visit waiting for
// the person's OK) so the program can be watched at work without the real service.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/files/path_rules.h"
#include "common/crypto.h"
#include "common/json.h"
#include "helper/jobs.h"
#include "routes.h"

namespace kf::devservice {

namespace {

constexpr const char* kDevCode = "KP-DEVEL-OPMNT";
constexpr const char* kDevWorkspace = "Harbour Bakery (development)";
constexpr const char* kDevOwner = "Sam Harbour";
constexpr int kPollSeconds = 5;
constexpr std::uint64_t kApprovalJobId = 9001;
constexpr std::uint64_t kVisitId = 77;

// Formats a time as UTC text "YYYY-MM-DD HH:MM:SS", which is 19 characters and fits the 32-byte
// buffer; job expiry times and every history and guide timestamp use this form.
std::string utc_text(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r is the POSIX re-entrant form, so the text is always UTC whatever the local time
    // zone is, and concurrent requests do not share a static result.
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string now_text() { return utc_text(std::chrono::system_clock::now()); }

// One value of the signed text: strings as they are, integers in decimal, anything else empty.
std::string signed_field(const json& job, const char* key) {
    auto it = job.find(key);
    if (it == job.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Unsigned is tried before signed so ids above the signed 64-bit range keep their full value;
    // both branches give the same decimal text for ordinary ids such as 5001.
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return "";
}

// The signed text is the tag followed by seven fields, each after a newline, in this fixed order;
// a missing field still adds an empty line, so positions never shift. The HMAC-SHA256 of that text
// with the device secret is returned as lowercase hex. "what", "risk" and "sig" are not covered,
// so changing them leaves the signature valid.
std::string sign_job(const json& job, const std::string& secret) {
    std::string text = kf::helper::job_signature_tag;
    for (const char* key : {"job_id", "device_id", "client_id", "action", "args_json", "nonce", "expires_at"})
        text += "\n" + signed_field(job, key);
    return hex_lower(hmac_sha256(secret, text));
}

// The same key the program computes, so the keys the service echoes are the ones it stored.
std::string folder_key(const std::string& path) { return kf::actions::files::folder_key(path); }

// A job the service will hand out; signed when it is handed out, with a fresh expiry.
struct PlannedJob {
    // Not unique across the queue: the scenario plans 5001 twice to test that a repeated job is
    // refused.
    std::uint64_t job_id = 0;
    std::string action;
    // Human-readable text sent with the job and used in history; it is outside the signed fields.
    std::string what;
    std::string risk = "read";
    std::string args_json = "{}";
    // Chooses how hand_out spoils the job so the computer's checks can be exercised; None produces
    // a correctly signed, current job for this device.
    enum class Twist { None, Forged, Expired, OtherDevice } twist = Twist::None;
};

// Per-computer state created at enrolment; once stored in State::by_token it is only read or
// changed while State::mu is held.
struct Device {
    std::uint64_t id = 0;
    // Bearer token the computer sends on every device request, and the key it is stored under in
    // by_token.
    std::string token;
    // HMAC key for job signatures, given to the computer only in the enrolment reply.
    std::string secret;
    std::string name;
    bool paused = false;
    bool revoked = false;
    // Set by the first valid consent request; until then polls hand out no jobs even if the queue
    // is full.
    bool consents_saved = false;
    json consents = json::object();
    // Handed out front first, one per poll; approved work is pushed to the front so it goes out
    // next.
    std::deque<PlannedJob> jobs;
    // Work waiting for the person's OK, echoed in every poll as waiting_for_you and removed by a
    // decide request.
    json waiting = json::array();
    json sessions = json::array();
    json visits = json::array();
    json guides = json::array();
    json history = json::array();  // newest first
    json folders = json::array();  // as stored: {key, path, label}
    // Makes the folder tasks get queued at most once per device, even if folders or consents
    // change later.
    bool file_tasks_planned = false;
};

// How the service answers the folders request: as a real one (echoing what it stored),
// refusing, or confirming another set of folders than the one sent.
enum class FoldersMode { Echo, Refuse, Mismatch };

// One instance is shared by all route handlers through a shared_ptr; every handler that reads or
// changes it locks mu first.
struct State {
    std::mutex mu;
    // The first enrolled computer gets 1001, and each later enrolment takes the next number.
    std::uint64_t next_device = 1001;
    std::map<std::string, std::shared_ptr<Device>> by_token;
    // Copied from the options; when false no scenario is planned and polls never hand out a job.
    bool scenario = true;
    FoldersMode folders_mode = FoldersMode::Echo;
};

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_message(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"message", message}});
}

// An unparsable body and a valid body that is not an object (an array, a number) both give
// nullopt, so callers answer both with 400.
std::optional<json> object_body(const httplib::Request& req) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object()) return std::nullopt;
    return body;
}

// A missing or non-string member reads as an empty string; for example a request without "action"
// falls through to "Unknown action.".
std::string text_member(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Queue order matters: two valid jobs, then four the computer should refuse, then nothing until
// file tasks or approved work are added. One approval, one visit and one guide are also put in
// place.
void plan_scenario(Device& d) {
    using Twist = PlannedJob::Twist;
    d.jobs.push_back({5001, "system.info", "Look up this computer's details", "read", "{}", Twist::None});
    d.jobs.push_back({5002, "network.adapters", "List the network adapters", "read", "{}", Twist::None});
    // The computer must refuse these: a job it already ran, one signed with another key, one
    // past its expiry and one addressed to another computer.
    d.jobs.push_back({5001, "system.info", "Look up this computer's details (sent twice)", "read", "{}", Twist::None});
    d.jobs.push_back({5003, "printer.list", "List the printers (forged)", "read", "{}", Twist::Forged});
    d.jobs.push_back({5004, "printer.list", "List the printers (expired)", "read", "{}", Twist::Expired});
    d.jobs.push_back(
        {5005, "printer.list", "List the printers (for another computer)", "read", "{}", Twist::OtherDevice});
    // No job exists for this yet; only an approve decision with this id creates one.
    d.waiting.push_back({{"id", kApprovalJobId},
                         {"what", "Clear the network name cache"},
                         {"reason", "Some web sites stopped opening after the router was replaced."}});
    d.sessions.push_back({{"session_id", kVisitId},
                          {"what", "Set up the new label printer"},
                          {"estimate_minutes", 15},
                          {"estimate", "$45 flat fee"},
                          {"mode", nullptr}});
    d.guides.push_back({{"what", "Connect to the shop Wi-Fi"},
                        {"ended_at", now_text()},
                        {"guide",
                         "1. Click the network icon next to the clock.\n2. Choose \"Harbour-Shop\".\n"
                         "3. Type the password from the card behind the till."}});
}

// Once the person has shared a folder and allowed tasks, the team looks inside it.
void plan_file_tasks(Device& d) {
    // Needs at least one stored folder and a tasks consent that is exactly true; the flag is set
    // only after these pass, so a poll that comes too early simply tries again next time.
    if (d.file_tasks_planned || d.folders.empty() || !d.consents.is_object() ||
        d.consents.value("tasks", false) != true)
        return;
    d.file_tasks_planned = true;
    // Only the first stored folder is used, and the arguments name it by key, e.g.
    // {"folder":"<key>","path":""}.
    const json& f = d.folders.front();
    const std::string label = f["label"].get<std::string>();
    const std::string args = json{{"folder", f["key"]}, {"path", ""}}.dump();
    d.jobs.push_back({5101, "files.list", "List what is in " + label, "read", args, PlannedJob::Twist::None});
    d.jobs.push_back(
        {5102, "files.find_duplicates", "Look for duplicate files in " + label, "read", args, PlannedJob::Twist::None});
}

json hand_out(Device& d, const PlannedJob& p) {
    using Twist = PlannedJob::Twist;
    // Jobs are valid for ten minutes from hand-out; the Expired twist instead puts the expiry five
    // minutes in the past.
    auto expires = std::chrono::system_clock::now() + std::chrono::minutes(10);
    if (p.twist == Twist::Expired) expires = std::chrono::system_clock::now() - std::chrono::minutes(5);
    json job{{"job_id", p.job_id},
             {"device_id", p.twist == Twist::OtherDevice ? d.id + 1 : d.id},
             {"client_id", "dev-team"},
             {"action", p.action},
             {"args_json", p.args_json},
             {"nonce", hex_lower(random_bytes(8))},
             {"expires_at", utc_text(expires)},
             {"what", p.what},
             {"risk", p.risk}};
    // The signature is computed before "sig" is added, so it never covers itself; the Forged twist
    // signs with a key the computer does not hold, so the HMAC cannot match.
    job["sig"] = sign_job(job, p.twist == Twist::Forged ? std::string("not-the-signing-secret") : d.secret);
    return job;
}

void add_history(Device& d, const std::string& what, const std::string& who, const std::string& status,
                 const std::string& note, const json& how_to = nullptr) {
    // Inserting at the front keeps the list newest first, which is how the activity reply returns
    // it.
    d.history.insert(d.history.begin(), json{{"what", what},
                                             {"who", who},
                                             {"created_at", now_text()},
                                             {"note", note},
                                             {"how_to", how_to},
                                             {"status", status}});
}

// Handles one device request for an already authenticated, non-revoked device; the caller holds
// st.mu throughout, and each branch sends exactly one response.
void device_action(State& st, Device& d, const json& body, httplib::Response& res) {
    const std::string action = text_member(body, "action");
    if (action == "poll") {
        // Every poll returns the current waiting, session, visit and guide lists, whether or not a
        // job goes with it.
        json reply{{"poll_seconds", kPollSeconds},           {"stop", nullptr},         {"waiting_for_you", d.waiting},
                   {"sessions_waiting_for_you", d.sessions}, {"open_visits", d.visits}, {"guides", d.guides}};
        // Work waits until the person has said what may run, and while they pause.
        if (st.scenario) plan_file_tasks(d);
        // At most one job per poll; it leaves the queue when handed out and is not queued again if
        // it never finishes.
        if (st.scenario && d.consents_saved && !d.paused && !d.jobs.empty()) {
            reply["job"] = hand_out(d, d.jobs.front());
            d.jobs.pop_front();
        }
        return send_json(res, 200, reply);
    }
    if (action == "finish") {
        auto id = body.find("job_id");
        // job_id must be an unsigned JSON number; a string, a negative number or no id gives 400.
        if (id == body.end() || !id->is_number_unsigned()) return send_message(res, 400, "job_id is missing.");
        const std::string summary = text_member(body, "summary");
        const bool ok = body.value("ok", false);
        // A summary starting with this exact prefix is recorded as refused whatever "ok" says;
        // otherwise ok true gives done and anything else failed. For example ok false with
        // "Refused by this computer: expired" becomes refused.
        const bool refused = summary.rfind("Refused by this computer: ", 0) == 0;
        add_history(d, "Job " + std::to_string(id->get<std::uint64_t>()), "Development team",
                    refused ? "refused"
                    : ok    ? "done"
                            : "failed",
                    summary);
        std::printf("job %llu finished: %s\n", static_cast<unsigned long long>(id->get<std::uint64_t>()),
                    summary.c_str());
        std::fflush(stdout);
        return send_json(res, 200, json::object());
    }
    if (action == "pause") {
        auto p = body.find("paused");
        // Only a JSON boolean is accepted; the string "true" gets 400.
        if (p == body.end() || !p->is_boolean()) return send_message(res, 400, "paused must be true or false.");
        d.paused = p->get<bool>();
        return send_json(res, 200, json::object());
    }
    if (action == "revoke") {
        // The device stays in by_token; from now on the route answers each of its requests with
        // 401 and revoked true before reading the body.
        d.revoked = true;
        return send_json(res, 200, json::object());
    }
    if (action == "activity") return send_json(res, 200, json{{"activity", d.history}, {"guides", d.guides}});
    if (action == "consent") {
        auto c = body.find("consents");
        if (c == body.end() || !c->is_object()) return send_message(res, 400, "Your choices were not readable.");
        // All five keys must be present and boolean; the whole object is then stored, so any extra
        // keys are kept too.
        for (const char* key : {"fix", "tasks", "screen", "auto", "owner_approvals"}) {
            auto it = c->find(key);
            if (it == c->end() || !it->is_boolean()) return send_message(res, 400, "Your choices were not readable.");
        }
        d.consents = *c;
        d.consents_saved = true;
        add_history(d, "Changed what helpers may do", "The person at the computer", "done", "");
        return send_json(res, 200, json::object());
    }
    if (action == "folders") {
        auto list = body.find("folders");
        if (list == body.end() || !list->is_array()) return send_message(res, 400, "The folder list was not readable.");
        json echoed = json::array();
        // The whole list is checked before the mode is looked at, so a malformed list gets 400
        // even when folders are refused.
        for (const auto& f : *list) {
            if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("label") ||
                !f["label"].is_string())
                return send_message(res, 400, "The folder list was not readable.");
            const std::string path = f["path"].get<std::string>();
            // Keys are derived from the path as sent, e.g. each entry comes back as {key, path,
            // label}.
            echoed.push_back({{"key", folder_key(path)}, {"path", path}, {"label", f["label"]}});
        }
        if (st.folders_mode == FoldersMode::Refuse)
            return send_message(res, 403, "Shared folders are switched off for this business.");
        if (st.folders_mode == FoldersMode::Mismatch) {
            // Answers as if an older list were stored: the computer must not take this as a yes.
            json other = d.folders;
            other.push_back(
                {{"key", folder_key("/elsewhere/not-sent")}, {"path", "/elsewhere/not-sent"}, {"label", "x"}});
            return send_json(res, 200, json{{"folders", other}});
        }
        // Only echo mode stores the list and records history; refuse and mismatch leave d.folders
        // as it was. An empty list is stored like any other and then gives no file tasks.
        d.folders = echoed;
        add_history(d, "Changed the shared folders", "The person at the computer", "done",
                    std::to_string(echoed.size()) + " shared");
        return send_json(res, 200, json{{"folders", d.folders}});
    }
    if (action == "decide") {
        const std::string decision = text_member(body, "decision");
        if (decision != "approve" && decision != "decline") return send_message(res, 400, "Choose approve or decline.");
        // A missing id reads as 0, so 0 means not given; when both are sent, session_id is used
        // and job_id is ignored.
        const std::uint64_t job_id = body.value("job_id", std::uint64_t{0});
        const std::uint64_t session_id = body.value("session_id", std::uint64_t{0});
        if (session_id != 0) {
            for (auto it = d.sessions.begin(); it != d.sessions.end(); ++it) {
                if ((*it)["session_id"] != session_id) continue;
                if (decision == "approve") {
                    const std::string mode = text_member(body, "mode");
                    // An approval without a valid mode is rejected before the visit is removed, so
                    // the same request can be retried with a mode.
                    if (mode != "fix" && mode != "show")
                        return send_message(res, 400, "Choose Fix it for me or Show me how.");
                    d.visits.push_back({{"what", (*it)["what"]}, {"mode", mode}});
                }
                add_history(d, (*it)["what"].get<std::string>(), "The person at the computer",
                            decision == "approve" ? "done" : "refused", "Visit " + decision + "d");
                // The handler returns right after erase, since the iterator is no longer valid.
                d.sessions.erase(it);
                return send_json(res, 200, json{{"ok", true}});
            }
        } else if (job_id != 0) {
            for (auto it = d.waiting.begin(); it != d.waiting.end(); ++it) {
                if ((*it)["id"] != job_id) continue;
                if (decision == "approve")
                    d.jobs.push_front({job_id, "network.flush_dns", (*it)["what"].get<std::string>(), "change", "{}",
                                       PlannedJob::Twist::None});
                add_history(d, (*it)["what"].get<std::string>(), "The person at the computer",
                            decision == "approve" ? "done" : "refused", "Work " + decision + "d");
                d.waiting.erase(it);
                return send_json(res, 200, json{{"ok", true}});
            }
        }
        // Reached when neither id is given or no waiting item matches, including one removed by an
        // earlier decide.
        return send_message(res, 404, "That request was already answered.");
    }
    send_message(res, 400, "Unknown action.");
}

}  // namespace

// Registers four POST routes that share one State, so enrolments, device requests and the folders
// switch see the same devices and mode.
void add_helper_routes(httplib::Server& server, const DevOptions& opts) {
    auto st = std::make_shared<State>();
    st->scenario = opts.scenario;

    // Checks the code and names the business without creating a device, so the person can confirm
    // it before enrolling.
    server.Post("/api/remote/enroll/preview", [st](const httplib::Request& req, httplib::Response& res) {
        auto body = object_body(req);
        if (!body) return send_message(res, 400, "That code did not work.");
        if (text_member(*body, "code") != kDevCode)
            return send_message(res, 404, "No business uses that code. Check it and try again.");
        send_json(res, 200, json{{"workspace", kDevWorkspace}, {"verified", true}, {"owner_hint", kDevOwner}});
    });

    server.Post("/api/remote/enroll", [st](const httplib::Request& req, httplib::Response& res) {
        auto body = object_body(req);
        if (!body) return send_message(res, 400, "That code did not work.");
        if (text_member(*body, "code") != kDevCode)
            return send_message(res, 404, "No business uses that code. Check it and try again.");
        // The person must have confirmed the business the code belongs to.
        std::string confirmed = text_member(*body, "confirmed_workspace");
        // Spaces, tabs, CR and LF are trimmed from both ends, e.g. " X\n" becomes "X"; text that
        // is only whitespace becomes empty and fails the comparison.
        auto b = confirmed.find_first_not_of(" \t\r\n");
        auto e = confirmed.find_last_not_of(" \t\r\n");
        confirmed = b == std::string::npos ? "" : confirmed.substr(b, e - b + 1);
        if (confirmed != kDevWorkspace)
            return send_message(res, 409, "That code belongs to another business than the one you confirmed.");
        auto d = std::make_shared<Device>();
        // 24 random bytes give a 48-character hex token; the 32-byte secret gives 64 characters.
        d->token = hex_lower(random_bytes(24));
        d->secret = hex_lower(random_bytes(32));
        d->name = text_member(*body, "device_name");
        if (d->name.empty()) d->name = "This computer";
        // Only true counts; the value is echoed in the reply and not stored, so device consents
        // stay empty until a consent request.
        const bool owner_approvals = body->value("owner_approvals", false) == true;
        {
            std::lock_guard lock(st->mu);
            // Id assignment, scenario planning and insertion happen under the lock, so concurrent
            // enrolments get distinct ids.
            d->id = st->next_device++;
            if (st->scenario) plan_scenario(*d);
            add_history(*d, "Connected " + d->name, "The person at the computer", "done", "");
            st->by_token[d->token] = d;
        }
        std::printf("enrolled device %llu (%s)\n", static_cast<unsigned long long>(d->id), d->name.c_str());
        std::fflush(stdout);
        send_json(res, 200,
                  json{{"device_token", d->token},
                       {"signing_secret", d->secret},
                       {"device_id", d->id},
                       {"name", d->name},
                       {"workspace", kDevWorkspace},
                       {"owner_hint", kDevOwner},
                       {"consents", {{"owner_approvals", owner_approvals}}}});
    });

    server.Post("/api/remote/device", [st](const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // The header must start with "Bearer " exactly; the rest is the token, looked up by exact
        // match.
        if (auth.rfind(prefix, 0) != 0) return send_message(res, 401, "Sign-in needed.");
        // The lock is held through device_action, so requests are handled one at a time.
        std::lock_guard lock(st->mu);
        auto it = st->by_token.find(auth.substr(prefix.size()));
        // A device this run of the service never saw is not told it was removed: restarting
        // the development service should not disconnect the computer for good.
        if (it == st->by_token.end()) return send_message(res, 401, "This computer is not known here.");
        Device& d = *it->second;
        // Revocation is checked before the body is parsed, so a revoked device gets this answer
        // even for an unreadable request.
        if (d.revoked) return send_json(res, 401, json{{"revoked", true}});
        auto body = object_body(req);
        if (!body) return send_message(res, 400, "The request was not readable.");
        device_action(*st, d, *body, res);
    });

    // A switch for trying the folder sentences by hand:
    //   curl -d '' 'http://127.0.0.1:8765/dev/folders?mode=refuse'   (or mismatch, echo)
    server.Post("/dev/folders", [st](const httplib::Request& req, httplib::Response& res) {
        const std::string mode = req.get_param_value("mode");
        std::lock_guard lock(st->mu);
        // The mode applies to every device's folders requests until it is changed again; an
        // unknown or missing mode leaves it unchanged.
        if (mode == "echo") st->folders_mode = FoldersMode::Echo;
        else if (mode == "refuse") st->folders_mode = FoldersMode::Refuse;
        else if (mode == "mismatch") st->folders_mode = FoldersMode::Mismatch;
        else return send_message(res, 400, "mode is echo, refuse or mismatch.");
        std::printf("folders requests now: %s\n", mode.c_str());
        std::fflush(stdout);
        send_json(res, 200, json{{"mode", mode}});
    });

    // The banner is printed only when the scenario is on.
    if (opts.scenario) {
        std::printf("Remote Helper: connect with the code %s and confirm \"%s\"\n", kDevCode, kDevWorkspace);
        std::fflush(stdout);
    }
}

}  // namespace kf::devservice
