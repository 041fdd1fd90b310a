// Shared folders against the loopback fake service: what is sent, what the service's
// answer must confirm, and that nothing changes here unless it does.
#include "helper/folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "actions/files/path_rules.h"
#include "commands_fixture.h"
#include "support/temp_dir.h"
#include "helper/requests.h"
#include "helper/state_view.h"

namespace kf::helper {
namespace {

using kf::actions::files::folder_key;
using kf::testing::ScriptedReply;
using testing::HelperFixture;
using testing::read_text;

// The device endpoint every folder change posts to; the cases count requests to it to prove
// whether anything was sent.
constexpr const char* kDevice = "/api/remote/device";
// The sentence the helper gives when the service cannot be reached, which the "service down" case
// expects word for word.
constexpr const char* kCannotReachText = "Can't reach Kelpford. Check the internet connection.";

// The folder picker as the person uses it: picks a path, cancels, or the dialog fails.
class FakePicker : public platform::Dialogs {
public:
    // Pick answers Chosen with `path`, Cancel returns a default-constructed PickedFolder, NotAPath
    // answers that kind, and Fail throws instead of returning.
    enum class Mode { Pick, Cancel, Fail, NotAPath };
    // Answers no to every question; these cases drive only the folder picker.
    bool ask(const std::string&, const std::string&, const std::string&, const std::string&) override { return false; }
    platform::PickedFolder pick_folder(const std::string& title) override {
        // The helper calls the picker from a pool thread, so the lock guards the recorded titles
        // and threads against the test thread's later reads.
        std::lock_guard lock(mu);
        // The title and the calling thread are kept so PickerOutcomes can check the dialog's
        // wording and that it never ran on the caller's thread.
        titles.push_back(title);
        threads.push_back(std::this_thread::get_id());
        platform::PickedFolder out;
        switch (mode) {
            case Mode::Pick:
                out.kind = platform::PickedFolder::Kind::Chosen;
                out.path = path;
                break;
            // Leaves `out` as constructed, with no path set, which is how a cancelled dialog comes
            // back.
            case Mode::Cancel: break;
            case Mode::NotAPath: out.kind = platform::PickedFolder::Kind::NotAPath; break;
            // The helper must turn this exception into kPickerClosed, as the "a failing picker"
            // case expects.
            case Mode::Fail: throw std::runtime_error("the dialog went away");
        }
        return out;
    }
    // Guards the two recording lists below; `mode` and `path` are set by the test between
    // commands.
    std::mutex mu;
    Mode mode = Mode::Pick;
    std::string path;
    std::vector<std::string> titles;
    std::vector<std::thread::id> threads;
};

// Where the cases' folders really are: a folder is shared only as it is on the disk.
const std::string& shop_base() {
#ifdef _WIN32
    // Not below the temporary folder, which lies inside AppData there.
    static const std::string base = "C:\\kf-folders-" + std::to_string(std::random_device{}());
#else
    // Static, so the folder lives for the whole run. canonical resolves links in the temporary
    // path, so the paths the cases build match the ones the disk reports.
    static const kf::testing::TempDir dir("kf-folders");
    static const std::string base = std::filesystem::canonical(dir.path).string();
#endif
    return base;
}

// The cases' folders in this platform's own form: "/data/Shop" is "<base>\\data\\Shop" on
// Windows, made when first named.
std::string native(std::string posix) {
#ifdef _WIN32
    // "/data/Shop" becomes "\\data\\Shop" so it can be appended to the drive-rooted base.
    std::replace(posix.begin(), posix.end(), '/', '\\');
#endif
    std::string path = shop_base() + posix;
    // The folder is created so it really exists. For example, native("/data/Shop/Photos") returns
    // shop_base() + "/data/Shop/Photos" and leaves that directory on disk.
    std::filesystem::create_directories(std::filesystem::path(path));
    return path;
}

// The folders without what they were when shared (which the disk decides).
std::vector<Folder> plain(std::vector<Folder> folders) {
    // `identity` is filled in from the disk when a folder is shared, so it is cleared before
    // comparing with folders built here, which never have one.
    for (auto& f : folders) f.identity.reset();
    return folders;
}

// A folder the system owns, which is never shared.
#ifdef _WIN32
const std::string kRefusedFolder = "C:\\Windows\\System32";
#else
// Used by the "a refused path sends nothing" case, whose expected sentence begins with this path.
const std::string kRefusedFolder = "/etc/ssl";
#endif

// Builds the folder the way the helper does, with its key made by the path rules from the path.
Folder folder(const std::string& path, const std::string& label) { return Folder{folder_key(path), path, label}; }

// The reply body in the service's shape, {"folders":[{"key","path","label"},…]}. The request
// carries only label and path; keys are made on this side.
json echo_of(const std::vector<Folder>& list) {
    json out = json::array();
    for (const auto& f : list) out.push_back({{"key", f.key}, {"path", f.path}, {"label", f.label}});
    return json{{"folders", out}};
}

// Each case builds its own helper, but the fixture's picker is shared, so its mode, path and
// recorded lists carry over between cases in a loop.
class FoldersTest : public HelperFixture {
protected:
    void SetUp() override {
        HelperFixture::SetUp();
        // Installs the fake picker in the app, so helper_add_folder opens it instead of a real
        // dialog.
        app.dialogs = picker;
    }
    // Connects with `folders` already shared.
    void connect_with(const std::vector<Folder>& folders) {
        // Connects first, then overwrites the device's folder list under the helper's lock.
        connect();
        {
            std::lock_guard lock(helper->mu);
            helper->device->folders = folders;
        }
        // Saved so the record file on disk matches the starting list; the failure cases compare
        // that file byte for byte.
        save_helper_state(*helper);
    }
    // An empty list when no device is connected, so cases where the computer is removed can still
    // be compared.
    std::vector<Folder> stored() {
        std::lock_guard lock(helper->mu);
        return helper->device ? helper->device->folders : std::vector<Folder>{};
    }
    // Only the `what` of each activity entry, in log order.
    std::vector<std::string> activity_whats() {
        std::lock_guard lock(helper->mu);
        std::vector<std::string> out;
        for (const auto& e : helper->log) out.push_back(e.what);
        return out;
    }
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
};

// Both folders exist on disk under shop_base() once these constants are built.
const Folder kInvoices = folder(native("/data/Shop/Invoices"), "Invoices");
// The label "Shop photos" differs from the folder name, so it shows when a label is derived rather
// than kept.
const Folder kPhotos = folder(native("/data/Shop/Photos"), "Shop photos");

// The edge cases: every case starts connected with `shared`, runs one command, and the
// service answers `reply` (or is down).
TEST_F(FoldersTest, EdgeCases) {
    enum class Op { Add, Remove };
    struct Case {
        const char* name;
        std::vector<Folder> shared;
        Op op;
        std::string arg;                      // the picked path, or the key to remove
        std::optional<ScriptedReply> reply;   // nothing: the service is down
        json sent;                            // the folders array sent; null: nothing sent
        std::optional<std::string> sentence;  // the failure; nothing: success
        std::vector<Folder> stored_after;     // on success
        std::string recorded;                 // the activity entry on success
    };
    // The folders array as sent: label and path only, with no key.
    const json invoices_sent = json::array({{{"label", "Invoices"}, {"path", native("/data/Shop/Invoices")}}});
    const json both_sent = json::array({{{"label", "Invoices"}, {"path", native("/data/Shop/Invoices")}},
                                        {{"label", "Shop photos"}, {"path", native("/data/Shop/Photos")}}});
    // The label the helper derives from the folder name "Photos" when a folder is added through
    // the picker.
    const Folder photos_default = folder(native("/data/Shop/Photos"), "Photos");
    // The same folder in other spellings: its key decides, and the path rules make the key.
    const bool case_folds = folder_key(native("/data/shop/INVOICES")) == kInvoices.key;
    // A 200 JSON reply with the given body.
    auto ok = [](json body) { return ScriptedReply{200, body.dump(), "application/json", {}, false, {}}; };
    auto status = [](int code, std::string body) {
        return ScriptedReply{code, body, "application/json", {}, false, {}};
    };

    // What the cases pin down. Removing an unknown key still sends the whole current list and
    // succeeds once it is confirmed. The reply confirms only by its set of keys; its order, paths
    // and labels are ignored, and the list kept here is stored. An empty, absent or unreadable
    // "folders" confirms an empty list. A key listed twice, or a key missing from the reply, fails
    // with kFoldersNotConfirmed. A refused path is rejected before anything is sent.
    std::vector<Case> cases = {
        {"add a new folder: label from its name",
         {kInvoices},
         Op::Add,
         native("/data/Shop/Photos"),
         ok(echo_of({kInvoices, photos_default})),
         json::array({{{"label", "Invoices"}, {"path", native("/data/Shop/Invoices")}},
                      {{"label", "Photos"}, {"path", native("/data/Shop/Photos")}}}),
         std::nullopt,
         {kInvoices, photos_default},
         "Shared the folder " + native("/data/Shop/Photos")},
        {"add the same folder with slashes at the end",
         {kInvoices},
         Op::Add,
         native("/data/Shop/Invoices//"),
         ok(echo_of({kInvoices})),
         invoices_sent,
         std::nullopt,
         {kInvoices},
         "Shared the folder " + native("/data/Shop/Invoices//")},
        {"add the same folder in other letter case",
         {kInvoices},
         Op::Add,
         native("/data/shop/INVOICES"),
         ok(case_folds ? echo_of({kInvoices})
                       : echo_of({kInvoices, folder(native("/data/shop/INVOICES"), "INVOICES")})),
         case_folds ? invoices_sent
                    : json::array({{{"label", "Invoices"}, {"path", native("/data/Shop/Invoices")}},
                                   {{"label", "INVOICES"}, {"path", native("/data/shop/INVOICES")}}}),
         std::nullopt,
         case_folds ? std::vector<Folder>{kInvoices}
                    : std::vector<Folder>{kInvoices, folder(native("/data/shop/INVOICES"), "INVOICES")},
         "Shared the folder " + native("/data/shop/INVOICES")},
        {"remove a key that is not shared",
         {kInvoices},
         Op::Remove,
         "f0000000000",
         ok(echo_of({kInvoices})),
         invoices_sent,
         std::nullopt,
         {kInvoices},
         "Stopped sharing a folder"},
        {"remove the last folder, reply empty",
         {kInvoices},
         Op::Remove,
         kInvoices.key,
         ok(json{{"folders", json::array()}}),
         json::array(),
         std::nullopt,
         {},
         "Stopped sharing a folder"},
        {"remove the last folder, reply without folders",
         {kInvoices},
         Op::Remove,
         kInvoices.key,
         ok(json::object()),
         json::array(),
         std::nullopt,
         {},
         "Stopped sharing a folder"},
        {"remove the last folder, folders unreadable",
         {kInvoices},
         Op::Remove,
         kInvoices.key,
         ok(json{{"folders", json::array({{{"key", 5}}})}}),
         json::array(),
         std::nullopt,
         {},
         "Stopped sharing a folder"},
        {"same keys in another order with other paths and labels",
         {kInvoices, kPhotos},
         Op::Remove,
         "f0000000000",
         ok(json{{"folders", json::array({{{"key", kPhotos.key}, {"path", "C:\\elsewhere"}, {"label", "x"}},
                                          {{"key", kInvoices.key}, {"path", "/other"}, {"label", "y"}}})}}),
         both_sent,
         std::nullopt,
         {kInvoices, kPhotos},
         "Stopped sharing a folder"},
        {"a key listed twice is no confirmation",
         {kInvoices, kPhotos},
         Op::Remove,
         "f0000000000",
         ok(json{{"folders", json::array({{{"key", kPhotos.key}, {"path", "a"}, {"label", "a"}},
                                          {{"key", kPhotos.key}, {"path", "b"}, {"label", "b"}}})}}),
         both_sent,
         std::string(kFoldersNotConfirmed),
         {},
         ""},
        {"a key missing from the reply",
         {kInvoices},
         Op::Add,
         native("/data/Shop/Photos"),
         ok(echo_of({kInvoices})),
         json::array({{{"label", "Invoices"}, {"path", native("/data/Shop/Invoices")}},
                      {{"label", "Photos"}, {"path", native("/data/Shop/Photos")}}}),
         std::string(kFoldersNotConfirmed),
         {},
         ""},
        {"a refused path sends nothing",
         {kInvoices},
         Op::Add,
         kRefusedFolder,
         std::nullopt,
         nullptr,
         kRefusedFolder +
             " cannot be shared. Choose a folder of your own files (not Windows, program folders, AppData or a "
             "whole user folder).",
         {},
         ""},
        {"500 with a message",
         {kInvoices},
         Op::Remove,
         kInvoices.key,
         status(500, R"({"message":"Folders are switched off for this business."})"),
         json::array(),
         std::string("Folders are switched off for this business."),
         {},
         ""},
        {"500 without a message",
         {kInvoices},
         Op::Remove,
         kInvoices.key,
         status(500, "oops"),
         json::array(),
         std::string("Could not save the folders."),
         {},
         ""},
        {"service down",
         {kInvoices},
         Op::Remove,
         kInvoices.key,
         std::nullopt,
         json::array(),
         std::string(kCannotReachText),
         {},
         ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        // A fresh helper for each case; "service down" points it at a closed address so the
        // request fails to connect.
        make_helper(c.reply ? service.base_url() : closed_address());
        connect_with(c.shared);
        // Only when the service is up, so its reply answers every request to the device endpoint.
        if (c.reply) always(kDevice, *c.reply);
        // For Add this is the path the picker returns. For Remove the picker is unused and `arg`
        // is passed to helper_remove_folder as the key.
        picker->path = c.arg;
        // Snapshots of the record file and the shell's events, taken before the command, so a
        // failing case can prove neither changed.
        const std::string file_before = read_text(record_path());
        const size_t events_before = shell->sent().size();

        auto r = c.op == Op::Add ? helper_add_folder(*helper, app) : helper_remove_folder(*helper, app, c.arg);

        // The bodies of the requests to the device endpoint whose action is "folders".
        auto bodies = device_bodies("folders");
        if (c.sent.is_null()) {
            EXPECT_TRUE(bodies.empty());
        } else if (c.reply) {
            ASSERT_EQ(bodies.size(), 1u);
            EXPECT_EQ(bodies[0], (json{{"action", "folders"}, {"folders", c.sent}}));
        }
        if (c.sentence) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.sentence);
            // Nothing changed here: not the list, not the file (byte for byte), not the log.
            EXPECT_EQ(stored(), c.shared);
            EXPECT_EQ(read_text(record_path()), file_before);
            EXPECT_TRUE(activity_whats().empty());
            EXPECT_EQ(shell->sent().size(), events_before);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        // `plain` is needed because the stored folders now carry the identity the disk gave them.
        EXPECT_EQ(plain(stored()), c.stored_after);
        // What was saved to the record file equals the list in memory, identity included.
        EXPECT_EQ(load_helper_state(*helper)->folders, stored());
        EXPECT_EQ(activity_whats(), std::vector<std::string>{c.recorded});
        // The entry comes after the emit: neither the answer nor the event carries it yet.
        EXPECT_TRUE(r.value()["log"].empty());
        ASSERT_GT(shell->sent().size(), events_before);
        const json event = shell->sent().back().payload;
        EXPECT_TRUE(event["log"].empty());
        // The event carries the folder list after the change, one entry per stored folder.
        EXPECT_EQ(event["folders"].size(), c.stored_after.size());
        // The command's answer is the very payload emitted to the shell.
        EXPECT_EQ(r.value(), event);
        // The next view has it.
        EXPECT_EQ(helper_state_view(*helper)["log"][0]["what"], c.recorded);
    }
}

TEST_F(FoldersTest, PickerOutcomes) {
    struct Case {
        const char* name;
        bool connected;
        FakePicker::Mode mode;
        std::optional<std::string> sentence;  // nothing: answers the view unchanged
    };
    const std::vector<Case> cases = {
        {"cancel answers the view", true, FakePicker::Mode::Cancel, std::nullopt},
        {"a failing picker", true, FakePicker::Mode::Fail, std::string(kPickerClosed)},
        {"not a file-system path", true, FakePicker::Mode::NotAPath, std::string(kFolderNotUsable)},
        {"not connected: the picker opens first", false, FakePicker::Mode::Pick, std::string(kNotConnected)},
    };
    // A reply is scripted so that a request, if one were made, would succeed; each case then
    // asserts that none was made.
    always_json(kDevice, 200, echo_of({kInvoices}).dump());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        make_helper(service.base_url());
        // The not-connected case skips this step, yet the picker still opens before the helper
        // reports kNotConnected.
        if (c.connected) connect_with({});
        picker->mode = c.mode;
        picker->path = kInvoices.path;
        // The picker's recorded titles carry over between cases, so the count before the command
        // is kept to check exactly one new pick.
        const size_t picks = picker->titles.size();
        const std::string file_before = read_text(record_path());

        auto r = helper_add_folder(*helper, app);

        ASSERT_EQ(picker->titles.size(), picks + 1);
        EXPECT_EQ(picker->titles.back(), "Choose a folder your helpers may work in");
        // The picker ran on a pool thread, never on the caller's.
        EXPECT_NE(picker->threads.back(), std::this_thread::get_id());
        // No outcome of the picker alone reaches the service: not cancel, not failure, not a
        // non-path, and not a pick while disconnected.
        EXPECT_TRUE(service.requests_to(kDevice).empty());
        EXPECT_TRUE(activity_whats().empty());
        EXPECT_EQ(read_text(record_path()), file_before);
        if (c.sentence) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.sentence);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            // A cancel succeeds and answers the same state view a fresh read would give.
            EXPECT_EQ(r.value(), helper_state_view(*helper));
        }
    }
}

TEST_F(FoldersTest, WithoutUsableCredentialsNothingIsSent) {
    connect_with({kInvoices});
    // The stored credentials can no longer be unprotected, so the helper must treat the computer
    // as not connected.
    protection->fail_unprotect = true;
    auto r = helper_remove_folder(*helper, app, kInvoices.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This computer is not connected.");
    EXPECT_TRUE(service.requests_to(kDevice).empty());
    // The failed remove leaves the shared list as it was.
    EXPECT_EQ(stored(), std::vector<Folder>{kInvoices});
}

TEST_F(FoldersTest, KeysAndLabelsAreMadeHereFirstOccurrenceWins) {
    connect_with({});
    // The reply's labels "x" and "y" differ from those sent; the stored labels below show that the
    // reply's labels are not taken.
    always_json(kDevice, 200,
                echo_of({folder(native("/data/Shop/Invoices"), "x"), folder(native("/data/Shop/Photos"), "y")}).dump());
    // Handed-in keys are ignored, a blank label is named after the folder, the second
    // occurrence of a folder is dropped, and a label with spaces around it is kept as it is.
    auto r = sync_folders(*helper, app,
                          {Folder{"fdeadbeef00", native("/data/Shop/Invoices/"), " \u00a0 "},
                           Folder{"", native("/data/Shop/Photos"), "  My photos "},
                           Folder{"", native("/data/Shop/Invoices"), "Second"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The blank label became "Invoices" from the folder's name, and the trailing slash is gone
    // from the stored path. The "Second" entry for the same folder was dropped.
    EXPECT_EQ(plain(stored()), (std::vector<Folder>{folder(native("/data/Shop/Invoices"), "Invoices"),
                                                    folder(native("/data/Shop/Photos"), "  My photos ")}));
    // The answer lists folders with the key made here, the derived label and the path without the
    // trailing slash.
    EXPECT_EQ(r.value()["folders"][0], (json{{"key", kInvoices.key}, {"label", "Invoices"}, {"path", kInvoices.path}}));
}

TEST_F(FoldersTest, AnAnswerForAComputerRemovedOrConnectedAnewIsNotStoredNorClaimed) {
    struct Case {
        const char* name;
        bool connect_anew;  // else the computer is removed while the request is in flight
        const char* sentence;
    };
    const Case cases[] = {
        {"removed meanwhile", false, "This computer is not connected."},
        {"connected anew meanwhile", true, "The server did not confirm the same folders; nothing was changed here."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        make_helper(service.base_url());
        connect_with({});
        // The reply is held back 300 ms, leaving a window in which the other thread changes the
        // device while the request is in flight.
        kf::testing::ScriptedReply slow{
            200, echo_of({kInvoices}).dump(), "application/json", std::chrono::milliseconds(300), false, {}};
        always(kDevice, slow);
        picker->path = kInvoices.path;
        std::optional<Saved> anew;
        // Waits until the request has reached the service, then changes the device under the
        // helper's lock, before the delayed reply arrives.
        std::thread remover([&] {
            service.wait_for_requests(kDevice, 1);
            std::lock_guard lock(helper->mu);
            if (c.connect_anew) {
                // A different device id and token with no folders, standing for the computer being
                // connected again.
                Saved next = *helper->device;
                next.device_id += 1;
                next.token = "bmV3LXRva2Vu";
                next.folders.clear();
                helper->device = next;
                anew = next;
            } else {
                helper->device.reset();
            }
        });
        auto r = helper_add_folder(*helper, app);
        remover.join();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.sentence);
        EXPECT_TRUE(activity_whats().empty());
        std::lock_guard lock(helper->mu);
        // The device is exactly what the other thread left: empty when removed, or the new record
        // with no folders. The stale answer stored nothing.
        EXPECT_EQ(helper->device, anew);
    }
}

}  // namespace
}  // namespace kf::helper
