// Home folders, application data and hard links, judged on the real disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "actions/files/tasks.h"

namespace fsys = std::filesystem;
using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;

namespace {

// Parent folders are made first so fixtures can name files at any depth, and the content is
// written in binary so sizes such as the 4096 bytes in the hard-link test are exact.
void write(const fsys::path& p, const std::string& content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Sets HOME for one test and puts the old value back.
class HomeVariable {
public:
    explicit HomeVariable(const std::string& value) {
        // old_ stays empty when HOME was unset, so the destructor removes HOME instead of leaving
        // it set to an empty string.
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", value.c_str(), 1);
    }
    ~HomeVariable() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

class HomeRules : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kf-home-rules-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // The temporary folder is made canonical so that paths built from it compare equal to the
        // resolved paths the code under test reports, such as env.home.
        base = fsys::canonical(tmpl);
        real_home = base / "people" / "ann";
        fsys::create_directories(real_home / "Documents");
        // The person's HOME names a link; the real folder lies elsewhere.
        fsys::create_directory_symlink(real_home, base / "home-link");
    }
    void TearDown() override { fsys::remove_all(base); }

    ActionResult run_on(const FileTaskEnv& env, const fsys::path& folder, const std::string& id,
                        json args = json::object()) {
        // Each call registers exactly one share, keyed by folder_key of its path, and passes that
        // key as the "folder" argument, so the action always runs against the folder under test.
        const std::string key = folder_key(folder.string());
        args["folder"] = key;
        return run_file_action_in(env, id, args, {Folder{key, folder.string(), "Shared"}});
    }

    fsys::path base, real_home;
};

TEST_F(HomeRules, TheRealHomeBehindALinkAndTheFoldersHoldingItAreRefused) {
    HomeVariable home((base / "home-link").string());
    const FileTaskEnv env = system_file_task_env();
    // HOME names the link, yet env.home is the folder the link leads to, so the rules below are
    // judged against the real home.
    EXPECT_EQ(env.home, real_home.string());

    struct Case {
        fsys::path folder;
        const char* error;  // nullptr: the task runs
    };
    const Case cases[] = {
        {real_home, "That folder cannot be shared."},
        {base / "people", "That folder cannot be shared."},  // holds the home folder
        {base, "That folder cannot be shared."},
        {base / "home-link", "That folder leads somewhere that cannot be shared."},  // the link itself
        {real_home / "Documents", nullptr},
    };
    // The real home and each folder that holds it, up to base, are refused with one message, and
    // the link gets a message of its own. A folder inside the home runs normally.
    for (const auto& c : cases) {
        auto r = run_on(env, c.folder, "files.list");
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.folder;
            EXPECT_EQ(r.error(), c.error) << c.folder;
        } else {
            EXPECT_TRUE(r.ok()) << c.folder << ": " << r.error();
        }
    }
}

TEST_F(HomeRules, ApplicationDataBelowTheSharedFolderIsNeitherListedNorReached) {
    HomeVariable home(real_home.string());
    const FileTaskEnv env = system_file_task_env();
    const fsys::path share = base / "share";
    // Every application-data folder holds a file named inside.txt, so the later search for
    // "inside" would find at least one match if any of these folders were reached.
    for (const char* name : {".config", ".local", ".cache", ".mozilla", ".thunderbird", ".pki", "keyrings",
                             ".password-store", ".gnupg", ".ssh"})
        write(share / name / "inside.txt", "private");
    write(share / "report.pdf", "r");
    // A harmless-looking link to application data is judged by where it leads.
    fsys::create_directory_symlink(share / ".config", share / "settings");

    auto listed = run_on(env, share, "files.list");
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::set<std::string> names;
    for (const auto& e : listed.value().data["items"]) names.insert(e["name"].get<std::string>());
    // The link "settings" is still listed by its own name. Only opening it is refused, because it
    // leads into .config.
    EXPECT_EQ(names, (std::set<std::string>{"report.pdf", "settings"}));

    // Nested paths such as .local/share and .password-store/x, and the path through the link, are
    // all refused with the same quoted-path message that split_relative_path gives.
    for (const char* path : {".config", ".local/share", ".mozilla", "keyrings", ".password-store/x", "settings"}) {
        auto r = run_on(env, share, "files.list", json{{"path", path}});
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), "\"" + std::string(path) + "\" is not a path this helper may use.") << path;
    }
    auto found = run_on(env, share, "files.search", json{{"query", "inside"}});
    ASSERT_TRUE(found.ok()) << found.error();
    // Zero matches shows that the search entered none of the application-data folders, including
    // the one reached through settings.
    EXPECT_EQ(found.value().data["matches"].size(), 0u);
}

TEST_F(HomeRules, HardLinksToOneFileAreOneFileForDuplicates) {
    HomeVariable home(real_home.string());
    const FileTaskEnv env = system_file_task_env();
    const fsys::path share = base / "share";
    write(share / "a.bin", std::string(4096, 'x'));
    fsys::create_directories(share / "sub");
    fsys::create_hard_link(share / "a.bin", share / "sub" / "a-link.bin");
    fsys::create_hard_link(share / "a.bin", share / "a-link2.bin");

    // All three names point at one file on disk, so they count as one file: no group is formed and
    // nothing is wasted.
    auto only_links = run_on(env, share, "files.find_duplicates");
    ASSERT_TRUE(only_links.ok()) << only_links.error();
    EXPECT_EQ(only_links.value().data["groups"].size(), 0u);
    EXPECT_EQ(only_links.value().data["wasted_bytes"], 0);

    // A real copy next to the links: one set of two, 4096 bytes wasted, not three times that.
    write(share / "copy.bin", std::string(4096, 'x'));
    auto with_copy = run_on(env, share, "files.find_duplicates");
    ASSERT_TRUE(with_copy.ok()) << with_copy.error();
    ASSERT_EQ(with_copy.value().data["groups"].size(), 1u);
    EXPECT_EQ(with_copy.value().data["groups"][0]["files"].size(), 2u);
    // The group holds two entries, the real copy and one of the three linked names. Only one extra
    // 4096-byte copy is counted as wasted.
    EXPECT_EQ(with_copy.value().data["wasted_bytes"], 4096);
}

}  // namespace
