#pragma once
// Stand-ins for the programs the actions start (powershell.exe, winget.exe, ping, lpstat…):
// copies of kf_fake_program (built with the tests, beside the test programs) under each
// program's name. Every call records its arguments and answers with the next scripted reply,
// the last one repeating. The same fakes serve Linux and Windows, so a test of what the
// actions make of a program's answer runs on both.
// On Linux they sit in a folder put first on PATH. The Windows runner starts the system's
// programs only from their fixed places (never from PATH), so there a fake takes the place
// of the program itself for its lifetime, and what was there comes back afterwards. That is
// done only in Wine's private prefix, never on a real Windows machine; the tests that place
// them are serialised, since the places are shared: within one test run by a resource lock,
// and across every program in the prefix by a named mutex held while the fakes stand there.
#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.h"

namespace kf::testing {

struct FakeReply {
    std::string out;
    int code = 0;
    std::string err = {};
};

class FakePrograms {
public:
    FakePrograms();   // puts its folder first on PATH
    ~FakePrograms();  // gives PATH back as it was and removes the folder
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Installs `name`: its n-th call prints `replies[n]` (the last one from then on).
    void add(const std::string& name, const std::vector<FakeReply>& replies);

    // Makes `name` act on the paths it is handed before it answers: `steps` (lines of
    // "move FROM TO", "mkdir DIR", "write FILE TEXT", done until one fails) stand for another
    // program acting at that moment, then `action` ("pack PATHS_VAR DEST_VAR" or
    // "bin PATHS_VAR FOLDER") does what the program it stands in for would (fake_program.cpp).
    void act(const std::string& name, const std::vector<std::string>& steps, const std::string& action);

    // Makes sure no `name` can be started while the fakes live (Wine ships stand-ins of some
    // Windows programs, moved aside here); on Linux, checks that none is on PATH.
    void hide(const std::string& name);

    // The arguments of every call of `name`, in order.
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    // The arguments of the last call; empty when it never ran.
    std::vector<std::string> args(const std::string& name) const;
    bool ran(const std::string& name) const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path file_of(const std::string& name) const;
    // Moves what stands at `file` aside until the fakes go; on Windows it first takes the
    // shared places for this test.
    void move_aside(const std::filesystem::path& file);

    std::filesystem::path dir_;
    EnvGuard path_;                              // PATH as it was
    std::vector<std::filesystem::path> placed_;  // fakes outside dir_, removed at the end
    std::vector<std::filesystem::path> moved_;   // programs moved aside, put back at the end
    void* places_lock_ = nullptr;                // Windows: held while fakes stand in the shared places
};

// Arguments as the fakes (and the runner's own test child) write them: each followed by a NUL.
std::vector<std::string> split_nul(const std::string& text);

// The program file the fakes are copies of, beside the running test program.
std::filesystem::path fake_program_path();

// The system's text for starting a program that is not there, as the runner reports it.
std::string no_such_program_text();

}  // namespace kf::testing
