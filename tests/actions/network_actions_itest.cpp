#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "actions/linux/network_sources.h"
#include "actions/network_actions.h"
#include "actions/operations.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "support/fake_programs.h"
#include "support/files.h"

namespace kf::actions {
namespace {

using kf::testing::FakePrograms;
using kf::testing::FakeReply;
using kf::testing::read_fixture;
using Args = std::vector<std::string>;

TEST(PingActionTest, RunsPingWithTheRebuiltAddress) {
    FakePrograms fake;
    // The fixture's output yields 3 replies out of 4 with an average of about 10 ms; its loss line
    // is passed through into details.
    fake.add("ping", {{read_fixture("actions/network_ping_iputils.txt"), 0}});
    auto r = network_ping_host(json{{"address", "192.168.1.50"}}, platform::Services{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "192.168.1.50 answered 3 of 4 pings (about 10 ms).");
    EXPECT_EQ(r.value().data["average_ms"], 10);
    EXPECT_NE(r.value().details.find("25% packet loss"), std::string::npos);
    // The address is handed over as the last, separate argument after fixed flags: numeric output,
    // 4 pings, a 1-second wait.
    EXPECT_EQ(fake.calls("ping"), (std::vector<Args>{{"-n", "-c", "4", "-W", "1", "192.168.1.50"}}));
}

TEST(PingActionTest, BadArgumentsRunNothing) {
    FakePrograms fake;
    fake.add("ping", {{"", 0}});
    // Any arguments without a string address, including a non-object, null or a number, give the
    // same missing-address error.
    for (const json& args : {json::object(), json{{"address", 192}}, json::array({"192.168.1.5"}), json(nullptr),
                             json("192.168.1.5"), json{{"address", nullptr}}}) {
        auto r = network_ping_host(args, platform::Services{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "address is missing") << args.dump();
    }
    // A public address, a shell command tail, an option prefix and a trailing space are all
    // refused. Only a bare office-network address passes, and nothing runs.
    for (const char* a : {"8.8.8.8", "192.168.1.5; reboot", "-f 192.168.1.5", "192.168.1.5 "}) {
        auto r = network_ping_host(json{{"address", a}}, platform::Services{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Only one address on the office network can be checked (like 192.168.1.50).");
    }
    EXPECT_TRUE(fake.calls("ping").empty());
}

// A Unix socket that a resolver service would listen on, in a private folder.
struct ResolverSocket {
    std::filesystem::path dir;
    std::string path;
    int fd = -1;
    ResolverSocket() {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kf-resolver-XXXXXX").string();
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (dir / "io.systemd.Resolve").string();
    }
    // Binds the socket file; with `listening`, something answers on it.
    void bind_it(bool listening) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr was zeroed, so the copied path is followed by a NUL.
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        if (listening) {
            // Without listen the file exists but nothing accepts, which stands for a socket left
            // by a stopped service.
            ASSERT_EQ(::listen(fd, 4), 0);
        }
    }
    ~ResolverSocket() {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        // Removes the private folder together with the socket file inside it.
        std::filesystem::remove_all(dir, ec);
    }
};

TEST(FlushDnsActionTest, ClearsThroughResolvectlWhenTheResolverRuns) {
    FakePrograms fake;
    // The first reply succeeds, and the second fails with error text that becomes the task's error
    // with its newline trimmed.
    fake.add("resolvectl", {{"", 0}, {"", 1, "Failed to flush caches: Access denied\n"}});
    ResolverSocket resolver;
    resolver.bind_it(true);
    auto ok = flush_dns_linux(resolver.path);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok.value().message, "Cleared the saved internet addresses.");
    auto failed = flush_dns_linux(resolver.path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to flush caches: Access denied");
    EXPECT_EQ(fake.calls("resolvectl"), (std::vector<Args>{{"flush-caches"}, {"flush-caches"}}));
}

TEST(FlushDnsActionTest, WithoutAResolverCacheSaysSoAndRunsNothing) {
    FakePrograms fake;
    // This reply would be a failure, but it is never used: the task decides from the socket alone
    // that there is no resolver.
    fake.add("resolvectl",
             {{"", 1, "Failed to flush caches: Unit dbus-org.freedesktop.resolve1.service not found.\n"}});
    ResolverSocket missing;  // no socket file at all
    ResolverSocket stale;    // a socket file left behind by a stopped service
    stale.bind_it(false);
    for (const std::string& where : {missing.path, stale.path}) {
        auto r = flush_dns_linux(where);
        ASSERT_TRUE(r.ok()) << where << ": " << r.error();
        EXPECT_EQ(r.value().message, "This computer keeps no saved internet addresses, so there was nothing to clear.");
    }
    EXPECT_TRUE(fake.calls("resolvectl").empty());
}

// The four times run from 0.04 to 0.07 ms, so the average rounds to 0 and the message says under 1
// ms.
TEST(PingActionTest, RepliesUnderAMillisecondReadUnderOneMs) {
    FakePrograms fake;
    std::string out = "PING 192.168.1.50 (192.168.1.50) 56(84) bytes of data.\n";
    for (int i = 1; i <= 4; ++i)
        out += "64 bytes from 192.168.1.50: icmp_seq=" + std::to_string(i) + " ttl=64 time=0.0" +
               std::to_string(i + 3) + " ms\n";
    fake.add("ping", {{out, 0}});
    auto r = network_ping_host(json{{"address", "192.168.1.50"}}, platform::Services{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "192.168.1.50 answered 4 of 4 pings (under 1 ms).");
    EXPECT_EQ(r.value().data["average_ms"], 0);
}

TEST(SharingActionTest, RunsTheScriptThroughPowerShell) {
    FakePrograms fake;
    // The first reply has three extra bytes ahead of its JSON and a trailing CR LF, and must still
    // be read. The second is a failure with error text; the third exits 0 but holds only a
    // warning.
    fake.add("powershell.exe",
             {{"\xEF\xBB\xBF{\"profiles\":[{\"network\":\"Office\",\"adapter\":\"Ethernet\",\"category\":\"Private\"}],"
               "\"discovery\":{\"Domain\":false,\"Private\":true,\"Public\":false},"
               "\"sharing\":{\"Domain\":false,\"Private\":false,\"Public\":false}}\r\n",
               0},
              {"", 1, "Get-NetFirewallRule : Access denied\r\n"},
              {"WARNING: something\r\n", 0}});
    auto r = network_sharing_status(json::object(), platform::Services{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(
        r.value().message,
        "This computer is on a Private network (\"Office\"). Network Discovery is on and File and Printer Sharing "
        "is off. Other computers and printers may not see this one until both are on.");
    auto calls = fake.calls("powershell.exe");
    ASSERT_EQ(calls.size(), 1u);
    // The script is passed as the sixth argument, after -Command, with the shared prelude put in
    // front of it.
    ASSERT_EQ(calls[0].size(), 6u);
    EXPECT_EQ(calls[0][4], "-Command");
    EXPECT_EQ(calls[0][5], std::string(kPowerShellPrelude) + kSharingScript);

    // The error text is appended to the generic message; with no JSON and no error text, only the
    // generic message is left.
    EXPECT_EQ(network_sharing_status(json::object(), platform::Services{}).error(),
              "Could not read the sharing settings. Get-NetFirewallRule : Access denied");
    EXPECT_EQ(network_sharing_status(json::object(), platform::Services{}).error(),
              "Could not read the sharing settings.");
}

TEST(AdaptersActionTest, ReadsThisComputersInterfaces) {
    // Every interface but loopback, in index order, in the adapter script's shape.
    std::vector<std::pair<unsigned, std::string>> expected;
    // Builds the expected list from sysfs, reading flags in hex and the index in decimal and
    // skipping loopback; sorting the pairs orders them by index.
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
        std::ifstream flags(e.path() / "flags"), index(e.path() / "ifindex");
        unsigned long f = 0, i = 0;
        flags >> std::hex >> f;
        index >> std::dec >> i;
        if (!(f & IFF_LOOPBACK)) expected.emplace_back(static_cast<unsigned>(i), e.path().filename().string());
    }
    std::sort(expected.begin(), expected.end());
    json got = read_linux_adapters();
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const json& a = got[i];
        EXPECT_EQ(a["name"], expected[i].second);
        EXPECT_TRUE(a["description"].is_string());
        EXPECT_TRUE(a["connected"].is_boolean());
        // connected must be true exactly when status is Up.
        EXPECT_EQ(a["connected"].get<bool>(), a["status"] == "Up");
        for (const char* k : {"ipv4", "gateway", "dns"}) EXPECT_TRUE(a[k].is_array()) << k;
    }
    auto r = network_adapters(json::object(), platform::Services{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().data["adapters"].size(), expected.size());
}

TEST(AdaptersActionTest, GatewaysAndNameServersFromTheSystemFiles) {
    std::string iface;
    // Picks the last non-loopback interface that is up; with none, the test is skipped.
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
        std::ifstream flags(e.path() / "flags");
        unsigned long f = 0;
        flags >> std::hex >> f;
        if (!(f & IFF_LOOPBACK) && (f & IFF_UP)) iface = e.path().filename().string();
    }
    if (iface.empty()) GTEST_SKIP() << "no interface is up";
    auto dir = std::filesystem::temp_directory_path() / ("kf-adapters-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "route")
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        << iface << "\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        << iface << "\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    // The comment and search lines are ignored; only the IPv4 nameserver is expected in dns.
    std::ofstream(dir / "resolv") << "# comment\nnameserver 192.168.1.1\nnameserver fd00::1\nsearch lan\n";
    LinuxNetSources src;
    src.proc_route = (dir / "route").string();
    src.resolv_conf = (dir / "resolv").string();
    json got = read_linux_adapters(src);
    // The files are removed before the checks, so a failing assertion leaves nothing behind.
    std::filesystem::remove_all(dir);
    bool seen = false;
    for (const json& a : got) {
        if (a["name"] != iface) continue;
        seen = true;
        EXPECT_EQ(a["gateway"], json::array({"192.168.1.1"}));
        // dns is checked only for an interface that is connected and has an IPv4 address.
        if (a["connected"] == true && !a["ipv4"].empty()) {
            EXPECT_EQ(a["dns"], json::array({"192.168.1.1"}));
        }
    }
    EXPECT_TRUE(seen);
}

struct WifiTest : ::testing::Test {
    FakePrograms fake;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    platform::Services app;
    // The runtime runs on the virtual clock, so the reset's pauses are recorded in waits() instead
    // of slept.
    void SetUp() override { app.runtime = std::make_shared<Runtime>(clock); }
    void TearDown() override { app.runtime->shutdown(); }
};

TEST_F(WifiTest, ReconnectsByNameAfterTheFixedPauses) {
    // The four replies answer, in order: the status query, the disconnect, the reconnect and the
    // status check afterwards.
    fake.add("nmcli", {{"eth0:ethernet:unavailable:\nwlp2s0:wifi:connected:My Caf\xC3\xA9\n", 0},
                       {"Connection 'My Café' successfully deactivated.\n", 0},
                       {"Connection successfully activated.\n", 0},
                       {"wlp2s0:wifi:connected:My Caf\xC3\xA9\n", 0}});
    auto r = network_wifi_reset(json::object(), app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "Reconnected to the Wi-Fi network \"My Caf\xC3\xA9\".");
    EXPECT_EQ(r.value().data, (json{{"network", "My Caf\xC3\xA9"}}));
    auto calls = fake.calls("nmcli");
    ASSERT_EQ(calls.size(), 4u);
    // Disconnect and reconnect name the profile by id, with waits of 15 and 25 seconds passed to
    // nmcli.
    EXPECT_EQ(calls[1], (Args{"-w", "15", "connection", "down", "id", "My Caf\xC3\xA9"}));
    EXPECT_EQ(calls[2], (Args{"-w", "25", "connection", "up", "id", "My Caf\xC3\xA9"}));
    // The two fixed pauses of 3000 and 6000 ms were taken on the virtual clock.
    EXPECT_EQ(clock->waits(), (std::vector<Millis>{Millis(3000), Millis(6000)}));
}

TEST_F(WifiTest, AFailedConnectIsAFailureEvenWhenConnectedLater) {
    // The reconnect exits with code 4; the later status showing a connection does not turn that
    // into success, and the error text is appended.
    fake.add("nmcli", {{"wlan0:wifi:connected:Office\n", 0},
                       {"", 0},
                       {"", 4, "Error: Connection activation failed: Secrets were required.\n"},
                       {"wlan0:wifi:connected:Office\n", 0}});
    auto r = network_wifi_reset(json::object(), app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Asked Linux to reconnect to \"Office\" but it is not connected yet. Error: Connection "
              "activation failed: Secrets were required.");
}

TEST_F(WifiTest, NeverDisconnectsWithoutAProfileItCanNameAgain) {
    // The first status shows no Wi-Fi connection; the second shows a name that is not valid UTF-8,
    // so the reset refuses to disconnect.
    fake.add("nmcli", {{"wlan0:wifi:disconnected:\n", 0}, {"wlan0:wifi:connected:Caf\xE9\n", 0}});
    auto none = network_wifi_reset(json::object(), app);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "This computer is not on Wi-Fi right now.");
    auto garbled = network_wifi_reset(json::object(), app);
    ASSERT_FALSE(garbled.ok());
    EXPECT_EQ(garbled.error(), "Could not read the name of the Wi-Fi network, so it was left connected.");
    auto calls = fake.calls("nmcli");
    ASSERT_EQ(calls.size(), 2u);
    // Both calls stopped after the status query: no disconnect ran and no pause was taken.
    for (const auto& c : calls) EXPECT_EQ(c, (Args{"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}));
    EXPECT_TRUE(clock->waits().empty());
}

}  // namespace
}  // namespace kf::actions
