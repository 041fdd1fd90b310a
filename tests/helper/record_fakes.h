/*
 * Small fakes of the platform services for Remote Helper tests. They are a reversible protection
 * that can be made to fail either way, a shell that records the events it is sent, and a screen
 * that returns one fixed image. Fakes wires these, with a virtual clock inside a Runtime, into a
 * single platform::Services. A test passes app to the code under test, then inspects the
 * individual fakes. The destructor shuts the runtime down.
 */
#pragma once
// Small fakes of the platform services for Remote Helper tests.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/runtime.h"
#include "platform/services.h"
#include "support/platform_fakes.h"
#include "support/temp_dir.h"

namespace kf::helper::coretest {

// Reversible stand-in for the data protection; either direction can be made to fail.
class FakeProtection : public platform::DataProtection {
public:
    // The flags are atomic, so a test can flip them while helper threads call protect or
    // unprotect.
    std::atomic<bool> fail_protect{false};
    std::atomic<bool> fail_unprotect{false};
    std::optional<std::string> protect(const std::string& plain) override {
        if (fail_protect) return std::nullopt;
        // The blob is "PB" followed by the reversed text, so "ab" becomes "PBba".
        return "PB" + std::string(plain.rbegin(), plain.rend());
    }
    std::optional<std::string> unprotect(const std::string& blob) override {
        // rfind at position 0 tests for the "PB" prefix. A blob without it, such as another
        // user's, fails here.
        if (fail_unprotect || blob.rfind("PB", 0) != 0) return std::nullopt;
        // Iterating in reverse up to rend()-2 drops the two prefix characters, so "PBba" gives
        // back "ab".
        return std::string(blob.rbegin(), blob.rend() - 2);
    }
};

using FakeNotifier = kf::testing::FakeNotifier;

class FakeShell : public platform::Shell {
public:
    // emit_event and count both lock mu. Read events directly only once no thread can still emit.
    void emit_event(const std::string& window, const std::string& event, const json& payload) override {
        std::lock_guard lk(mu);
        events.push_back({window, event, payload});
    }
    void set_tray_tooltip(const std::string&) override {}
    void set_tray_item(const std::string&, const std::string&, std::optional<bool>, std::optional<bool>) override {}
    void show_main_window(const std::optional<std::string>&) override {}
    void open_window(const std::string&) override {}
    size_t count() {
        std::lock_guard lk(mu);
        return events.size();
    }
    struct Event {
        std::string window, event;
        json payload;
    };
    std::mutex mu;
    std::vector<Event> events;
};

class FakeScreen : public platform::Screen {
public:
    // Every call returns the same image and never writes the error string.
    std::optional<platform::ScreenImage> grab_primary(std::string*) override {
        return platform::ScreenImage{"\xFF\xD8jpeg-bytes\xFF\xD9", 4, 3};
    }
};

struct Fakes {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeProtection> protection = std::make_shared<FakeProtection>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    platform::Services app;

    Fakes() {
        // The runtime runs on the virtual clock, so waits are recorded rather than slept.
        app.runtime = std::make_shared<Runtime>(clock);
        app.protection = protection;
        app.notifier = notifier;
        app.shell = shell;
        app.screen = std::make_shared<FakeScreen>();
    }
    // The runtime is shut down before the shared fakes are released.
    ~Fakes() { app.runtime->shutdown(); }
};

using kf::testing::TempDir;

}  // namespace kf::helper::coretest
