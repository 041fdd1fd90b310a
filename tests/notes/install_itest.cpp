// The transcriber install against a download server on loopback, with packages made here.
#include <algorithm>

#include "notes/install_fixture.h"

namespace kf::notes {
namespace {

using namespace testing;
using kf::testing::FakeService;
using kf::testing::ScriptedReply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TranscriberInstall, DownloadsVerifiesUnpacksAndWritesTheMarker) {
    // The look-alike names are added so the listing below can show the install keeps files by
    // exact name only.
    std::vector<Entry> entries = good_entries();
    entries.push_back({"whisper-b5130/" + kNames.program_other_case, "case differs"});
    entries.push_back({"whisper-b5130/" + kNames.cpu_without_hyphen, "no hyphen"});
    entries.push_back({"whisper-b5130/" + kNames.other_platforms_program, "the other platform's program"});
    Fixture f(make_zip(entries));
    // The package address redirects, as release hosts do.
    ScriptedReply redirect;
    redirect.status = 302;
    redirect.body = "";
    redirect.headers["Location"] = f.svc.base_url() + "/files/pkg.zip";
    f.svc.reply("GET", "/releases/pkg", redirect);
    // Only the package goes through the redirect; the model is still fetched directly.
    f.settings.downloads.package.url = f.svc.base_url() + "/releases/pkg";

    {
        auto installed = install_transcriber(*f.notes, f.settings);
        ASSERT_TRUE(installed.ok()) << installed.error();
    }

    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(f.dir())) names.insert(e.path().filename().string());
    const std::string marker = transcriber_ready_marker_path(f.dir(), f.settings.downloads).filename().string();
    // Exactly the five files, the model and the marker. The README, the folder entry, the
    // look-alikes and the downloaded package file are all absent.
    EXPECT_EQ(names, (std::set<std::string>{kNames.program, kNames.whisper, kNames.core, kNames.base, kNames.cpu,
                                            kTranscriberModel, marker}));
    // Nothing lands outside the transcriber folder.
    std::set<std::string> above;
    for (auto& e : fs::directory_iterator(f.data.path)) above.insert(e.path().filename().string());
    EXPECT_EQ(above, std::set<std::string>{"whisper"});
    EXPECT_EQ(read_text(f.dir() / kNames.program), "#!/bin/sh\necho program\n");
    // The archive stored 0644, so the owner's execute bit must have been set by the install.
    EXPECT_EQ(fs::status(f.dir() / kNames.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The marker holds the package digest and then the model digest, one per line.
    EXPECT_EQ(read_text(f.dir() / marker),
              f.settings.downloads.package.sha256 + "\n" + f.settings.downloads.model.sha256 + "\n");
    EXPECT_TRUE(transcriber_ready(f.dir(), f.settings.downloads));
    // One request per address: the redirect is followed once and nothing is fetched twice.
    EXPECT_EQ(f.svc.requests_to("/releases/pkg").size(), 1u);
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
    EXPECT_EQ(f.svc.requests_to("/files/model.bin").size(), 1u);
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip")[0].headers["user-agent"], kNotesUserAgent);
    // The install itself reaches 95. The rise to 100 comes from notes_setup's task end, as
    // NotesSetup checks.
    EXPECT_EQ(f.progress(), 95);
}

// Packages made on Windows name their folders with backslashes, and a hostile one climbs with
// "..": each entry name below follows the good files, so an entry that is unpacked replaces
// the good file of its bare name, and one that is refused leaves it as it was.
TEST(TranscriberInstall, BackslashesSeparateFoldersAndEntriesThatClimbAreRefused) {
    struct Case {
        std::string name;
        bool unpacked;
    };
    // Entries that climb with "..", whatever the separator, are refused. A plain backslash path is
    // unpacked by its bare name into the install folder, even outside the top folder.
    const std::vector<Case> cases = {
        {"..\\..\\" + kNames.cpu, false},
        {"../../" + kNames.core, false},
        {"whisper-b5130\\..\\" + kNames.base, false},
        {"whisper-b5130/..\\" + kNames.whisper, false},
        {"bin\\Release\\" + kNames.program, true},
    };
    std::vector<Entry> entries = good_entries();
    // Appended after the good entries, so an unpacked case overwrites the good file of the same
    // bare name.
    for (const auto& c : cases) entries.push_back({c.name, "from " + c.name});
    const std::string zip = make_zip(entries);
#ifdef _WIN32
    // libarchive's Windows build stores '\' in names as '/': the same cases then climb with '/', and
    // the same answers hold.
#else
    ASSERT_NE(zip.find("..\\..\\" + kNames.cpu), std::string::npos) << "the archive keeps the backslashes";
#endif
    Fixture f(zip);
    {
        auto installed = install_transcriber(*f.notes, f.settings);
        ASSERT_TRUE(installed.ok()) << installed.error();
    }
    const auto good = good_entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bare name follows the last slash or backslash. For example,
        // "whisper-b5130\\..\\libggml-base.so" gives "libggml-base.so".
        const std::string bare = c.name.substr(c.name.find_last_of("/\\") + 1);
        const auto original = std::find_if(good.begin(), good.end(), [&](const Entry& e) {
            // The leading "/" is required, so "libggml.so" matches "whisper-b5130/libggml.so" but
            // not "whisper-b5130/libggml-base.so".
            return e.name.size() > bare.size() && e.name.ends_with("/" + bare);
        });
        ASSERT_NE(original, good.end());
        EXPECT_EQ(read_text(f.dir() / bare), c.unpacked ? "from " + c.name : original->content);
    }
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(f.dir())) names.insert(e.path().filename().string());
    const std::string marker = transcriber_ready_marker_path(f.dir(), f.settings.downloads).filename().string();
    EXPECT_EQ(names, (std::set<std::string>{kNames.program, kNames.whisper, kNames.core, kNames.base, kNames.cpu,
                                            kTranscriberModel, marker}));
    // Nothing lands in the two folders above the transcriber folder.
    std::set<std::string> above;
    for (auto& e : fs::directory_iterator(f.data.path)) above.insert(e.path().filename().string());
    EXPECT_EQ(above, std::set<std::string>{"whisper"});
    for (const auto& c : cases)
        EXPECT_FALSE(fs::exists(f.data.path.parent_path() / c.name.substr(c.name.find_last_of("/\\") + 1)));
}

TEST(TranscriberInstall, FailuresNameTheirCause) {
    const std::string zip = make_zip(good_entries());
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        std::string want;  // empty: any sentence but the fixed ones
        bool part_stays = false;
        bool package_stays = false;
    };
    // A service is started only for its URL and then stopped, so the URL names a port where
    // nothing answers.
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
             // The 404 page is larger than the expected file size, yet the answer is the status,
             // not kDownloadTooLarge.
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
             std::string z = make_zip({{kNames.program, "p"}, {kNames.whisper, "w"}, {kNames.core, "g"}});
             f.serve("/files/pkg.zip", z);
             // The spec is remade from z, so the download verifies and the failure comes only from
             // the package's contents. The verified package then stays on disk.
             f.settings.downloads.package = spec_for(f.settings.downloads.package.url, z, "whisper-bin-linux-x64.zip");
         },
         kPackageIncomplete, false, true},
        {"four files but no program",
         [](Fixture& f) {
             std::string z = make_zip(
                 {{kNames.whisper, "w"}, {kNames.core, "g"}, {kNames.base, "b"}, {kNames.other_cpu, "c"}});
             f.serve("/files/pkg.zip", z);
             f.settings.downloads.package = spec_for(f.settings.downloads.package.url, z, "whisper-bin-linux-x64.zip");
         },
         kPackageIncomplete, false, true},
        {"a damaged central directory",
         [](Fixture& f) {
             std::string z = make_zip(good_entries());
             const auto cd = z.find(std::string("PK\x01\x02", 4));
             ASSERT_NE(cd, std::string::npos);
             // The fourth byte of the first central directory record's signature is changed, so
             // the archive cannot be opened at all.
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
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.want);
        // part_stays is false in every row, so no partial download file remains after any of these
        // failures.
        EXPECT_EQ(fs::exists(f.dir() / "whisper-bin-linux-x64.part"), c.part_stays);
        EXPECT_EQ(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"), c.package_stays);
        EXPECT_FALSE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));
        EXPECT_FALSE(transcriber_ready(f.dir(), f.settings.downloads));
        // A refused download never moves the progress (an error page is not the file).
        if (c.want.rfind("The download answered", 0) == 0) {
            EXPECT_EQ(f.progress(), 0);
        }
    }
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
    // Encrypted with a passphrase the installer is not given; the error must be the reader's own
    // text.
    std::string encrypted = make_zip({{"README.md", "not unpacked, still checked"}, {kNames.program, "p"}},
                                     "zip:encryption=zipcrypt", "secret");
    // The first entry's local header damaged: the archive itself opens (its directory is
    // whole), so the entry is what is damaged, not the archive.
    std::string first_damaged = make_zip(good_entries());
    ASSERT_EQ(first_damaged.compare(0, 4, std::string("PK\x03\x04", 4)), 0);
    // The fourth byte of the archive's first local header signature is changed, while the central
    // directory stays intact.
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
        ASSERT_FALSE(got.ok());
        if (c.want) {
            EXPECT_EQ(got.error(), *c.want);
        } else {
            EXPECT_FALSE(got.error().empty());
            for (const char* fixed : {kPackageUnreadable, kPackageIncomplete, kDownloadChecksum, kPackageDamaged})
                EXPECT_NE(got.error(), fixed);
            // The encrypted README comes before the program, so the install stops before the
            // program is written.
            EXPECT_FALSE(fs::exists(f.dir() / kNames.program)) << got.error();
        }
        EXPECT_FALSE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));
        // The verified package stays in every row, ready for the next try.
        EXPECT_TRUE(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"));
    }
}

TEST(TranscriberInstall, AFailedReinstallNeverLeavesTheOldInstallReady) {
    // Installed once; then a file is removed from outside, and the re-install's package is
    // damaged after the program entry (it is unpacked before the damage is found).
    Fixture f(make_zip(good_entries()));
    {
        auto installed = install_transcriber(*f.notes, f.settings);
        ASSERT_TRUE(installed.ok()) << installed.error();
    }
    ASSERT_TRUE(transcriber_ready(f.dir(), f.settings.downloads));
    fs::remove(f.dir() / kNames.program);
    // Readiness checks the files as well as the marker, so removing the program is enough to make
    // it false.
    ASSERT_FALSE(transcriber_ready(f.dir(), f.settings.downloads));

    std::string damaged = make_zip(good_entries(), "zip:compression=store");
    auto at = damaged.find("cpu back end");
    ASSERT_NE(at, std::string::npos);
    // The cpu library comes after the program in good_entries, so the program is unpacked before
    // the CRC failure is found.
    damaged[at] = 'C';
    f.serve("/files/pkg.zip", damaged);
    f.settings.downloads.package = spec_for(f.settings.downloads.package.url, damaged, "whisper-bin-linux-x64.zip");
    // The marker of the same model (its name follows the model's digest) is the old one.
    ASSERT_TRUE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));

    auto app = services();
    auto started = notes_setup(*f.notes, app, f.settings);
    // notes_setup answers at once with busy set; the install runs on the runtime.
    EXPECT_EQ(started.value()["whisper"]["busy"], true);
    ASSERT_TRUE(wait_idle(*f.notes));
    EXPECT_TRUE(fs::exists(f.dir() / kNames.program));  // unpacked again before the damage
    // The failed re-install removes the old marker, so a partly replaced folder never reads as
    // ready.
    EXPECT_FALSE(fs::exists(transcriber_ready_marker_path(f.dir(), f.settings.downloads)));
    auto status = notes_status(*f.notes, app);
    EXPECT_EQ(status.value()["whisper"]["ready"], false);
    EXPECT_EQ(status.value()["whisper"]["error"], kPackageDamaged);
    // Not ready, so the next request starts another install.
    auto again = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(again.value()["whisper"]["busy"], true);
    ASSERT_TRUE(wait_idle(*f.notes));
    // The runtime is shut down only after the second install has gone idle.
    app.runtime->shutdown();
}

TEST(TranscriberInstall, FilesAlreadyPresentAreNotDownloadedAgain) {
    const std::string zip = make_zip(good_entries());
    Fixture f(zip);
    fs::create_directories(f.dir());
    // The exact bytes the specs expect are written in advance, so both files verify without any
    // download.
    std::ofstream(f.dir() / "whisper-bin-linux-x64.zip", std::ios::binary) << zip;
    std::ofstream(f.dir() / kTranscriberModel, std::ios::binary) << f.model;
    {
        auto installed = install_transcriber(*f.notes, f.settings);
        ASSERT_TRUE(installed.ok()) << installed.error();
    }
    EXPECT_TRUE(f.svc.requests().empty());
    EXPECT_EQ(f.progress(), 0);  // untouched until the task's end sets 100
    EXPECT_TRUE(transcriber_ready(f.dir(), f.settings.downloads));
    // The package file is removed after it is unpacked; the model stays.
    EXPECT_FALSE(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"));

    // With the package gone, a re-install (marker removed by hand) downloads it again.
    fs::remove(transcriber_ready_marker_path(f.dir(), f.settings.downloads));
    {
        auto installed = install_transcriber(*f.notes, f.settings);
        ASSERT_TRUE(installed.ok()) << installed.error();
    }
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
    // The model is still on disk, so only the package is fetched again.
    EXPECT_EQ(f.svc.requests_to("/files/model.bin").size(), 0u);
}

TEST(TranscriberInstall, ProgressCountsThePackageBeforeTheModelAndKeepsItsValueOnFailure) {
    Fixture f(make_zip(good_entries()));
    // Package 1,000 bytes of 10,000: after it, 9 % (1000 / 10000 * 95 = 9.5).
    std::string pkg(1000, 'p');
    f.serve("/files/pkg.zip", pkg);
    f.settings.downloads.package = spec_for(f.settings.downloads.package.url, pkg, "whisper-bin-linux-x64.zip");
    // Model size 9000 makes the total 10,000 bytes. The model answers 404, so progress stops after
    // the package, at 9.5 rounded down.
    f.settings.downloads.model.size = 9000;
    f.serve("/files/model.bin", "gone", 404);
    EXPECT_EQ(install_transcriber(*f.notes, f.settings).error(), std::string("The download answered 404."));
    EXPECT_EQ(f.progress(), 9);
    EXPECT_TRUE(fs::exists(f.dir() / "whisper-bin-linux-x64.zip"));  // verified files stay for the next try
}

TEST(TranscriberInstall, NoDataFolderFailsAtOnce) {
    Notes notes(make_notes_http_client(), "http://127.0.0.1:1", std::nullopt);
    // Called with its default settings, the install fails on the missing data folder with
    // kNoAppFolder.
    EXPECT_EQ(install_transcriber(notes).error(), std::string(kNoAppFolder));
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
    // The 300 ms delay keeps the first install running while the second call is made.
    r.delay = 300ms;
    f.svc.route("GET", "/files/pkg.zip", [r](const kf::testing::RecordedRequest&) { return r; });

    auto first = notes_setup(*f.notes, app, f.settings);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value()["whisper"]["busy"], true);
    // A fresh install answers with progress 0.
    EXPECT_EQ(first.value()["whisper"]["progress"], 0);
    auto second = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(second.value()["whisper"]["busy"], true);
    ASSERT_TRUE(wait_idle(*f.notes));
    app.runtime->shutdown();
    // One package request proves the second call started no second install.
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
    {
        std::lock_guard lk(f.notes->mu);
        EXPECT_EQ(f.notes->progress, 100);
        EXPECT_EQ(f.notes->setup_error, std::nullopt);
    }
    // Installed: nothing more starts and progress stays.
    auto third = notes_setup(*f.notes, app, f.settings);
    // Once installed, notes_setup starts nothing, reports busy false and keeps progress at 100.
    EXPECT_EQ(third.value()["whisper"]["busy"], false);
    EXPECT_EQ(third.value()["whisper"]["progress"], 100);
    EXPECT_EQ(f.svc.requests_to("/files/pkg.zip").size(), 1u);
}

TEST(NotesSetup, AFailureIsShownAndTheNextCallStartsAfresh) {
    Fixture f(make_zip(good_entries()));
    f.serve("/files/pkg.zip", "missing", 404);
    auto app = services();
    (void)notes_setup(*f.notes, app, f.settings);
    ASSERT_TRUE(wait_idle(*f.notes));
    {
        std::lock_guard lk(f.notes->mu);
        EXPECT_EQ(f.notes->setup_error, std::optional<std::string>("The download answered 404."));
    }
    auto status = notes_status(*f.notes, app);
    EXPECT_EQ(status.value()["whisper"]["error"], "The download answered 404.");
    EXPECT_EQ(status.value()["whisper"]["busy"], false);

    // The package now fails slowly with 503, so the second install is still running while its
    // answer is checked.
    f.svc.route("GET", "/files/pkg.zip", [](const kf::testing::RecordedRequest&) {
        ScriptedReply r;
        r.status = 503;
        r.delay = 200ms;
        return r;
    });
    auto again = notes_setup(*f.notes, app, f.settings);
    EXPECT_EQ(again.value()["whisper"]["busy"], true);
    EXPECT_EQ(again.value()["whisper"]["progress"], 0);
    // Starting afresh clears the previous error and resets progress to 0.
    EXPECT_TRUE(again.value()["whisper"]["error"].is_null());
    ASSERT_TRUE(wait_idle(*f.notes));
    app.runtime->shutdown();
}

}  // namespace
}  // namespace kf::notes
