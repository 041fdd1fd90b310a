/*
 * HelperFixture gives each test a fresh directory, a virtual clock driving a runtime, and a
 * platform::Services wired to the recording fakes, then builds a Helper aimed at the loopback
 * service. A test places a record with connect, scripts the device route with always or
 * always_json, calls a command, and reads back record_file, device_bodies and what the shell,
 * notifier and opener captured. FakeProtection's sealed text turns back into plain text only
 * through its own unprotect, so its failure switches show how commands behave with a record they
 * cannot use. make_helper may run again mid-test; the directory, service and fakes carry over.
 */
#pragma once
// Fakes and a fixture shared by the state view, enrolment and command tests: a Helper
// talking to the loopback fake service, with a shell, notifier, opener and data
// protection that record what they were asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/version.h"
#include "fake_service/fake_service.h"
#include "helper/helper_state.h"
#include "helper/record.h"
#include "platform/services.h"
#include "support/platform_fakes.h"
#include "support/temp_dir.h"

namespace kf::helper::testing {

// What the program sends as the Helper's user agent, read from the running version.
inline std::string helper_user_agent() { return "Kelpford-Helper/" + std::string(kAppVersion); }

// One tray entry as last set; an empty optional means that property was not given.
struct TrayItem {
    std::string text;
    std::optional<bool> checked;
    std::optional<bool> enabled;
};

// One event handed to the shell, kept in the order emit_event received it.
struct SentEvent {
    std::string window;
    std::string event;
    json payload;
};

// Every recorded field is read and written under mu, so commands on background tasks and the test
// thread can share one shell.
class FakeShell : public platform::Shell {
public:
    // The hook is copied under the lock but run after it is released, because mu is not recursive
    // and a hook that calls sent() or last_view() would otherwise deadlock.
    void emit_event(const std::string& window, const std::string& event, const json& payload) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu);
            events.push_back({window, event, payload});
            hook = on_event;
        }
        if (hook) hook();
    }
    void set_tray_tooltip(const std::string& text) override {
        std::lock_guard lock(mu);
        tooltip = text;
    }
    void set_tray_item(const std::string& id, const std::string& text, std::optional<bool> checked,
                       std::optional<bool> enabled) override {
        std::lock_guard lock(mu);
        tray[id] = TrayItem{text, checked, enabled};
    }
    void show_main_window(const std::optional<std::string>&) override {}
    void open_window(const std::string& label) override {
        std::lock_guard lock(mu);
        opened.push_back(label);
    }

    // Returns a copy, so the caller can inspect events without holding the lock.
    std::vector<SentEvent> sent() const {
        std::lock_guard lock(mu);
        return events;
    }
    // Payload of the newest event of any name, or nullopt before the first emit.
    std::optional<json> last_view() const {
        std::lock_guard lock(mu);
        if (events.empty()) return std::nullopt;
        return events.back().payload;
    }
    // An id never set yields a default TrayItem: empty text and both flags unset.
    TrayItem item(const std::string& id) const {
        std::lock_guard lock(mu);
        auto it = tray.find(id);
        return it == tray.end() ? TrayItem{} : it->second;
    }

    // Mutable so the const readers above can still lock it.
    mutable std::mutex mu;
    std::vector<SentEvent> events;
    std::map<std::string, TrayItem> tray;
    std::optional<std::string> tooltip;
    std::vector<std::string> opened;
    std::function<void()> on_event;  // runs after each event is recorded (outside the lock)
};

using FakeNotifier = kf::testing::FakeNotifier;

// Keeps every URL it is asked to open; `succeed` decides what open_url reports back.
class FakeOpener : public platform::Opener {
public:
    bool open_url(const std::string& url) override {
        urls.push_back(url);
        return succeed;
    }
    std::vector<std::string> urls;
    bool succeed = true;
};

// Reversible stand-in for the data protection, with switches to make either side fail.
class FakeProtection : public platform::DataProtection {
public:
    // Every call is counted, failing ones included: with fail_protect_after at 2, calls one and
    // two succeed and call three returns nullopt. A success seals "abc" as "sealed:cba".
    std::optional<std::string> protect(const std::string& plain) override {
        ++protect_calls;
        if (fail_protect || (fail_protect_after >= 0 && protect_calls > fail_protect_after)) return std::nullopt;
        return "sealed:" + std::string(plain.rbegin(), plain.rend());
    }
    // The prefix must sit at position 0 (rfind from 0); substr(7) drops its seven characters and
    // the rest is reversed back, so unprotect(protect(x)) gives x.
    std::optional<std::string> unprotect(const std::string& blob) override {
        if (fail_unprotect || blob.rfind("sealed:", 0) != 0) return std::nullopt;
        std::string body = blob.substr(7);
        return std::string(body.rbegin(), body.rend());
    }
    std::atomic<bool> fail_protect{false};
    std::atomic<bool> fail_unprotect{false};
    // The default -1 turns this switch off.
    std::atomic<int> fail_protect_after{-1};  // fail every call after this many
    std::atomic<int> protect_calls{0};
};

// A read failure becomes a marker string, so a test can compare text without handling an error.
inline std::string read_text(const std::filesystem::path& p) {
    auto s = kf::read_file(p);
    if (!s.ok()) return "<missing>";
    return *s;
}

class HelperFixture : public ::testing::Test {
protected:
    // The ASSERT here stops the test before any helper exists when no directory could be made.
    void SetUp() override {
        root = kf::testing::make_test_dir("kf-helpercmd");
        ASSERT_FALSE(root.empty());
        data_dir = root / "com.kelpford.desktop";
        clock = std::make_shared<VirtualClock>();
        // The runtime is built on the virtual clock, so code timed through it follows the test's
        // clock.
        app.runtime = std::make_shared<Runtime>(clock);
        app.shell = shell;
        app.notifier = notifier;
        app.opener = opener;
        app.protection = protection;
        // Built last, after the services are wired, and aimed at the running fake service.
        make_helper(service.base_url());
    }
    // The runtime is shut down before the directory goes; the error_code overload keeps a failed
    // removal from throwing during teardown.
    void TearDown() override {
        app.runtime->shutdown();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Replaces any earlier Helper over the same data_dir, so a record file saved before stays on
    // disk for the new one.
    void make_helper(const std::string& base_url) {
        helper = std::make_unique<Helper>(
            HttpClient(HttpClient::Options{helper_user_agent(), std::chrono::seconds(10)}), base_url, data_dir);
    }
    // A service address where nothing listens.
    static std::string closed_address() { return "http://127.0.0.1:1"; }

    // Puts a connected record in place, as an enrolment would leave it.
    Saved connect(std::uint64_t device_id = 42, std::optional<std::string> owner_hint = std::nullopt) {
        // helper->paused is not touched here, which is why tests that reuse a helper reset it
        // themselves.
        Saved s;
        s.device_id = device_id;
        s.name = "Front desk PC";
        s.workspace = "Harbour Bakery";
        // Both secrets go through protect_secret with app, so with FakeProtection the record holds
        // sealed text and a later unprotect failure makes them unusable.
        s.token = protect_secret(app, "device-token-1").value();
        s.secret = protect_secret(app, "signing-secret-1").value();
        s.owner_hint = std::move(owner_hint);
        {
            // The device record is swapped under the helper's mutex, as every other reader of it
            // locks the same one.
            std::lock_guard lock(helper->mu);
            helper->device = s;
        }
        // Written to disk as well, so record_file reflects this record at once.
        save_helper_state(*helper);
        return s;
    }
    // From now on every request to `path` gets `reply` (replaces anything queued before).
    void always(const std::string& path, const kf::testing::ScriptedReply& reply) {
        // The reply is captured by value, so the caller's object may go out of scope before
        // requests arrive.
        service.route("POST", path, [reply](const kf::testing::RecordedRequest&) { return reply; });
    }
    void always_json(const std::string& path, int status, const std::string& body) {
        kf::testing::ScriptedReply r;
        r.status = status;
        r.body = body;
        always(path, r);
    }
    std::filesystem::path record_path() const { return data_dir / "remote-helper.json"; }
    // nullopt when the file cannot be read; otherwise whatever parse_json gives back.
    std::optional<json> record_file() const {
        auto text = kf::read_file(record_path());
        if (!text.ok()) return std::nullopt;
        return parse_json(*text);
    }
    // Bodies in arrival order; a body that does not parse is skipped rather than failing the test.
    std::vector<json> device_bodies(const std::string& action) const {
        std::vector<json> out;
        for (const auto& r : service.requests_to("/api/remote/device")) {
            auto b = parse_json(r.body);
            if (b && b->value("action", "") == action) out.push_back(*b);
        }
        return out;
    }

    // Declared first, so it is destroyed after every other member, the Helper included.
    kf::testing::FakeService service;
    std::filesystem::path root;
    std::filesystem::path data_dir;
    // The same clock the runtime was built on in SetUp.
    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeProtection> protection = std::make_shared<FakeProtection>();
    platform::Services app;
    std::unique_ptr<Helper> helper;
};

}  // namespace kf::helper::testing
