#pragma once
// Fake Windows programs for tests: small shell scripts put first on PATH that record their
// arguments and print what the test prepared (recorded outputs from tests/fixtures).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kf::testing {
namespace {  // each test file gets its own copy; other fakes may share the namespace

class FakeWindowsPrograms {
public:
    FakeWindowsPrograms() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kf-fakebin-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    ~FakeWindowsPrograms() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeWindowsPrograms(const FakeWindowsPrograms&) = delete;
    FakeWindowsPrograms& operator=(const FakeWindowsPrograms&) = delete;

    // Installs `name`, which records its arguments, prints `out` and `err` and ends with `code`.
    void install(const std::string& name, const std::string& out, const std::string& err = {}, int code = 0) {
        write(name + ".out", out);
        write(name + ".err", err);
        auto base = (dir_ / name).string();
        write(name,
              "#!/bin/sh\n"
              "printf '%s\\0' \"$@\" > '" + base + ".args'\n"
              "cat '" + base + ".out'\n"
              "cat '" + base + ".err' >&2\n"
              "exit " + std::to_string(code) + "\n");
        std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
    }

    // The arguments of the last run, or nothing when it never ran.
    bool ran(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".args")); }
    std::vector<std::string> args(const std::string& name) const {
        std::ifstream in(dir_ / (name + ".args"), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == '\0') {
                out.push_back(all.substr(start, i - start));
                start = i + 1;
            }
        return out;
    }

    static std::string fixture(const std::string& name) {
        std::ifstream in(std::string(KF_FIXTURES_DIR) + "/actions/" + name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    void write(const std::string& file, const std::string& text) {
        std::ofstream(dir_ / file, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
    std::string old_path_;
};

}  // namespace
}  // namespace kf::testing
