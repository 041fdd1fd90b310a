/*
 * Table-driven checks of how kelpford links are read and acted on. query_param reads one
 * form-decoded query value, decide_deep_link turns a URL into a LinkAction (Enroll with a
 * normalised code, SignIn with a page to show, or None), and link_from_args picks the link out of
 * a start's arguments. Later cases drive the handlers through fake shells: on_open_url_listener
 * with a JSON array of links, single_instance_callback with a second start's arguments, and
 * setup_links for a first start, whose replay waits on a virtual clock. QueuedShell logs window
 * work only when the runtime's main queue runs it, so a case drains that queue before reading the
 * log.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/atomic_file.h"

#include "main/links.h"
#include "main/app_context.h"

namespace kf::shell {
namespace {

// Wraps the string in a QUrl so the case tables can hold plain C strings.
QUrl url(const std::string& s) { return QUrl(QString::fromStdString(s)); }

// The table pins the rules: with a repeated key the first pair wins, empty pairs are skipped, '+'
// and %20 both give a space, a bare key or an absent key gives an empty string, keys match
// case-sensitively but after percent-decoding, and only the first '=' splits, so "code==2" yields
// "=2".
TEST(QueryParam, FirstPairWinsAndFormDecoding) {
    struct Case {
        const char* link;
        const char* key;
        const char* want;
    } cases[] = {
        {"kelpford://x?code=abc&code=def", "code", "abc"},
        {"kelpford://x?&&code=a+b%20c&", "code", "a b c"},
        {"kelpford://x?code", "code", ""},
        {"kelpford://x?Code=1", "code", ""},
        {"kelpford://x", "code", ""},
        {"kelpford://x?c%6Fde=yes", "code", "yes"},
        {"kelpford://x?code=%FF", "code", "\xEF\xBF\xBD"},
        {"kelpford://x?a=1&code==2", "code", "=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(url(c.link), c.key), c.want) << c.link;
}

// An enrolment code is trimmed at both ends of spaces, whether raw, '+', %20 or the multi-byte
// escapes in the fifth case, then upper-cased, and must then read KP-, five letters or digits,
// '-', five more. Escaped letters and hyphens count once decoded. Any non-ASCII byte inside the
// code, a wrong prefix, '_' or a wrong length gives None. The scheme matches in any case, but the
// host must be exactly "enroll".
TEST(DeepLink, EnrolmentCodes) {
    struct Case {
        const char* link;
        const char* code;  // nullptr: ignored
    } cases[] = {
        {"kelpford://enroll?code=KP-ABCDE-FGHJK", "KP-ABCDE-FGHJK"},
        {"kelpford://enroll?code=%20kp-abcde-12345%20", "KP-ABCDE-12345"},
        {"kelpford://enroll?code=+kp-abcde-12345+", "KP-ABCDE-12345"},
        {"kelpford://enroll?code=%4B%50-ABCDE-FGHJK", "KP-ABCDE-FGHJK"},
        {"kelpford://enroll?code=%C2%A0KP-ABCDE-FGHJK%E3%80%80", "KP-ABCDE-FGHJK"},
        {"kelpford://enroll?code=KP-ABCDE-FGHJK&code=KP-XXXXX-XXXXX", "KP-ABCDE-FGHJK"},
        {"kelpford://enroll?code=KP-ABCDE%2DFGHJK", "KP-ABCDE-FGHJK"},
        {"kelpford://enroll?code=KP-ABCDE-FGH%C4%B0K", nullptr},
        {"kelpford://enroll?code=", nullptr},
        {"kelpford://enroll?code=%20%20", nullptr},
        {"KELPFORD://enroll?code=KP-ABCDE-FGHJK", "KP-ABCDE-FGHJK"},
        {"kelpford://enroll?code=KP-ABCDE-FGHJ", nullptr},
        {"kelpford://enroll?code=KP-ABCDE-FGHJKL", nullptr},
        {"kelpford://enroll?code=KX-ABCDE-FGHJK", nullptr},
        {"kelpford://enroll?code=KP-ABCDE_FGHJK", nullptr},
        {"kelpford://enroll?code=KP-ABCD%C3%89-FGHJK", nullptr},
        {"kelpford://enroll", nullptr},
        {"other://enroll?code=KP-ABCDE-FGHJK", nullptr},
        {"kelpford://enrol?code=KP-ABCDE-FGHJK", nullptr},
    };
    // Each accepted link must give Enroll with exactly the normalised code; every other must give
    // None, never an Enroll carrying a bad code.
    for (const auto& c : cases) {
        auto a = decide_deep_link(url(c.link));
        if (c.code) {
            EXPECT_EQ(a.kind, LinkAction::Kind::Enroll) << c.link;
            EXPECT_EQ(a.code, c.code) << c.link;
        } else {
            EXPECT_EQ(a.kind, LinkAction::Kind::None) << c.link;
        }
    }
}

// A sign-in link needs a code of exactly 48 characters and a state of 32 to 64; digits and the
// letters a to f in either case pass, and a single 'g' in either field rejects the link.
TEST(DeepLink, SignInLinks) {
    const std::string code48(48, 'a');
    // Upper-case letters and digits in one code, so neither is rejected.
    const std::string mixed = std::string(24, 'A') + std::string(24, '0');
    struct Case {
        std::string code, state;
        bool ok;
    } cases[] = {
        {code48, std::string(32, 'f'), true},
        {mixed, std::string(64, 'F'), true},
        {std::string(47, 'a'), std::string(32, 'f'), false},
        {std::string(49, 'a'), std::string(32, 'f'), false},
        {code48, std::string(31, 'f'), false},
        {code48, std::string(65, 'f'), false},
        {std::string(47, 'a') + "g", std::string(32, 'f'), false},
        {code48, std::string(31, 'f') + "g", false},
    };
    // Code and state are carried unchanged into the page path, which the handlers below pass to
    // show_main_window.
    for (const auto& c : cases) {
        auto a = decide_deep_link(url("kelpford://auth?code=" + c.code + "&state=" + c.state));
        if (c.ok) {
            EXPECT_EQ(a.kind, LinkAction::Kind::SignIn);
            EXPECT_EQ(a.code, "desktop-auth.html?code=" + c.code + "&state=" + c.state);
        } else {
            EXPECT_EQ(a.kind, LinkAction::Kind::None) << c.code << " " << c.state;
        }
    }
    // Oversized links are not links the service hands out.
    EXPECT_EQ(decide_deep_link(url("kelpford://auth?code=" + code48 + "&state=" + std::string(32, 'f') +
                                   "&x=" + std::string(5000, 'x')))
                  .kind,
              LinkAction::Kind::None);
}

// A link counts only when the arguments are exactly the program and one link of a listed scheme:
// --hidden alone, a link followed by --hidden, an https address or an empty list all give nothing.
TEST(SecondStart, OnlyProgramPlusOneLinkCounts) {
    std::vector<std::string> schemes{"kelpford"};
    const std::string link = "kelpford://enroll?code=KP-ABCDE-FGHJK";
    EXPECT_TRUE(link_from_args({"/usr/bin/kelpford", link}, schemes));
    EXPECT_FALSE(link_from_args({"/usr/bin/kelpford"}, schemes));
    EXPECT_FALSE(link_from_args({"/usr/bin/kelpford", "--hidden"}, schemes));
    EXPECT_FALSE(link_from_args({"/usr/bin/kelpford", link, "--hidden"}, schemes));
    EXPECT_FALSE(link_from_args({"/usr/bin/kelpford", "https://kelpford.com/"}, schemes));
    EXPECT_FALSE(link_from_args({}, schemes));
}

// A link pasted or handed over with raw spaces reads as a browser reads it: the ends are
// trimmed, inner spaces are "%20", and the enrolment code is then trimmed like any other.
TEST(LinkText, RawSpacesAroundTheCodeAreAccepted) {
    std::vector<std::string> schemes{"kelpford"};
    struct Case {
        std::string arg;
        const char* code;  // nullptr: no enrolment
    } cases[] = {
        {"kelpford://enroll?code= kp-abcde-12345 ", "KP-ABCDE-12345"},
        {"  kelpford://enroll?code=KP-ABCDE-12345\n", "KP-ABCDE-12345"},
        {"kelpford://enroll?code=\tKP-ABCDE-12345  &x=1", "KP-ABCDE-12345"},
        {"kelpford://enroll?code=KP-ABCDE -12345", nullptr},
        {"kelpford://enroll?code=KP-ABCDE-12345%", nullptr},
        {" ", nullptr},
    };
    // An argument that link_from_args refuses leaves a default LinkAction, whose kind must then be
    // None. A raw inner space becomes %20 and breaks the code's format, and a trailing lone '%' is
    // refused.
    for (const auto& c : cases) {
        auto link = link_from_args({"/usr/bin/kelpford", c.arg}, schemes);
        auto a = link ? decide_deep_link(*link) : LinkAction{};
        if (c.code) {
            EXPECT_EQ(a.kind, LinkAction::Kind::Enroll) << c.arg;
            EXPECT_EQ(a.code, c.code) << c.arg;
        } else {
            EXPECT_EQ(a.kind, LinkAction::Kind::None) << c.arg;
        }
    }
}

// Records the page of each show_main_window call, "" when none is given, and ignores every other
// call, so a case can compare pages alone.
class RecordingShell : public platform::Shell {
public:
    std::vector<std::string> pages;
    void emit_event(const std::string&, const std::string&, const json&) override {}
    void set_tray_tooltip(const std::string&) override {}
    void set_tray_item(const std::string&, const std::string&, std::optional<bool>, std::optional<bool>) override {}
    void show_main_window(const std::optional<std::string>& page) override { pages.push_back(page.value_or("")); }
    void open_window(const std::string&) override {}
};

// The payload must be a JSON array of strings that all parse as URLs; one bad or non-string
// element, a non-array or broken JSON drops the whole event before any link is acted on. Valid
// URLs that are not valid links are each ignored. Links that pass are handled in array order:
// sign-in shows its page, enrolment passes its code to set_pending_code.
TEST(LinkEvent, EachLinkOfAWellFormedPayloadIsHandledInOrder) {
    const std::string enroll = "kelpford://enroll?code=%20kp-abcde-12345%20";
    const std::string auth = "kelpford://auth?code=" + std::string(48, 'a') + "&state=" + std::string(32, 'B');
    const std::string auth_page = "desktop-auth.html?code=" + std::string(48, 'a') + "&state=" + std::string(32, 'B');
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> codes;
        std::vector<std::string> pages;
    } cases[] = {
        {"one enrolment link", "[\"" + enroll + "\"]", {"KP-ABCDE-12345"}, {}},
        {"two links in order", "[\"" + auth + "\",\"" + enroll + "\"]", {"KP-ABCDE-12345"}, {auth_page}},
        {"a bad element drops the whole event", "[\"" + enroll + "\",\"not a url\"]", {}, {}},
        {"a non-string element drops the whole event", "[\"" + enroll + "\",7]", {}, {}},
        {"not an array", "\"" + enroll + "\"", {}, {}},
        {"not JSON", "[\"" + enroll, {}, {}},
        {"an invalid link among valid URLs changes nothing",
         "[\"kelpford://enroll?code=KP-1\",\"https://x.invalid/\"]",
         {},
         {}},
        {"empty array", "[]", {}, {}},
    };
    // A fresh App and shell per case, so no code or page carries over from an earlier case.
    for (const auto& c : cases) {
        App app;
        auto shell = std::make_shared<RecordingShell>();
        app.services.shell = shell;
        std::vector<std::string> codes;
        app.set_pending_code = [&](const std::string& code) { codes.push_back(code); };
        on_open_url_listener(app, c.payload);
        EXPECT_EQ(codes, c.codes) << c.name;
        EXPECT_EQ(shell->pages, c.pages) << c.name;
    }
}

// Like the real shell, window work goes through the main thread's queue.
class QueuedShell : public platform::Shell {
public:
    // log_ is the caller's vector; it must outlive every task posted here, which is why each test
    // shuts the runtime down before its log goes out of scope.
    explicit QueuedShell(std::shared_ptr<Runtime> rt, std::vector<std::string>& log) : rt_(std::move(rt)), log_(log) {}
    void emit_event(const std::string&, const std::string&, const json&) override {}
    void set_tray_tooltip(const std::string&) override {}
    void set_tray_item(const std::string&, const std::string&, std::optional<bool>, std::optional<bool>) override {}
    // The entry is written only when the main queue runs the task, so the log's order is the
    // queue's order.
    void show_main_window(const std::optional<std::string>& page) override {
        rt_->post_to_main([this, page] { log_.push_back("main:" + page.value_or("")); });
    }
    void open_window(const std::string& label) override {
        rt_->post_to_main([this, label] { log_.push_back("open:" + label); });
    }

private:
    std::shared_ptr<Runtime> rt_;
    std::vector<std::string>& log_;
};

// A second start first acts on its link, then brings the main window forward with no page.
// Enrolment shows up as "open:helper" through the stub below, and a sign-in link as the auth page
// before "main:". With --hidden, with no link, or with a link followed by --hidden, only the plain
// "main:" remains.
TEST(SecondStart, TheLinkIsHandledFirstThenTheMainWindowComesForward) {
    const std::string auth = "kelpford://auth?code=" + std::string(48, 'a') + "&state=" + std::string(32, 'b');
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"/usr/bin/kelpford", "kelpford://enroll?code=kp-abcde-fghjk"}, {"open:helper", "main:"}},
        {{"/usr/bin/kelpford", auth},
         {"main:desktop-auth.html?code=" + std::string(48, 'a') + "&state=" + std::string(32, 'b'), "main:"}},
        {{"/usr/bin/kelpford", "--hidden"}, {"main:"}},
        {{"/usr/bin/kelpford"}, {"main:"}},
        {{"/usr/bin/kelpford", "kelpford://enroll?code=KP-ABCDE-FGHJK", "--hidden"}, {"main:"}},
    };
    for (const auto& c : cases) {
        AppContext ctx;
        ctx.config.plugins = plugin_settings("https://kelpford.com", "");
        App app;
        app.context = &ctx;
        app.services.runtime = std::make_shared<Runtime>();
        std::vector<std::string> log;  // touched only on the (serial) main queue
        app.services.shell = std::make_shared<QueuedShell>(app.services.runtime, log);
        // Stands in for the real pending-code step by opening a window named "helper", so an
        // enrolment leaves a mark in the log.
        app.set_pending_code = [&app](const std::string&) { app.services.shell->open_window("helper"); };
        single_instance_callback(app, Handover{"/", c.args});
        // call_on_main waits for its task's result, and the queue is serial, so once it returns
        // every task posted earlier has run.
        app.services.runtime->call_on_main([] { return 0; });  // drain the queue
        EXPECT_EQ(log, c.want) << c.args.back();
        // Stops the runtime while log still exists, since queued tasks write through the shell's
        // reference to it.
        app.services.runtime->shutdown();
    }
}

// A start by a link: the scheme is registered for this user and the link is acted on 1.5 s
// after the setup step.
TEST(StartupLinks, RegisteredAndReplayedAfterOneAndAHalfSeconds) {
    // A per-process folder, so runs in parallel do not share the written desktop entry.
    auto home = std::filesystem::temp_directory_path() / ("kf-startlinks-" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    // Registration writes the desktop entry under this folder, where it is read back after the
    // cases.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "", 1);  // no xdg-mime: this test must not touch the desktop's own choices
    const std::string auth = "kelpford://auth?code=" + std::string(48, 'c') + "&state=" + std::string(40, 'd');
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"/opt/kelpford/bin/kelpford", auth},
         {"main:desktop-auth.html?code=" + std::string(48, 'c') + "&state=" + std::string(40, 'd')}},
        {{"/opt/kelpford/bin/kelpford", "--hidden"}, {}},
        {{"/opt/kelpford/bin/kelpford", auth, "--hidden"}, {}},
    };
    for (const auto& c : cases) {
        AppContext ctx;
        ctx.config.plugins = plugin_settings("https://kelpford.com", "");
        App app;
        app.context = &ctx;
        app.exe_path = "/opt/kelpford/bin/kelpford";
        // A held virtual clock lets no delay pass on its own; the runtime times its delayed work
        // on it, so the test decides when the 1.5 s are up.
        auto clock = std::make_shared<VirtualClock>();
        clock->hold(true);
        app.services.runtime = std::make_shared<Runtime>(clock);
        std::vector<std::string> log;
        app.services.shell = std::make_shared<QueuedShell>(app.services.runtime, log);
        // With --hidden, even after a link, no replay is scheduled: no wait is recorded and
        // nothing reaches the log.
        setup_links(app, c.args);
        if (!c.want.empty()) {
            // Blocks until the replay waits on the clock; the one recorded wait must be exactly
            // 1500 ms.
            ASSERT_TRUE(clock->wait_until_waiting(1));
            EXPECT_EQ(clock->waits(), std::vector<Millis>{std::chrono::milliseconds(1500)});
            app.services.runtime->call_on_main([] { return 0; });
            EXPECT_TRUE(log.empty());  // nothing before the 1.5 s are up
            // The delayed task runs asynchronously after the advance, so the log size is polled
            // for up to 15 s, read on the main thread, where the log is written.
            clock->advance(std::chrono::milliseconds(1500));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (std::chrono::steady_clock::now() < until) {
                if (app.services.runtime->call_on_main([&] { return log.size(); }) >= c.want.size()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            EXPECT_TRUE(clock->waits().empty());
        }
        // A final drain, then an exact match, so no window work beyond the one page took place.
        app.services.runtime->call_on_main([] { return 0; });
        EXPECT_EQ(log, c.want) << c.args.back();
        app.services.runtime->shutdown();
    }
    // The entry must name the program by its quoted path with %u and list the scheme's MIME type;
    // with PATH empty, only this file, not the desktop's handler choice, can be checked.
    std::string entry;
    {
        auto read_back = read_file(home / "data" / "applications" / "com.kelpford.desktop.desktop");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        entry = std::move(*read_back);
    }
    EXPECT_NE(entry.find("\nExec=\"/opt/kelpford/bin/kelpford\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/kelpford;\n"), std::string::npos) << entry;
    // PATH is restored for later tests in this process; XDG_DATA_HOME is unset rather than
    // restored.
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kf::shell
