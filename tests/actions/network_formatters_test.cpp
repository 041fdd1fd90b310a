/*
 * Checks the network action formatters against hand-written inputs and recorded program outputs,
 * without running any program. It covers address validation, ping parsing and its summary, DNS
 * flush results, adapter and sharing summaries built from script JSON, and Wi-Fi state from netsh
 * and nmcli. Each result is either an ok value carrying a message and JSON data or an error
 * string, and a failed input passes its text through unchanged.
 */
#include <gtest/gtest.h>

#include "actions/network_actions.h"
#include "support/files.h"
#include "support/program_results.h"

namespace kf::actions {
namespace {

using kf::testing::read_fixture;

using kf::testing::exited;

// Builds the successful ScriptJson that the result functions receive once a script's output has
// been read as JSON.
ScriptJson parsed(const char* text) { return json::parse(text); }

TEST(OfficeAddressTest, AcceptsOnlyPrivateOfficeAddresses) {
    const char* accepted[] = {"10.0.0.1", "172.16.5.4", "172.31.255.254", "192.168.1.50", "10.255.255.254"};
    for (const char* a : accepted) EXPECT_TRUE(parse_office_address(a).has_value()) << a;
    const char* refused[] = {"172.15.0.1",    "172.32.0.1",   "192.169.1.1",   "8.8.8.8",     "192.168.1.0",
                             "192.168.1.255", "192.168.01.5", "192.168.1.256", "192.168.1",   " 192.168.1.5",
                             "192.168.1.5 ",  "printer.lan",  "192.168.1.5.6", "192.168..5",  "",
                             "127.0.0.1",     "10.0.0.1\n",   "+10.0.0.1",     "10.0.0.0001", "10.0.0.1/24"};
    for (const char* a : refused) EXPECT_FALSE(parse_office_address(a).has_value()) << '"' << a << '"';
    // A valid address comes back as its four numbers in order.
    auto n = parse_office_address("10.0.0.9");
    ASSERT_TRUE(n);
    EXPECT_EQ((*n), (std::array<unsigned, 4>{10, 0, 0, 9}));
}

TEST(PingRepliesTest, ReadsRecordedOutputs) {
    struct Case {
        const char* fixture;
        unsigned replies;
        std::optional<std::uint64_t> average;
    };
    const Case cases[] = {
        {"network_ping_windows.txt", 4, 2},                    // 3, <1, 2 and 5: eleven over four
        {"network_ping_windows_german.txt", 2, std::nullopt},  // no TIME in this language
        {"network_ping_iputils.txt", 3, 10},                   // 12, 8 and 10
        {"network_ping_windows_unreachable.txt", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_ping_replies(read_fixture(std::string("actions/") + c.fixture));
        EXPECT_EQ(r.replies, c.replies) << c.fixture;
        EXPECT_EQ(r.average_ms, c.average) << c.fixture;
    }
    // A time too long for 32 bits is not a time.
    auto big = read_ping_replies("Reply: time=99999999999ms TTL=1\nReply: time=4ms TTL=1\n");
    EXPECT_EQ(big.replies, 2u);
    EXPECT_EQ(big.average_ms, 4u);
}

TEST(PingResultTest, MessagesDataAndDetails) {
    // The summary gives replies out of four sent and the whole-number average; details keep the
    // raw output with carriage returns stripped.
    auto ok = ping_result("192.168.1.50", exited(0, read_fixture("actions/network_ping_windows.txt")));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().message, "192.168.1.50 answered 4 of 4 pings (about 2 ms).");
    EXPECT_EQ(ok.value().data,
              (json{{"address", "192.168.1.50"}, {"sent", 4}, {"replies", 4}, {"average_ms", 2}, {"answered", true}}));
    EXPECT_NE(ok.value().details.find("Average = 2ms"), std::string::npos);
    EXPECT_EQ(ok.value().details.find('\r'), std::string::npos);

    // With no recognisable time the average is null and the message leaves out the "about" part.
    auto german = ping_result("192.168.1.50", exited(0, read_fixture("actions/network_ping_windows_german.txt")));
    EXPECT_EQ(german.value().message, "192.168.1.50 answered 2 of 4 pings.");
    EXPECT_TRUE(german.value().data["average_ms"].is_null());

    // Exit status 1 with no replies is still an ok result; the missing answer shows only in the
    // message and the answered flag.
    auto none = ping_result("192.168.1.10", exited(1, read_fixture("actions/network_ping_windows_unreachable.txt")));
    EXPECT_EQ(none.value().message,
              "192.168.1.10 did not answer (0 of 4 pings). Check that it is switched on and connected to the same "
              "network.");
    EXPECT_EQ(none.value().data["answered"], false);

    auto failed = ping_result("192.168.1.10", fail("It took too long and was stopped."));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "It took too long and was stopped.");
}

TEST(FlushDnsTest, Results) {
    auto ok = flush_dns_result(
        exited(0, "Windows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().message, "Cleared the saved internet addresses.");
    EXPECT_EQ(ok.value().data, json::object());
    // A failed exit with no output gives an error whose text is empty.
    auto silent = flush_dns_result(exited(1, ""));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error(), "");
    auto said = flush_dns_result(exited(1, "Could not flush\r\n", "denied\r\n"));
    EXPECT_EQ(said.error(), "Could not flush\n\ndenied");  // the carriage return goes, the line feeds stay
    EXPECT_EQ(flush_dns_result(fail("Could not start x: y")).error(), "Could not start x: y");
}

TEST(AdaptersTest, Messages) {
    struct Case {
        const char* json_text;
        const char* message;
    };
    // null counts as no adapters and a lone object as a list of one; values of the wrong type are
    // ignored, so the string "true" is not connected, a missing name prints as Connection, a plain
    // string address is accepted, and empty or non-string gateways are dropped.
    const Case cases[] = {
        {"[]", "This computer has no network connections."},
        {"null", "This computer has no network connections."},
        {R"({"name":"Ethernet","connected":true,"ipv4":[],"gateway":[]})",
         "1 network connection (1 connected). Ethernet: connected, no address."},
        {R"([{"name":"Wi-Fi","connected":true,"ipv4":["192.168.1.23","10.0.0.4"],"gateway":["192.168.1.1"]},
            {"name":"Ethernet","connected":false,"status":"Disconnected"},
            {"connected":"true","ipv4":"1.2.3.4"}])",
         "3 network connections (1 connected). Wi-Fi: connected, 192.168.1.23 and 10.0.0.4, router 192.168.1.1; "
         "Ethernet: not connected; Connection: not connected."},
        {R"([{"name":"VPN","connected":true,"ipv4":"10.8.0.2","gateway":["",5]}])",
         "1 network connection (1 connected). VPN: connected, 10.8.0.2."},
    };
    for (const auto& c : cases) {
        auto r = adapters_result(parsed(c.json_text));
        ASSERT_TRUE(r.ok()) << c.json_text;
        EXPECT_EQ(r.value().message, c.message);
        EXPECT_TRUE(r.value().data["adapters"].is_array());
    }
    // The error text comes back unchanged, trailing space included.
    ScriptJson bad = fail("Could not read the network connections. ");
    EXPECT_EQ(adapters_result(bad).error(), "Could not read the network connections. ");
}

TEST(SharingTest, MessagesAndFlags) {
    struct Case {
        const char* json_text;
        const char* message;
        bool discovery, sharing;
    };
    // Firewall flags with every group on, shared by the cases below.
    const char* both_on = R"("discovery":{"Domain":true,"Private":true,"Public":true},
                              "sharing":{"Domain":true,"Private":true,"Public":true})";
    const std::string private_public =
        std::string(R"({"profiles":[{"network":"Office","adapter":"Ethernet","category":"Private"},
                                                         {"network":"Guest","adapter":"Wi-Fi","category":"Public"}],)") +
        both_on + "}";
    // A single profile object stands for a list of one; DomainAuthenticated is reported as a
    // Domain network, and only that group's flags count, so sharing is off even though Private and
    // Public have it on.
    const std::string domain = std::string(
        R"({"profiles":{"network":"corp.example","adapter":"Ethernet","category":"DomainAuthenticated"},
        "discovery":{"Domain":true,"Private":false,"Public":false},"sharing":{"Domain":false,"Private":true,"Public":true}})");
    const std::string private_on = std::string(R"({"profiles":[{"network":"Office","category":"Private"}],)") +
                                   both_on + "}";
    // In the fourth case a non-string category is read as Public, the missing name prints as
    // network, and absent sharing flags count as off; with no profiles both flags are false
    // whatever the firewall says.
    const Case cases[] = {
        {private_public.c_str(),
         "This computer is on a Private network (\"Office\") and a Public network (\"Guest\"). Network Discovery is on "
         "and File and Printer Sharing is on. On a Public network Windows hides this computer from the others; an "
         "office network you trust should be Private.",
         true, true},
        {domain.c_str(),
         "This computer is on a Domain network (\"corp.example\"). Network Discovery is on and File and Printer "
         "Sharing is off. Other computers and printers may not see this one until both are on.",
         true, false},
        {private_on.c_str(),
         "This computer is on a Private network (\"Office\"). Network Discovery is on and File and Printer Sharing is "
         "on.",
         true, true},
        {R"({"profiles":[{"category":5}],"discovery":{"Public":true}})",
         "This computer is on a Public network (\"network\"). Network Discovery is on and File and Printer Sharing is "
         "off. On a Public network Windows hides this computer from the others; an office network you trust should "
         "be Private.",
         true, false},
        {R"({"profiles":[],"discovery":{"Domain":true}})", "This computer is not connected to a network right now.",
         false, false},
    };
    for (const auto& c : cases) {
        auto r = sharing_result(parsed(c.json_text));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().message, c.message);
        EXPECT_EQ(r.value().data["discovery_on"], c.discovery) << c.json_text;
        EXPECT_EQ(r.value().data["file_printer_sharing_on"], c.sharing) << c.json_text;
    }
    // Without a discovery object the data holds null for it rather than false.
    auto r = sharing_result(parsed(R"({"profiles":[]})"));
    EXPECT_TRUE(r.value().data["discovery"].is_null());
    // Group keys must match exactly while the category is compared without regard to case,
    // DomainAuthenticated selects Domain, and only a JSON true counts as on.
    EXPECT_FALSE(firewall_group_on(json{{"domain", true}}, "Domain"));
    EXPECT_TRUE(firewall_group_on(json{{"Domain", true}}, "domainauthenticated"));
    EXPECT_FALSE(firewall_group_on(json{{"Private", "true"}}, "Private"));
}

TEST(WifiStateTest, NetshAndNmcliOutputs) {
    auto on = parse_netsh_interfaces(read_fixture("actions/network_netsh_connected.txt"));
    ASSERT_TRUE(on);
    EXPECT_EQ(on->profile, "Office Net");
    EXPECT_TRUE(on->connected);
    EXPECT_FALSE(parse_netsh_interfaces(read_fixture("actions/network_netsh_noprofile.txt")));
    // The first Profile line wins and its value is everything after the first " : ", so "A : B"
    // stays whole; a State other than connected gives connected false.
    auto off = parse_netsh_interfaces("    State : Disconnecting\n    Profile : A : B\n    Profile : Second\n");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->profile, "A : B");
    EXPECT_FALSE(off->connected);

    // Only the device of type wifi counts, not wifi-p2p or ethernet; the escaped colon and
    // backslash in the connection name are turned back into plain characters.
    auto nm = parse_nmcli_devices(
        "eth0:ethernet:connected:Wired\np2p-dev-wlp2s0:wifi-p2p:disconnected:\n"
        "wlp2s0:wifi:connected:Caf\xC3\xA9\\: Guest \\\\ 2\n");
    ASSERT_TRUE(nm);
    EXPECT_EQ(nm->profile, "Caf\xC3\xA9: Guest \\ 2");
    EXPECT_TRUE(nm->connected);
    // A disconnected wifi device gives nothing even when another device is connected.
    EXPECT_FALSE(parse_nmcli_devices("wlp2s0:wifi:disconnected:\neth0:ethernet:connected:Wired\n"));

    EXPECT_TRUE(trustworthy_profile_name("Caf\xC3\xA9 Guest"));
    // Names that are empty, contain a line break, or end in these three bytes are refused.
    EXPECT_FALSE(trustworthy_profile_name("Caf\xEF\xBF\xBD"));
    EXPECT_FALSE(trustworthy_profile_name(""));
    EXPECT_FALSE(trustworthy_profile_name("a\nb"));
}

}  // namespace
}  // namespace kf::actions
