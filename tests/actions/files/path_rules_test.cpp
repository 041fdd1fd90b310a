/*
 * Unit tests that pin down the pure path and name rules with tables of literal inputs and expected
 * outputs, touching no disk. Each test drives one helper, so a table works as a specification of
 * that helper's edges: where a unit switches, where a length stops being allowed, which component
 * boundary counts, which case or separator differences are ignored. Helpers that take a PathStyle
 * are run under both W and P.
 */
#include <gtest/gtest.h>

#include "actions/files/entry.h"
#include "actions/files/path_rules.h"

using namespace kf::actions::files;

namespace {

const PathStyle W = PathStyle::Windows;
const PathStyle P = PathStyle::Posix;

TEST(FormatSize, Table) {
    const std::pair<std::uint64_t, const char*> cases[] = {{0, "0 bytes"},
                                                           {1, "1 bytes"},
                                                           {1023, "1023 bytes"},
                                                           {1024, "1.0 KB"},
                                                           {1280, "1.2 KB"},
                                                           {1536, "1.5 KB"},
                                                           {1048575, "1024.0 KB"},
                                                           {1048576, "1.0 MB"},
                                                           {1099511627776ULL, "1.0 TB"},
                                                           {1ULL << 60, "1048576.0 TB"}};
    // Units step by 1024. The plain byte count has no singular form ("1 bytes"). 1280 is 1.25 KB,
    // and a tie like that is not rounded up, so it shows 1.2. The unit is chosen from the raw
    // value, so 1048575 stays in KB and rounds to 1024.0. TB is the largest unit, so 2^60 shows as
    // 1048576.0 TB.
    for (auto [n, want] : cases) EXPECT_EQ(format_size(n), want) << n;
}

TEST(ShareableFolder, WindowsTable) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"  c:/Users/Ann/Documents/ ", "c:\\Users\\Ann\\Documents"},
        {"C:", std::nullopt},
        {"C:\\", std::nullopt},
        {"D:\\Projects", "D:\\Projects"},
        {"D:\\Windows", std::nullopt},
        {"C:\\Program Files (x86)\\App", std::nullopt},
        {"D:\\windows.old", "D:\\windows.old"},
        {"C:\\Users", std::nullopt},
        {"C:\\Users\\Ann", std::nullopt},
        {"C:\\Users\\Ann\\Documents", "C:\\Users\\Ann\\Documents"},
        {"C:\\Users\\Ann\\OneDrive", std::nullopt},
        {"C:\\Users\\Ann\\OneDrive - Firm", std::nullopt},
        {"C:\\Users\\Ann\\OneDrive\\Work", "C:\\Users\\Ann\\OneDrive\\Work"},
        {"C:\\Documents and Settings\\Ann\\Pictures", "C:\\Documents and Settings\\Ann\\Pictures"},
        {"C:\\Users\\Ann\\AppData\\Local\\Stuff", std::nullopt},
        {"D:\\Keys\\.ssh", std::nullopt},
        {"D:\\backup\\id_rsa_old", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"folder", std::nullopt},
        {"C:folder", std::nullopt},
        {"1:\\name", std::nullopt},
        {"C:\\a:b", std::nullopt},
        {"C:\\a\\\\b", std::nullopt},
        {"C:\\a\\.\\b", std::nullopt},
        {"C:\\a|b", std::nullopt},
        {"C:\\a\tb", std::nullopt},
    };
    // Accepted folders have surrounding spaces and a trailing separator trimmed and forward
    // slashes turned into backslashes. The drive letter keeps its case. Drive roots, system
    // folders, the Users folder and a user's own folder are refused. So are a OneDrive root, with
    // or without a suffix, AppData, and secret names. windows.old passes because system folders
    // are matched as whole names. UNC, relative and drive-relative forms are refused, as are empty
    // or "." components, extra colons and characters such as | or a tab.
    for (const auto& c : cases) EXPECT_EQ(check_shareable_folder(c.in, W), c.want) << c.in;

    // "D:\" plus 397 characters is exactly 400 characters long and is accepted. One more character
    // is refused.
    std::string at400 = "D:\\" + std::string(397, 'x');
    EXPECT_TRUE(check_shareable_folder(at400, W).has_value());
    EXPECT_FALSE(check_shareable_folder(at400 + "x", W).has_value());
}

TEST(ShareableFolder, PosixTable) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/", std::nullopt},
        {"  /srv/data ", std::nullopt},
        {"/etc", std::nullopt},
        {"/usr/share/doc", std::nullopt},
        {"/lib64/x", std::nullopt},
        {"/var/tmp/x", std::nullopt},
        {"/home", std::nullopt},
        {"/home/ann", std::nullopt},
        {"/home/ann/", std::nullopt},
        {"/home/ann/Documents/", "/home/ann/Documents"},
        {"/home/ann/.config/app", std::nullopt},
        {"/home/ann/.local/share/x", std::nullopt},
        {"/home/ann/.cache", std::nullopt},
        {"/home/ann/.ssh", std::nullopt},
        {"/home/ann/.mozilla/firefox", std::nullopt},
        {"/home/ann/.thunderbird", std::nullopt},
        {"/home/ann/.pki/nssdb", std::nullopt},
        {"/home/ann/.password-store", std::nullopt},
        {"/home/ann/.gnupg", std::nullopt},
        {"/home/ann/Documents/keyrings", std::nullopt},
        {"/home/ann/Documents/.CONFIG", std::nullopt},
        {"/data", std::nullopt},   // holds the home folder given below
        {"/data/an", "/data/an"},  // a name that merely begins like it
        {"/data/ann/Projects", "/data/ann/Projects"},
        {"/data/ann", std::nullopt},  // the home folder given below
        {"/tmp/share", "/tmp/share"},
        {"relative/path", std::nullopt},
        {"/a//b", std::nullopt},
        {"/a/../b", std::nullopt},
        {"/a/b|c", std::nullopt},
    };
    // The third argument sets the home folder to /data/ann. That folder and /data, which holds it,
    // are refused, while /data/an passes because the match is per component. /home and /home/ann
    // are refused even though they are not the given home. Application-data names are refused at
    // any depth and in any case, for example .CONFIG under Documents. /tmp/share passes but
    // /var/tmp/x does not.
    for (const auto& c : cases) EXPECT_EQ(check_shareable_folder(c.in, P, "/data/ann"), c.want) << c.in;
}

TEST(FolderKey, CaseAndShape) {
    // Keys ignore case, so the two spellings of one Windows folder share a key.
    EXPECT_EQ(folder_key("D:\\Data"), folder_key("d:\\DATA"));
    EXPECT_NE(folder_key("D:\\Data"), folder_key("D:\\Data2"));
    auto k = folder_key("D:\\Data");
    // Eleven characters: a leading 'f' followed by ten hex digits.
    EXPECT_EQ(k.size(), 11u);
    EXPECT_EQ(k[0], 'f');
    EXPECT_EQ(k, "fdea903ed49");  // first five bytes of the SHA-256 of d:\\data
    EXPECT_EQ(folder_key("abc"), "fba7816bf8f");
}

TEST(Names, AllowedTable) {
    const std::pair<std::string, bool> cases[] = {
        {"report.pdf", true},
        {"Q3 numbers", true},
        {"", false},
        {".", false},
        {"..", false},
        {"name.", false},
        {"name ", false},
        {"a:b", false},
        {"con", false},
        {"CON.txt", false},
        {"Com1.log", false},
        {"lpt9", false},
        {"comx", false},
        {"nul.tar.gz", false},
        {"appdata", false},
        {"AppData", false},
        {".env", false},
        {"server.KEY", false},
        {"console", true},
        {"com10", true},
        {"com", true},
        {"coms1", true},
        {"lpt10", true},
        {"auxiliary.txt", true},
        {std::string(120, 'a'), true},
        {std::string(121, 'a'), false},
        {"a\x7f"
         "b",
         false},
        {"tab\there", false},
        {"\xc2\x85x", false},
        {"\xc3\xa9t\xc3\xa9", true},
    };
    // Names of 120 characters are allowed and 121 are not. A trailing dot or space, a colon and
    // control characters are refused. Reserved device stems are refused in any case, with or
    // without an extension, while longer lookalikes such as console, com10 and lpt10 pass. Secret
    // names such as .env and server.KEY, and AppData, are refused here as well.
    for (const auto& [name, want] : cases) EXPECT_EQ(is_allowed_name(name), want) << name;
}

TEST(Names, SecretAndSensitive) {
    for (const char* n :
         {".env", ".SSH", ".aws", ".gnupg", ".git-credentials", ".env.", ".env.local", "id_rsa", "id_ed25519_work",
          "ID_RSA.pub", ".pem", "a.pem", "x.KEY", "c.p12", "c.pfx", "db.kdbx", "putty.ppk"})
        EXPECT_TRUE(is_secret_file_name(n)) << n;
    for (const char* n : {"env", "environment", "my.env", "keys", "key.txt", "rsa_id"})
        EXPECT_FALSE(is_secret_file_name(n)) << n;
    // AppData is sensitive but not secret, so the two checks are separate lists.
    EXPECT_TRUE(is_sensitive_name("APPDATA"));
    EXPECT_FALSE(is_secret_file_name("AppData"));
}

TEST(Names, ForbiddenExtensionTable) {
    const std::pair<std::string, bool> cases[] = {
        {"setup.EXE", true}, {" Tool.cmd ", true}, {"x.url..", true},    {"shortcut.appref-ms", true}, {"a.b.js", true},
        {".exe", true},      {"exe", false},       {"notes.txt", false}, {"archive.exe.txt", false},   {"js", false},
    };
    // Only the last extension counts, matched in any case after surrounding spaces and trailing
    // dots are dropped. So "x.url.." is caught, "archive.exe.txt" is not, and ".exe" counts while
    // a bare "exe" does not.
    for (const auto& [name, want] : cases) EXPECT_EQ(has_forbidden_extension(name), want) << name;
}

TEST(SplitRelativePath, Table) {
    using V = std::vector<std::string>;
    const std::pair<std::string, V> ok_cases[] = {{"", {}},
                                                  {".", {}},
                                                  {"/", {}},
                                                  {"\\", {}},
                                                  {"a\\\\b//c/", {"a", "b", "c"}},
                                                  {"/docs/Report.pdf", {"docs", "Report.pdf"}}};
    // Empty input, "." and a lone separator of either kind yield no components. Repeated or mixed
    // separators and a leading or trailing separator are collapsed away.
    for (const auto& [in, want] : ok_cases) {
        auto r = split_relative_path(in);
        ASSERT_TRUE(r.ok()) << in;
        EXPECT_EQ(*r, want) << in;
    }
    for (const char* in : {"a/../b", "a/./b", "docs/.git-credentials", "x/AppData/y", "a/con"}) {
        auto r = split_relative_path(in);
        ASSERT_FALSE(r.ok()) << in;
        // "." and ".." components, secret or sensitive names at any depth, and device names all
        // fail. The message quotes the input exactly as given.
        EXPECT_EQ(r.error(), "\"" + std::string(in) + "\" is not a path this helper may use.");
    }
}

TEST(DisplayPath, WindowsForms) {
    EXPECT_EQ(display_path("\\\\?\\C:\\Data\\a.txt", W), "C:\\Data\\a.txt");
    EXPECT_EQ(display_path("\\\\?\\UNC\\srv\\x", W), "\\\\srv\\x");
    EXPECT_EQ(display_path("C:\\x", W), "C:\\x");
    // A byte that is not valid UTF-8 is replaced, so the displayed path is always valid text.
    EXPECT_EQ(display_path("/tmp/a\xff", P), "/tmp/a\xef\xbf\xbd");
    EXPECT_EQ(display_path("/tmp/a\xE2\x82z", P), "/tmp/a\xef\xbf\xbdz");  // one U+FFFD for a cut sequence
}

TEST(RelativeDisplayPath, BothStyles) {
    const std::string root = "\\\\?\\C:\\Data";
    EXPECT_EQ(relative_display_path(root, "C:\\Data\\Sub\\a.txt", W), "Sub\\a.txt");
    EXPECT_EQ(relative_display_path(root, "\\\\?\\C:\\Data\\Sub\\a.txt", W), "Sub\\a.txt");
    EXPECT_EQ(relative_display_path(root, "\\\\?\\C:\\Data", W), "");
    // Paths outside the root come back whole. Data2 is not inside Data because the match stops at
    // a component boundary.
    EXPECT_EQ(relative_display_path(root, "C:\\Other\\b.txt", W), "C:\\Other\\b.txt");
    EXPECT_EQ(relative_display_path(root, "C:\\Data2\\b.txt", W), "C:\\Data2\\b.txt");
    EXPECT_EQ(relative_display_path("/srv/share", "/srv/share/Sub/a.txt", P), "Sub/a.txt");
    EXPECT_EQ(relative_display_path("/srv/share", "/srv/share2/a", P), "/srv/share2/a");
    EXPECT_FALSE(path_inside("/srv/share", "/srv/share2", P));
    EXPECT_TRUE(path_inside("/srv/share", "/srv/share", P));
}

TEST(PathHelpers, ParentAndLast) {
    // The parent keeps the trailing backslash of a drive root. A drive root has no parent.
    EXPECT_EQ(parent_path("\\\\?\\C:\\Data\\a.txt", W), "\\\\?\\C:\\Data");
    EXPECT_EQ(parent_path("\\\\?\\C:\\Data", W), "\\\\?\\C:\\");
    EXPECT_EQ(parent_path("\\\\?\\C:\\", W), std::nullopt);
    EXPECT_EQ(parent_path("/a", P), "/");
    EXPECT_EQ(last_component("/a/b", P), "b");
    // "/" has no last component, so callers must handle nullopt.
    EXPECT_EQ(last_component("/", P), std::nullopt);
}

TEST(Wildcard, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool want;
    };
    const Case cases[] = {
        {"*", "anything.txt", true},
        {"*", "", true},
        {"a*", "A", true},
        {"a*", "abc", true},
        {"?b", "ab", true},
        {"?b", "b", false},
        {"?b", "abb", false},
        {"*.txt", "notes.TXT", true},
        {"*.txt", "notes.txt.bak", false},
        {"a*b*c", "aXbYbZc", true},
        {"inv*2024?.pdf", "Invoice-2024a.PDF", true},
        {"inv*2024?.pdf", "invoice2024.pdf", false},
        {"inv*2024?.pdf", "invoice-2024ab.pdf", false},
        {"\xc3\x89t\xc3\xa9*", "\xc3\xa9T\xc3\x89.txt", true},
    };
    // The whole name must match, ignoring case. "?" takes exactly one character and "*" any run,
    // including an empty one. "invoice2024.pdf" fails because "?" finds no character between 2024
    // and .pdf.
    for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(Dates, FiletimeAndCivil) {
    // 2024-03-05 00:00:00 UTC = 1709596800; file time = (secs + 11644473600) * 1e7
    std::uint64_t ft = (1709596800ULL + 11644473600ULL) * 10000000ULL + 9999999ULL;
    EXPECT_EQ(filetime_to_unix(static_cast<std::uint32_t>(ft >> 32), static_cast<std::uint32_t>(ft)), 1709596800);
    EXPECT_EQ(filetime_to_unix(0, 5), 0);            // before 1970
    EXPECT_EQ(filetime_to_unix(0x80000000u, 0), 0);  // negative as signed
    auto d = civil_from_days(1709596800 / 86400);
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.month, 3u);
    EXPECT_EQ(d.day, 5u);
    auto e = civil_from_days(0);
    EXPECT_EQ(e.year, 1970);
    EXPECT_EQ(e.month, 1u);
    // Day 11016 falls on a leap day, which checks February 29 in a year divisible by 400.
    auto leap = civil_from_days(11016);  // 2000-02-29
    EXPECT_EQ(leap.month, 2u);
    EXPECT_EQ(leap.day, 29u);
}

}  // namespace
