// Required arguments through the dispatcher: any JSON shape that lacks the text argument is
// refused with the fixed sentence before any program runs or the browser opens.
#include "actions/catalogue.h"

#include <atomic>

#include <gtest/gtest.h>

#include "support/fake_programs.h"

namespace kf::actions {
namespace {

// Only counts calls; the URL itself is not kept.
class RecordingOpener : public platform::Opener {
public:
    bool open_url(const std::string&) override {
        ++opened;
        return true;
    }
    std::atomic<int> opened{0};
};

TEST(CatalogueRun, MissingArgumentsRunNothing) {
    testing::FakePrograms fakes;
    // Both Windows and Linux tool names are registered, so whichever one an action would start is
    // recorded as having run.
    const char* programs[] = {"powershell.exe", "winget.exe", "ping.exe", "netsh.exe", "ipconfig.exe",
                              "ping",           "nmcli",      "ip",       "xdg-open"};
    for (const char* p : programs) fakes.add(p, {{"ran", 0}});
    auto opener = std::make_shared<RecordingOpener>();
    platform::Services app;
    app.opener = opener;

    struct Action {
        const char* id;
        const char* key;
        const char* sentence;
    } actions[] = {
        {"startup.disable", "name", "name is missing"},         {"startup.enable", "name", "name is missing"},
        {"apps.install", "package", "package is missing"},      {"apps.update", "package", "package is missing"},
        {"network.ping_host", "address", "address is missing"}, {"browser.open_url", "url", "url is missing"},
    };
    for (const auto& a : actions) {
        // Each shape lacks a text value under the key: wrong types, null, a different key, or
        // arguments that are not an object at all.
        const json shapes[] = {
            json::object(),
            json{{a.key, 42}},
            json{{a.key, nullptr}},
            json{{a.key, true}},
            json{{a.key, json::array({"x"})}},
            json{{a.key, json{{"x", "y"}}}},
            json{{"other", "x"}},
            json::array({a.key, "x"}),
            json(std::string(a.key)),
            json(nullptr),
            json(3.5),
        };
        for (const auto& args : shapes) {
            auto r = run_action(a.id, args, {}, app);
            ASSERT_FALSE(r.ok()) << a.id << " " << args.dump();
            EXPECT_EQ(r.error(), a.sentence) << a.id << " " << args.dump();
        }
    }
    // The refusal comes before any program starts or the browser opens.
    for (const char* p : programs) EXPECT_FALSE(fakes.ran(p)) << p;
    EXPECT_EQ(opener->opened, 0);
}

}  // namespace
}  // namespace kf::actions
