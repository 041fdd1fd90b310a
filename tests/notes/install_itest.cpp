// The transcriber install against a download server on loopback, with packages made here.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "fake_service/fake_service.h"
#include "notes/commands.h"
#include "notes/install.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kf::testing::FakeService;
using kf::testing::ScriptedReply;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kf-install-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct Entry {
    std::string name;
    std::string content;
    bool dir = false;
};

// A ZIP archive made with libarchive; `options` e.g. "zip:compression=store".
std::string make_zip(const std::vector<Entry>& entries, const char* options = nullptr,
                     const char* passphrase = nullptr) {
    TempDir t;
    fs::path file = t.path / "a.zip";
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (options) {
        EXPECT_EQ(archive_write_set_options(a, options), ARCHIVE_OK) << archive_error_string(a);
    }
    if (passphrase) archive_write_set_passphrase(a, passphrase);
    EXPECT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, e.dir ? 0 : static_cast<la_int64_t>(e.content.size()));
        EXPECT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
        if (!e.dir) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Entry> good_entries() {
    return {{"whisper-b5130/", "", true},
            {"whisper-b5130/whisper-cli", "#!/bin/sh\necho program\n"},
            {"whisper-b5130/libwhisper.so.1", "whisper library"},
            {"whisper-b5130/libggml.so", "ggml"},
            {"whisper-b5130/libggml-base.so", "ggml base"},
            {"whisper-b5130/libggml-cpu-haswell.so", "cpu back end"},
            {"whisper-b5130/README.md", "read me"}};
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

DownloadSpec spec_for(const std::string& url, const std::string& body, const std::string& name) {
    return DownloadSpec{url, sha256_hex(body), name, body.size()};
}

platform::Services services() {
    platform::Services s;
    s.runtime = std::make_shared<Runtime>();
    return s;
}

bool wait_idle(Notes& notes) {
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
        svc.route("GET", path, [r](const kf::testing::RecordedRequest&) { return r; });
    }
    fs::path dir() const { return data.path / "whisper"; }
    std::uint8_t progress() {
        std::lock_guard lk(notes->mu);
        return notes->progress;
    }
};

TEST(TranscriberInstall, DownloadsVerifiesUnpacksAndWritesTheMarker) {
    std::vector<Entry> entries = good_entries();
    entries.push_back({"whisper-b5130/Whisper-cli", "case differs"});
    entries.push_back({"whisper-b5130/libggml-cpuhaswell.so", "no hyphen"});
    entries.push_back({"../../libggml.so", "climbs out"});  // unpacked by its bare name only
    entries.push_back({"bin\\libggml-base.so", "backslash"});
    entries.push_back({"whisper-b5130/whisper-cli.exe", "the other platform's program"});
    Fixture f(make_zip(entries));
    // The package address redirects, as release hosts do.
    ScriptedReply redirect;
    redirect.status = 302;
    redirect.body = "";
    redirect.headers["Location"] = f.svc.base_url() + "/files/pkg.zip";
    f.svc.reply("GET", "/releases/pkg", redirect);
    f.settings.downloads.package.url = f.svc.base_url() + "/releases/pkg";

    ASSERT_EQ(install_transcriber(*f.notes, f.settings), std::nullopt);

    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(f.dir())) names.insert(e.path().filename().string());
    const std::string marker = transcriber_ready_marker_path(f.dir(), f.settings.downloads).filename().string();
    EXPECT_EQ(names, (std::set<std::string>{"whisper-cli", "libwhisper.so.1", "libggml.so", "libggml-base.so",
                                            "libggml-cpu-haswell.so", kTranscriberModel, marker}));
    // Nothing lands outside the transcriber folder.
    std::set<std::string> above;
    for (auto& e : fs::directory_iterator(f.data.path)) above.insert(e.path().filename().string());
    EXPECT_EQ(above, std::set<std::string>{"whisper"});
    EXPECT_EQ(read_text(f.dir() / "libggml.so"), "climbs out");  // the later entry of that bare name
    EXPECT_EQ(read_text(f.dir() / "whisper-cli"), "#!/bin/sh\necho program\n");
    EXPECT_EQ(fs::status(f.dir() / "whisper-cli").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(read_text(f.dir() / marker),
              f.settings.downloads.package.sha256 + "\n" + f.settings.downloads.model.sha256 + "\n");
    EXPECT_TRUE(transcriber_ready(f.dir(), f.settings.downloads));
    EXPECT_EQ(f.svc.requests_to("/releases/pkg").size(), 1u);
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
    EXPECT_EQ(f.svc.requests_to("/files/model.bin").size(), 1u);
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip")[0].headers["user-agent"], kNotesUserAgent);
    EXPECT_EQ(f.progress(), 95);
}

// A server that promises more than it sends, then hangs up.
class ShortServer {
public:
    ShortServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t r = ::read(c, buf, sizeof(buf));
                if (r <= 0) break;
                req.append(buf, static_cast<size_t>(r));
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\nConnection: close\r\n\r\n" +
                                std::string(1000, 'z');
            (void)::write(c, reply.data(), reply.size());
            ::close(c);
        });
    }
    ~ShortServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg.zip"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(TranscriberInstall, FailuresNameTheirCause) {
    const std::string zip = make_zip(good_entries());
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        std::string want;  // empty: any sentence but the fixed ones
        bool part_stays = false;
        bool package_stays = false;
    };
    auto closed_port = [] {
        FakeService gone;
        std::string url = gone.base_url() + "/pkg.zip";
        gone.stop();
        return url;
    };
    std::vector<Case> cases = {
        {"not found", [](Fixture& f) { f.serve("/files/pkg.zip", "nope", 404); }, "The download answered 404."},
        {"not found with an error page larger than the file",
         [](Fixture& f) {
             f.serve("/files/pkg.zip", std::string(f.settings.downloads.package.size + 2'000'000, '<'), 404);
         },
         "The download answered 404."},
        {"redirects without end",
         [](Fixture& f) {
             ScriptedReply loop;
             loop.status = 302;
             loop.headers["Location"] = f.svc.base_url() + "/files/pkg.zip";
             f.svc.route("GET", "/files/pkg.zip", [loop](const kf::testing::RecordedRequest&) { return loop; });
         },
         kDownloadTooManyRedirects},
        {"an HTML page instead of the file",
         [](Fixture& f) { f.serve("/files/pkg.zip", "<html><body>Sign in</body></html>"); }, kDownloadChecksum},
        {"larger than expected",
         [](Fixture& f) { f.serve("/files/pkg.zip", std::string(f.settings.downloads.package.size + 1'000'001, 'x')); },
         kDownloadTooLarge},
        {"no server", [&](Fixture& f) { f.settings.downloads.package.url = closed_port(); }, kDownloadNoReply},
        {"only three of the files",
         [](Fixture& f) {
             std::string z = make_zip({{"whisper-cli", "p"}, {"libwhisper.so.1", "w"}, {"libggml.so", "g"}});
             f.serve("/files/pkg.zip", z);
             f.settings.downloads.package = spec_for(f.settings.downloads.package.url, z, "whisper-bin-linux-x64.zip");
         },
         kPackageIncomplete, false, true},
        {"four files but no program",
         [](Fixture& f) {
             std::string z = make_zip({{"libwhisper.so.1", "w"}, {"libggml.so", "g"}, {"libggml-base.so", "b"},
                                       {"libggml-cpu-x.so", "c"}});
             f.serve("/files/pkg.zip", z);
             f.settings.downloads.package = spec_for(f.settings.downloads.package.url, z, "whisper-bin-linux-x64.zip");
         },
         kPackageIncomplete, false, true},
        {"a damaged central directory",
         [](Fixture& f) {
             std::string z = make_zip(good_entries());
             const auto cd = z.find(std::string("PK\x01\x02", 4));
             ASSERT_NE(cd, std::string::npos);
             z[cd + 3] = '\x09';
             f.serve("/files/pkg.zip", z);
             f.settings.downloads.package = spec_for(f.settings.downloads.package.url, z, "whisper-bin-linux-x64.zip");
         },
         kPackageUnreadable, false, true},
        {"not a ZIP archive",
         [](Fixture& f) {
             std::string z = "this is not an archive at all";
             f.serve("/files/pkg.zip", z);
             f.settings.downloads.package = spec_for(f.settings.downloads.package.url, z, "whisper-bin-linux-x64.zip");
         },
         kPackageUnreadable, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(zip);
        c.arrange(f);
        auto got = install_transcriber(*f.notes, f.settings);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(fs::exists(f.dir() / "whisper-bin-linux-x64.part"), c.part_stays);
        EXPECT_EQ(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"), c.package_stays);
        EXPECT_FALSE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));
        EXPECT_FALSE(transcriber_ready(f.dir(), f.settings.downloads));
        // A refused download never moves the progress (an error page is not the file).
        if (c.want.rfind("The download answered", 0) == 0) EXPECT_EQ(f.progress(), 0);
    }
}

TEST(TranscriberInstall, ABodyCutShortKeepsThePartialFile) {
    ShortServer server;
    Fixture f(make_zip(good_entries()));
    f.settings.downloads.package.url = server.url();
    EXPECT_EQ(install_transcriber(*f.notes, f.settings), std::string(kDownloadInterrupted));
    EXPECT_EQ(fs::file_size(f.dir() / "whisper-bin-linux-x64.part"), 1000u);
}

TEST(TranscriberInstall, DamagedEntriesGetAPlainSentenceAndEncryptedOnesTheReadersText) {
    // A stored entry with one byte changed fails its CRC at the end of the entry.
    std::string crc = make_zip(good_entries(), "zip:compression=store");
    auto at = crc.find("ggml base");
    ASSERT_NE(at, std::string::npos);
    crc[at] = 'G';
    // The same in an entry that is not unpacked: every entry must be readable.
    std::string skipped_crc = make_zip(good_entries(), "zip:compression=store");
    at = skipped_crc.find("read me");
    ASSERT_NE(at, std::string::npos);
    skipped_crc[at] = 'R';
    std::string encrypted = make_zip({{"README.md", "not unpacked, still checked"}, {"whisper-cli", "p"}},
                                     "zip:encryption=zipcrypt", "secret");
    // The first entry's local header damaged: the archive itself opens (its directory is
    // whole), so the entry is what is damaged, not the archive.
    std::string first_damaged = make_zip(good_entries());
    ASSERT_EQ(first_damaged.compare(0, 4, std::string("PK\x03\x04", 4)), 0);
    first_damaged[3] = '\x07';
    struct Case {
        const char* name;
        const std::string* package;
        std::optional<std::string> want;  // nothing: the reader's own text
    };
    const std::vector<Case> cases = {
        {"a CRC mismatch in an unpacked entry", &crc, std::string(kPackageDamaged)},
        {"a CRC mismatch in a skipped entry", &skipped_crc, std::string(kPackageDamaged)},
        {"a damaged first local header", &first_damaged, std::string(kPackageDamaged)},
        {"an encrypted entry", &encrypted, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(*c.package);
        auto got = install_transcriber(*f.notes, f.settings);
        ASSERT_TRUE(got.has_value());
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got->empty());
            for (const char* fixed : {kPackageUnreadable, kPackageIncomplete, kDownloadChecksum, kPackageDamaged})
                EXPECT_NE(*got, fixed);
            EXPECT_FALSE(fs::exists(f.dir() / "whisper-cli")) << *got;
        }
        EXPECT_FALSE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));
        EXPECT_TRUE(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"));
    }
}

TEST(TranscriberInstall, AFailedReinstallNeverLeavesTheOldInstallReady) {
    // Installed once; then a file is removed from outside, and the re-install's package is
    // damaged after the program entry (it is unpacked before the damage is found).
    Fixture f(make_zip(good_entries()));
    ASSERT_EQ(install_transcriber(*f.notes, f.settings), std::nullopt);
    ASSERT_TRUE(transcriber_ready(f.dir(), f.settings.downloads));
    fs::remove(f.dir() / "whisper-cli");
    ASSERT_FALSE(transcriber_ready(f.dir(), f.settings.downloads));

    std::string damaged = make_zip(good_entries(), "zip:compression=store");
    auto at = damaged.find("cpu back end");
    ASSERT_NE(at, std::string::npos);
    damaged[at] = 'C';
    f.serve("/files/pkg.zip", damaged);
    f.settings.downloads.package = spec_for(f.settings.downloads.package.url, damaged, "whisper-bin-linux-x64.zip");
    // The marker of the same model (its name follows the model's digest) is the old one.
    ASSERT_TRUE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));

    auto app = services();
    auto started = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(started.value["whisper"]["busy"], true);
    ASSERT_TRUE(wait_idle(*f.notes));
    EXPECT_TRUE(fs::exists(f.dir() / "whisper-cli"));  // unpacked again before the damage
    EXPECT_FALSE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));
    auto status = notes_status(*f.notes, app);
    EXPECT_EQ(status.value["whisper"]["ready"], false);
    EXPECT_EQ(status.value["whisper"]["error"], kPackageDamaged);
    // Not ready, so the next request starts another install.
    auto again = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(again.value["whisper"]["busy"], true);
    ASSERT_TRUE(wait_idle(*f.notes));
    app.runtime->shutdown();
}

TEST(TranscriberInstall, FilesAlreadyPresentAreNotDownloadedAgain) {
    const std::string zip = make_zip(good_entries());
    Fixture f(zip);
    fs::create_directories(f.dir());
    std::ofstream(f.dir() / "whisper-bin-linux-x64.zip", std::ios::binary) << zip;
    std::ofstream(f.dir() / kTranscriberModel, std::ios::binary) << f.model;
    ASSERT_EQ(install_transcriber(*f.notes, f.settings), std::nullopt);
    EXPECT_TRUE(f.svc.requests().empty());
    EXPECT_EQ(f.progress(), 0);  // untouched until the task's end sets 100
    EXPECT_TRUE(transcriber_ready(f.dir(), f.settings.downloads));
    EXPECT_FALSE(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"));

    // With the package gone, a re-install (marker removed by hand) downloads it again.
    fs::remove(transcriber_ready_marker_path(f.dir(), f.settings.downloads));
    ASSERT_EQ(install_transcriber(*f.notes, f.settings), std::nullopt);
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
    EXPECT_EQ(f.svc.requests_to("/files/model.bin").size(), 0u);
}

TEST(TranscriberInstall, ProgressCountsThePackageBeforeTheModelAndKeepsItsValueOnFailure) {
    Fixture f(make_zip(good_entries()));
    // Package 1,000 bytes of 10,000: after it, 9 % (1000 / 10000 * 95 = 9.5).
    std::string pkg(1000, 'p');
    f.serve("/files/pkg.zip", pkg);
    f.settings.downloads.package = spec_for(f.settings.downloads.package.url, pkg, "whisper-bin-linux-x64.zip");
    f.settings.downloads.model.size = 9000;
    f.serve("/files/model.bin", "gone", 404);
    EXPECT_EQ(install_transcriber(*f.notes, f.settings), std::string("The download answered 404."));
    EXPECT_EQ(f.progress(), 9);
    EXPECT_TRUE(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"));  // verified files stay for the next try
}

TEST(TranscriberInstall, NoDataFolderFailsAtOnce) {
    Notes notes(make_notes_http_client(), "http://127.0.0.1:1", std::nullopt);
    EXPECT_EQ(install_transcriber(notes), std::string(kNoAppFolder));
}

// ---- the command -------------------------------------------------------------------

TEST(NotesSetup, TwoCallsStartOneInstallAndTheEndIsRecorded) {
    Fixture f(make_zip(good_entries()));
    auto app = services();
    // Hold the package reply back so the second call finds the install running.
    const std::string zip = make_zip(good_entries());
    ScriptedReply r;
    r.body = zip;
    r.content_type = "application/zip";
    r.delay = 300ms;
    f.svc.route("GET", "/files/pkg.zip", [r](const kf::testing::RecordedRequest&) { return r; });

    auto first = notes_setup(*f.notes, app, f.settings);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.value["whisper"]["busy"], true);
    EXPECT_EQ(first.value["whisper"]["progress"], 0);
    auto second = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(second.value["whisper"]["busy"], true);
    ASSERT_TRUE(wait_idle(*f.notes));
    app.runtime->shutdown();
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
    {
        std::lock_guard lk(f.notes->mu);
        EXPECT_EQ(f.notes->progress, 100);
        EXPECT_EQ(f.notes->setup_error, std::nullopt);
    }
    // Installed: nothing more starts and progress stays.
    auto third = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(third.value["whisper"]["busy"], false);
    EXPECT_EQ(third.value["whisper"]["progress"], 100);
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
}

TEST(NotesSetup, AFailureIsShownAndTheNextCallStartsAfresh) {
    Fixture f(make_zip(good_entries()));
    f.serve("/files/pkg.zip", "missing", 404);
    auto app = services();
    notes_setup(*f.notes, app, f.settings);
    ASSERT_TRUE(wait_idle(*f.notes));
    {
        std::lock_guard lk(f.notes->mu);
        EXPECT_EQ(f.notes->setup_error, std::optional<std::string>("The download answered 404."));
    }
    auto status = notes_status(*f.notes, app);
    EXPECT_EQ(status.value["whisper"]["error"], "The download answered 404.");
    EXPECT_EQ(status.value["whisper"]["busy"], false);

    f.svc.route("GET", "/files/pkg.zip", [](const kf::testing::RecordedRequest&) {
        ScriptedReply r;
        r.status = 503;
        r.delay = 200ms;
        return r;
    });
    auto again = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(again.value["whisper"]["busy"], true);
    EXPECT_EQ(again.value["whisper"]["progress"], 0);
    EXPECT_TRUE(again.value["whisper"]["error"].is_null());
    ASSERT_TRUE(wait_idle(*f.notes));
    app.runtime->shutdown();
}

}  // namespace
}  // namespace kf::notes
