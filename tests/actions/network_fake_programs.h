/*
 * Gives each test a private temporary directory put ahead of the old PATH, so a name passed to add
 * resolves to a generated shell script there. add writes an out, err and code file for each reply,
 * plus the script; each run of the script numbers itself by counting existing call files, saves
 * its arguments under that number and replays the matching reply. calls reads those numbered files
 * back. The destructor restores PATH and deletes the directory, so the object must outlive every
 * run it scripts.
 */
#pragma once
// Stand-in programs placed first on PATH: each call records its arguments and answers with
// the next scripted reply (the last one repeats).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kf::testing {

struct FakeReply {
    std::string out;
    int code = 0;
    std::string err;
};

inline std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(KF_FIXTURES_DIR) + "/actions/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class FakePrograms {
public:
    FakePrograms() {
        // mkdtemp fills in the trailing XXXXXX in place, which is why the template lives in a
        // writable std::string; a failure is reported, but the test carries on.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kf-fake-programs-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp";
        dir_ = tmpl;
        const char* old = std::getenv("PATH");
        // Whether PATH existed is kept apart from its text, so the destructor can tell an unset
        // PATH from an empty one.
        had_path_ = old != nullptr;
        old_path_ = old ? old : "";
        setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    ~FakePrograms() {
        if (had_path_) setenv("PATH", old_path_.c_str(), 1);
        else unsetenv("PATH");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    void add(const std::string& name, const std::vector<FakeReply>& replies) {
        for (size_t i = 0; i < replies.size(); ++i) {
            write(name + ".reply." + std::to_string(i) + ".out", replies[i].out);
            write(name + ".reply." + std::to_string(i) + ".err", replies[i].err);
            write(name + ".reply." + std::to_string(i) + ".code", std::to_string(replies[i].code));
        }
        const std::string d = dir_.string();
        // Index of the final reply, which the script uses for any call number that has no reply
        // files of its own; for example, with three replies, calls 3, 4 and later all replay reply
        // 2.
        const std::string last = std::to_string(replies.size() - 1);
        std::string script = "#!/bin/sh\n"
                             "d='" + d + "'\n"
                             "n=$(ls \"$d\" | grep -c '^" + name + "\\.call\\.')\n"
                             "printf '%s\\0' \"$@\" > \"$d/" + name + ".call.$n\"\n"
                             "i=$n; [ -e \"$d/" + name + ".reply.$i.code\" ] || i=" + last + "\n"
                             "cat \"$d/" + name + ".reply.$i.out\"\n"
                             "cat \"$d/" + name + ".reply.$i.err\" >&2\n"
                             "exit $(cat \"$d/" + name + ".reply.$i.code\")\n";
        write(name, script);
        // Without the execute bits the shell would find the script on PATH but refuse to run it.
        chmod((dir_ / name).c_str(), 0755);
    }

    // The arguments of every call of `name`, in order.
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> out;
        for (int n = 0;; ++n) {
            std::ifstream in(dir_ / (name + ".call." + std::to_string(n)), std::ios::binary);
            if (!in) break;
            std::vector<std::string> args;
            // The script wrote a NUL after each argument, so splitting on NUL restores arguments
            // even when they contain spaces or newlines; reading stops at the first missing call
            // number.
            for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
            out.push_back(args);
        }
        return out;
    }

private:
    void write(const std::string& file, const std::string& content) {
        std::ofstream(dir_ / file, std::ios::binary) << content;
    }
    std::filesystem::path dir_;
    std::string old_path_;
    bool had_path_ = false;
};

}  // namespace kf::testing
