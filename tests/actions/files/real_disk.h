// What the file-task tests on the real disk share: a private share in a fresh folder under
// /tmp, run through the tasks as the helper runs them, and another program that keeps
// exchanging two entries while a task runs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/files/tasks.h"

namespace kf::file_test {

// A fresh folder <base> holding the share <base>/Share, with the Trash under <base>/data;
// removed again after the test.
class RealShare : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kf-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = std::filesystem::canonical(tmpl);
        share_under(base);
    }
    void TearDown() override { std::filesystem::remove_all(base); }

    // Puts the share and the Trash under `root` (the base, or a file system of the test's own).
    void share_under(const std::filesystem::path& root) {
        share = root / "Share";
        trash = root / "data" / "Trash";
        std::filesystem::create_directories(share);
        env.fs = actions::files::system_file_system().get();
        env.home = "/nonexistent-home";
        env.trash_dir = trash.string();
        key = actions::files::folder_key(share.string());
        folders = {actions::Folder{key, share.string(), "Share"}};
    }

    // Runs the task `id` on the share, as a job would.
    actions::ActionResult run(const std::string& id, json args) {
        args["folder"] = key;
        return actions::files::run_file_action_in(env, id, args, folders);
    }

    std::filesystem::path base, share, trash;
    actions::files::FileTaskEnv env;
    std::string key;
    std::vector<actions::Folder> folders;
};

// Exchanges the entries `a` and `b` in one step (renameat2 RENAME_EXCHANGE).
inline bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Another program that swaps two entries back and forth as fast as it can while switched on.
class Swapper {
public:
    Swapper(std::filesystem::path a, std::filesystem::path b)
        : a_(std::move(a)), b_(std::move(b)), thread_([this] { loop(); }) {}
    ~Swapper() {
        quit_ = true;
        thread_.join();
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    // Switches on and returns once the first swaps have happened.
    void start() {
        const auto before = swaps_.load();
        active_ = true;
        while (swaps_.load() < before + 2) std::this_thread::yield();
    }
    // Switches off and returns once no swap is under way.
    void stop() {
        active_ = false;
        while (!idle_.load()) std::this_thread::yield();
    }

private:
    void loop() {
        while (!quit_) {
            idle_ = false;
            if (active_) {
                exchange(a_, b_);
                ++swaps_;
            } else {
                idle_ = true;
                std::this_thread::yield();
            }
        }
        idle_ = true;
    }
    std::filesystem::path a_, b_;
    std::atomic<bool> active_{false}, idle_{true}, quit_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

}  // namespace kf::file_test
