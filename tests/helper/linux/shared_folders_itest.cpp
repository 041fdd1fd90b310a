// Sharing folders on the real disk, with real links: a folder is shared only when every
// file task would work in it, and a shared folder swapped or moved since is refused at use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "actions/files/path_rules.h"
#include "helper/folders.h"
#include "helper/requests.h"
#include "helper/state_view.h"
#include "support/environment.h"
#include "../commands_fixture.h"

namespace kf::helper {
namespace {

namespace fsys = std::filesystem;
using kf::actions::files::folder_key;
using kf::testing::RecordedRequest;
using kf::testing::ScriptedReply;
using testing::HelperFixture;

constexpr const char* kDevice = "/api/remote/device";
constexpr const char* kLeadsElsewhere = "That folder leads somewhere that cannot be shared.";

class OnePick : public platform::Dialogs {
public:
    bool ask(const std::string&, const std::string&, const std::string&, const std::string&) override { return false; }
    platform::PickedFolder pick_folder(const std::string&) override {
        platform::PickedFolder out;
        out.kind = platform::PickedFolder::Kind::Chosen;
        out.path = path;
        return out;
    }
    std::string path;
};

void write(const fsys::path& p, const std::string& content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string refused(const fsys::path& p) {
    return p.string() +
           " cannot be shared. Choose a folder of your own files (not Windows, program folders, AppData or a whole user "
           "folder).";
}

// A person whose HOME is a link to the real home folder, and a folder beside it holding links.
class SharedFolders : public HelperFixture {
protected:
    void SetUp() override {
        HelperFixture::SetUp();
        base = fsys::canonical(root);
        real_home = base / "people" / "ann";
        write(real_home / "Documents" / "private" / "letter.txt", "dear");
        write(base / "people" / "bob" / "Documents" / "bob.txt", "bob");
        write(base / "shop" / "Invoices" / "march.pdf", "pdf");
        fsys::create_directory_symlink(real_home, base / "people" / "ann-link");
        home = std::make_unique<kf::testing::EnvGuard>("HOME", (base / "people" / "ann-link").string());
        fsys::create_directories(base / "links");
        app.dialogs = picker;
        // The service confirms whatever it is sent.
        service.route("POST", kDevice, [](const RecordedRequest& r) {
            json folders = json::array();
            const json body = json::parse(r.body);
            for (const auto& f : body["folders"])
                folders.push_back(
                    {{"key", folder_key(f["path"].get<std::string>())}, {"path", f["path"]}, {"label", f["label"]}});
            return ScriptedReply{200, json{{"folders", folders}}.dump()};
        });
        connect();
    }
    void TearDown() override {
        home.reset();
        HelperFixture::TearDown();
    }

    std::vector<Folder> stored() {
        std::lock_guard lock(helper->mu);
        return helper->device ? helper->device->folders : std::vector<Folder>{};
    }
    size_t activity_count() {
        std::lock_guard lock(helper->mu);
        return helper->log.size();
    }
    // A file task in `folder`, through the catalogue's own entry point.
    kf::actions::ActionResult list_in(const Folder& folder) {
        return kf::actions::run_file_action("files.list", json{{"folder", folder.key}}, {folder}, app);
    }
    Result<json> add(const fsys::path& picked) {
        picker->path = picked.string();
        return helper_add_folder(*helper, app);
    }

    fsys::path base, real_home;
    std::unique_ptr<kf::testing::EnvGuard> home;
    std::shared_ptr<OnePick> picker = std::make_shared<OnePick>();
};

TEST_F(SharedFolders, WhatEveryFileTaskWouldRefuseIsRefusedWhenAdded) {
    fsys::create_directory_symlink(real_home, base / "links" / "whole-home");
    fsys::create_directory_symlink("/etc", base / "links" / "system");
    fsys::create_directory_symlink(base / "shop" / "Invoices", base / "links" / "invoices");
    struct Case {
        fsys::path picked;
        bool shared;
    };
    const Case cases[] = {
        {base / "links" / "whole-home", false},              // a link to the home folder
        {base / "links" / "system", false},                  // a link to /etc
        {real_home, false},                                  // the real folder behind a HOME that is a link
        {base / "people", false},                            // holds a home folder
        {base / "links" / "invoices", false},                // a link itself, whatever it leads to
        {base / "people" / "ann-link" / "Documents", true},  // through a link higher up
        {base / "shop" / "Invoices", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked.string());
        service.clear_requests();
        connect();
        auto r = add(c.picked);
        // One rule: a folder is shared exactly when a file task in it runs.
        Folder as_named{folder_key(c.picked.string()), c.picked.string(), "x", std::nullopt};
        EXPECT_EQ(list_in(as_named).ok(), c.shared);
        if (!c.shared) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), refused(c.picked));
            EXPECT_TRUE(device_bodies("folders").empty());
            EXPECT_TRUE(stored().empty());
            EXPECT_EQ(activity_count(), 0u);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        // The page and the service keep the path the person picked, not where it leads.
        ASSERT_EQ(stored().size(), 1u);
        const Folder f = stored()[0];
        EXPECT_EQ(f.path, c.picked.string());
        EXPECT_EQ(r.value()["folders"][0]["path"], c.picked.string());
        EXPECT_EQ(device_bodies("folders")[0]["folders"][0]["path"], c.picked.string());
        struct stat st {};
        ASSERT_EQ(::stat(c.picked.c_str(), &st), 0);
        ASSERT_TRUE(f.identity);
        EXPECT_EQ(*f.identity, (FolderIdentity{fsys::canonical(c.picked).string(), st.st_dev, st.st_ino}));
        EXPECT_EQ(load_helper_state(*helper)->folders, stored());
        auto listed = list_in(f);
        EXPECT_TRUE(listed.ok()) << listed.error();
    }
}

TEST_F(SharedFolders, AFolderThatIsNoLongerTheOneSharedIsRefusedAtUse) {
    enum class Change { None, SwappedForALink, ReplacedByANewFolder, LinkAboveRetargeted };
    struct Case {
        const char* name;
        Change change;
        bool through_home_link;
    };
    const Case cases[] = {
        {"unchanged", Change::None, false},
        {"unchanged, through a link higher up", Change::None, true},
        {"swapped for a link to another folder", Change::SwappedForALink, false},
        {"replaced by a new folder of the same name", Change::ReplacedByANewFolder, false},
        {"the link higher up now leads elsewhere", Change::LinkAboveRetargeted, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        const fsys::path shared = c.through_home_link ? base / "people" / "ann-link" / "Documents"
                                                      : base / "shop" / "Invoices";
        auto r = add(shared);
        ASSERT_TRUE(r.ok()) << r.error();
        const Folder f = stored().at(0);
        switch (c.change) {
            case Change::None: break;
            case Change::SwappedForALink:
                // Someone who can write beside it swaps it for a link to the person's documents.
                fsys::rename(shared, base / "shop" / "Invoices.old");
                fsys::create_directory_symlink(real_home / "Documents", shared);
                break;
            case Change::ReplacedByANewFolder:
                fsys::rename(shared, base / "shop" / "Invoices.old");
                write(shared / "planted.txt", "x");
                break;
            case Change::LinkAboveRetargeted:
                fsys::remove(base / "people" / "ann-link");
                fsys::create_directory_symlink(base / "people" / "bob", base / "people" / "ann-link");
                break;
        }
        auto listed = list_in(f);
        if (c.change == Change::None) {
            EXPECT_TRUE(listed.ok()) << listed.error();
        } else {
            ASSERT_FALSE(listed.ok());
            EXPECT_EQ(listed.error(), kLeadsElsewhere);
            auto found = kf::actions::run_file_action("files.search", json{{"folder", f.key}, {"query", "t"}}, {f},
                                                      app);
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error(), kLeadsElsewhere);
        }
        // Put things back for the next case.
        if (c.change == Change::SwappedForALink || c.change == Change::ReplacedByANewFolder) {
            fsys::remove_all(shared);
            fsys::rename(base / "shop" / "Invoices.old", shared);
        }
        if (c.change == Change::LinkAboveRetargeted) {
            fsys::remove(base / "people" / "ann-link");
            fsys::create_directory_symlink(real_home, base / "people" / "ann-link");
        }
    }
}

TEST_F(SharedFolders, ARecordFromBeforeIsStillRefusedWhenItsFolderBecameALink) {
    // Kept before what the folder was is known: only its path tells.
    const fsys::path shared = base / "shop" / "Invoices";
    Folder old{folder_key(shared.string()), shared.string(), "Invoices", std::nullopt};
    auto before = list_in(old);
    ASSERT_TRUE(before.ok()) << before.error();
    fsys::rename(shared, base / "shop" / "Invoices.old");
    fsys::create_directory_symlink(real_home / "Documents", shared);
    auto after = list_in(old);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), kLeadsElsewhere);
}

}  // namespace
}  // namespace kf::helper
