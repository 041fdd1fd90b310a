/*
 * Test doubles for the notes tests. FakeShell records tray, window and close calls as text
 * entries. FakeDialogs answers yes/no questions and can hold each until several have been asked.
 * TestApp wires these, with a virtual clock, into platform::Services. ScriptedBackend opens
 * sources on demand and streams nothing. Each fake guards its recorded state with its own mutex,
 * so a test can read it while other threads call in.
 */
#pragma once
// Small fakes of the shell and notifier, and a temporary data folder, for the notes tests.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/runtime.h"
#include "notes/capture.h"
#include "platform/services.h"
#include "support/platform_fakes.h"
#include "support/temp_dir.h"

namespace kf::notes::testing {

class FakeShell final : public platform::Shell {
public:
    // Events are ignored. Tray, window and close calls are logged as "kind:..." strings, for
    // example "item:" + id + ":" + text.
    void emit_event(const std::string&, const std::string&, const json&) override {}
    void set_tray_tooltip(const std::string& text) override {
        std::lock_guard<std::mutex> l(mu);
        log.push_back("tooltip:" + text);
    }
    void set_tray_item(const std::string& id, const std::string& text, std::optional<bool>,
                       std::optional<bool>) override {
        std::lock_guard<std::mutex> l(mu);
        log.push_back("item:" + id + ":" + text);
    }
    void show_main_window(const std::optional<std::string>& page) override {
        std::lock_guard<std::mutex> l(mu);
        log.push_back("show:" + page.value_or(""));
    }
    void open_window(const std::string& label) override {
        std::lock_guard<std::mutex> l(mu);
        log.push_back("open:" + label);
    }
    void close_window(const std::string& label) override {
        // on_close runs before mu is taken, so the callback may call entries() without deadlock.
        // The close entry is logged only after it returns.
        if (on_close) on_close(label);
        std::lock_guard<std::mutex> l(mu);
        log.push_back("close:" + label);
    }
    // A copy is returned, so the caller reads it without holding the lock.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> l(mu);
        return log;
    }
    std::function<void(const std::string&)> on_close;

private:
    mutable std::mutex mu;
    std::vector<std::string> log;
};

using FakeNotifier = kf::testing::FakeNotifier;

// The person's yes/no answers: `answer` for every question; with `hold_until` set, each
// question waits until that many have been asked (two starts at once).
class FakeDialogs final : public platform::Dialogs {
public:
    struct Asked {
        std::string title, message, yes, no;
    };
    bool ask(const std::string& title, const std::string& message, const std::string& yes_label,
             const std::string& no_label) override {
        std::unique_lock<std::mutex> l(mu);
        asked.push_back({title, message, yes_label, no_label});
        cv.notify_all();
        // Each question is recorded, then the others are woken to recheck the count. With
        // hold_until 2, the first ask waits until the second arrives, and both then return answer.
        // If no second ask comes, the wait ends after 10 s anyway. With 0 it returns at once.
        cv.wait_for(l, std::chrono::seconds(10), [&] { return asked.size() >= hold_until; });
        return answer;
    }
    platform::PickedFolder pick_folder(const std::string&) override { return {}; }
    std::vector<Asked> all() const {
        std::lock_guard<std::mutex> l(mu);
        return asked;
    }
    bool answer = true;
    size_t hold_until = 0;

private:
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Asked> asked;
};

struct TestApp {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    platform::Services services;

    TestApp() {
        // The runtime runs on the virtual clock. The destructor shuts it down in its body, before
        // any member pointer is released.
        services.runtime = std::make_shared<Runtime>(clock);
        services.shell = shell;
        services.notifier = notifier;
        services.dialogs = dialogs;
    }
    ~TestApp() { services.runtime->shutdown(); }
};

// A sound system whose sources open (or not) and deliver nothing; with `hold` set, the first
// question waits unanswered until release().
class ScriptedBackend final : public CaptureBackend {
public:
    bool mic_ok = true;
    bool system_ok = true;
    bool hold = false;

    Result<DeviceConfig> default_config(CaptureSource source) override {
        {
            std::unique_lock<std::mutex> l(mu_);
            // Every call waits while hold is set; release() clears it under mu_ and wakes all
            // waiters.
            cv_.wait(l, [&] { return !hold; });
        }
        // A refused source fails with "no device"; an open one reports a mono 16 kHz F32 device.
        if (!(source == CaptureSource::Mic ? mic_ok : system_ok)) return kf::fail("no device");
        return DeviceConfig{"fake", SampleFormat::F32, 1, 16000};
    }
    Result<std::unique_ptr<CaptureStream>> start_stream(CaptureSource, const DeviceConfig&, RawDataCallback,
                                                        StreamErrorCallback) override {
        started.fetch_add(1);
        // The data and error callbacks are dropped, so nothing is delivered. started counts calls,
        // and the stream raises open until it is destroyed.
        return std::unique_ptr<CaptureStream>(std::make_unique<SilentStream>(open));
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(mu_);
            hold = false;
        }
        cv_.notify_all();
    }

    // Streams started so far, and those still open: a capture thread that ended has closed all.
    std::atomic<int> started{0};
    // Held by shared pointer so that streams outliving the backend still decrement a live counter.
    // It returns to zero only once every stream is destroyed.
    std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);

private:
    class SilentStream final : public CaptureStream {
    public:
        explicit SilentStream(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) { open_->fetch_add(1); }
        ~SilentStream() override { open_->fetch_sub(1); }

    private:
        std::shared_ptr<std::atomic<int>> open_;
    };
    std::mutex mu_;
    std::condition_variable cv_;
};

// A fresh folder under the temp dir, removed at the end of the test.
using TempDir = kf::testing::TempDir;

}  // namespace kf::notes::testing
