/*
 * make_zip turns entry lists into ZIP bytes, and good_entries with kNames describes a complete
 * package for the build's platform. spec_for derives the digest and size the installer checks a
 * body against. Fixture ties these together: it serves the package and a 3000-byte model, points
 * both download specs at them and binds a Notes to its own folder. wait_idle and progress read
 * Notes fields under its lock, because an install started by notes_setup runs on another thread.
 */
#pragma once
// The transcriber install's tests: packages made here with libarchive, served by the loopback
// fake service, and a data folder of the test's own.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "fake_service/fake_service.h"
#include "notes/commands.h"
#include "notes/install.h"
#include "notes/session_fakes.h"

namespace kf::notes::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kf::testing::FakeService;
using kf::testing::ScriptedReply;

// For a folder entry, content is ignored and the size written is zero.
struct Entry {
    std::string name;
    std::string content;
    bool dir = false;
};

// A ZIP archive made with libarchive; `options` e.g. "zip:compression=store".
inline std::string make_zip(const std::vector<Entry>& entries, const char* options = nullptr,
                            const char* passphrase = nullptr) {
    // The archive is written to a file in a temporary folder and then read back whole as the
    // returned bytes.
    TempDir t;
    fs::path file = t.path / "a.zip";
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (options) {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void; a
        // bad option is reported and writing goes on.
        EXPECT_EQ(archive_write_set_options(a, options), ARCHIVE_OK) << archive_error_string(a);
    }
    // The passphrase only matters when options choose an encryption, as in
    // "zip:encryption=zipcrypt".
    if (passphrase) archive_write_set_passphrase(a, passphrase);
    EXPECT_EQ(archive_write_open_filename_w(a, file.wstring().c_str()), ARCHIVE_OK);
    for (auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(en, 0644);
        // The size is set before the header, and the data is written after it; folders carry no
        // data.
        archive_entry_set_size(en, e.dir ? 0 : static_cast<la_int64_t>(e.content.size()));
        EXPECT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
        if (!e.dir) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(en);
    }
    // The ZIP central directory is written on close, so the file must be closed before it is read
    // back.
    archive_write_close(a);
    archive_write_free(a);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of this platform's package: its program and the libraries beside it, and names
// that look like them but are not theirs.
struct PackageNames {
    // The first five are the files a complete install keeps, and other_cpu is a further cpu
    // library name. The last three differ from a kept name by case, by a missing hyphen, or by
    // being the other platform's program, and the tests expect none of them in the install folder.
    std::string program, whisper, core, base, cpu, other_cpu;
    std::string program_other_case, cpu_without_hyphen, other_platforms_program;
};
#ifdef _WIN32
inline const PackageNames kNames{"whisper-cli.exe", "whisper.dll",          "ggml.dll",
                                 "ggml-base.dll",   "ggml-cpu-haswell.dll", "ggml-cpu-x.dll",
                                 "Whisper-cli.exe", "ggml-cpuhaswell.dll",  "whisper-cli"};
#else
inline const PackageNames kNames{"whisper-cli",     "libwhisper.so.1",        "libggml.so",
                                 "libggml-base.so", "libggml-cpu-haswell.so", "libggml-cpu-x.so",
                                 "Whisper-cli",     "libggml-cpuhaswell.so",  "whisper-cli.exe"};
#endif

// A complete package under one top folder, with a folder entry and a README that the install does
// not keep.
inline std::vector<Entry> good_entries() {
    return {{"whisper-b5130/", "", true},
            {"whisper-b5130/" + kNames.program, "#!/bin/sh\necho program\n"},
            {"whisper-b5130/" + kNames.whisper, "whisper library"},
            {"whisper-b5130/" + kNames.core, "ggml"},
            {"whisper-b5130/" + kNames.base, "ggml base"},
            {"whisper-b5130/" + kNames.cpu, "cpu back end"},
            {"whisper-b5130/README.md", "read me"}};
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The spec holds the URL, the body's SHA-256, the file name it is saved under, and its byte size.
// The body must be the exact bytes served, or the download fails its check.
inline DownloadSpec spec_for(const std::string& url, const std::string& body, const std::string& name) {
    return DownloadSpec{url, sha256_hex(body), name, body.size()};
}

// Only a runtime is set. The tests that start installs through notes_setup call its shutdown once
// the install is idle.
inline platform::Services services() {
    platform::Services s;
    s.runtime = std::make_shared<Runtime>();
    return s;
}

// Polls up to 1000 times at 10 ms, about ten seconds, taking the lock each time. It returns false
// if setup_running never cleared.
inline bool wait_idle(Notes& notes) {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lk(notes.mu);
            if (!notes.setup_running) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Fixture {
    TempDir data;
    FakeService svc;
    std::string model = std::string(3000, 'm');
    InstallSettings settings;
    std::unique_ptr<Notes> notes;

    explicit Fixture(const std::string& package, const std::string& package_path = "/files/pkg.zip") {
        // serve always uses /files/pkg.zip, so a package_path other than the default is only
        // answered once the test routes it itself.
        settings.downloads.package = spec_for(svc.base_url() + package_path, package, "whisper-bin-linux-x64.zip");
        settings.downloads.model = spec_for(svc.base_url() + "/files/model.bin", model, kTranscriberModel);
        settings.request_timeout = 10s;
        serve("/files/pkg.zip", package);
        serve("/files/model.bin", model);
        notes = std::make_unique<Notes>(make_notes_http_client(), svc.base_url(), data.path);
    }
    void serve(const std::string& path, const std::string& body, int status = 200) {
        ScriptedReply r;
        r.status = status;
        r.body = body;
        r.content_type = "application/octet-stream";
        // The reply is captured by value. A later route on the same path takes over from it, which
        // the failure cases rely on.
        svc.route("GET", path, [r](const kf::testing::RecordedRequest&) { return r; });
    }
    fs::path dir() const { return data.path / "whisper"; }
    // Read under the lock, since the install task may be updating progress on another thread.
    std::uint8_t progress() {
        std::lock_guard lk(notes->mu);
        return notes->progress;
    }
};

}  // namespace kf::notes::testing
