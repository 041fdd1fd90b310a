/*
 * Tests the printer actions. The list and spooler formatters are checked on plain inputs, the CUPS
 * parsers on recorded lpstat and lpoptions output, and printer_list and printer_restart_spooler
 * end to end, with FakePrograms standing in for lpstat, lpoptions and systemctl. The end-to-end
 * cases script several replies per program, then check both the resulting message and the exact
 * arguments each fake received.
 */
#include <gtest/gtest.h>

#include "actions/operations.h"
#include "actions/printer_actions.h"
#include "support/fake_programs.h"
#include "support/files.h"
#include "support/program_results.h"

namespace kf::actions {
namespace {

using kf::testing::FakePrograms;
using kf::testing::read_fixture;
using Args = std::vector<std::string>;

ScriptJson parsed(const char* text) { return json::parse(text); }

using kf::testing::exited;

TEST(PrinterFormatTest, Messages) {
    struct Case {
        const char* json_text;
        const char* message;
    };
    // Normal in any letter case needs no attention, while an empty or null status does; an empty
    // status prints as (), a null one as Unknown, a missing name as Printer, and an empty address
    // is left out. Only a JSON true marks the default, and with two defaults the first is named.
    const Case cases[] = {
        {"[]", "No printers are installed on this computer."},
        {R"({"name":"Front Desk","address":"192.168.1.20","status":"Error","default":true})",
         "1 printer. Default: Front Desk (Error, 192.168.1.20). Needs attention: Front Desk (Error, 192.168.1.20)."},
        {R"([{"name":"A","status":"Normal","default":false},{"name":"B","status":"NORMAL","address":""},
            {"status":"","default":"true"},{"name":"D","status":null}])",
         "4 printers. No default printer is set. Needs attention: Printer (); D (Unknown)."},
        {R"([{"name":"A","status":"normal","default":true},{"name":"B","status":"Normal","default":true}])",
         "2 printers. Default: A (normal)."},
    };
    for (const auto& c : cases) {
        auto r = printer_list_result(parsed(c.json_text));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().message, c.message);
        EXPECT_TRUE(r.value().data["printers"].is_array());
    }
}

TEST(SpoolerResultTest, Sentences) {
    // Cancellation text in the error output becomes a sentence for the user instead of the raw
    // message.
    EXPECT_EQ(spooler_result(exited(1, "",
                                    "Start-Process : This command cannot be run due to the error: The operation "
                                    "was canceled by the user."))
                  .error(),
              "The person at the computer did not allow it when Linux asked.");
    // For any other failure the output, with its carriage return removed, and the trimmed error
    // output follow the fixed sentence.
    EXPECT_EQ(spooler_result(exited(2, "Stopped\r\n", "Restart-Service : failed\r\n")).error(),
              "The printer service did not restart. Stopped\n Restart-Service : failed");
    // On success the trimmed output becomes the reported status, both in the message and in the
    // data.
    auto ok = spooler_result(exited(0, "Running\r\n"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().message, "Restarted the printer service (it is running). Try printing again.");
    EXPECT_EQ(ok.value().data, (json{{"status", "Running"}}));
    EXPECT_EQ(spooler_result(fail("It took too long and was stopped.")).error(), "It took too long and was stopped.");
}

TEST(CupsTest, ReadsLpstatAndHidesCredentials) {
    json got = parse_lpstat(read_fixture("actions/printer_lpstat.txt"));
    ASSERT_EQ(got.size(), 3u);
    // A usb port has no network address, so address is null; shared stays false until lpoptions is
    // read.
    EXPECT_EQ(got[0], (json{{"name", "Label_Printer"},
                            {"port", "usb://Brother/QL-800?serial=000G123456"},
                            {"address", nullptr},
                            {"status", "Paused"},
                            {"type", "Local"},
                            {"shared", false},
                            {"default", false}}));
    EXPECT_EQ(got[1]["port"], "ipp://192.168.1.20:631/ipp/print");
    EXPECT_EQ(got[1]["address"], "192.168.1.20");
    EXPECT_EQ(got[1]["status"], "Normal");
    EXPECT_EQ(got[1]["default"], true);
    EXPECT_EQ(got[2]["address"], "fd00::20");
    EXPECT_EQ(got[2]["status"], "Printing");
    // Only an exact printer-is-shared=true option counts; a false value, or a longer key with the
    // same ending, does not.
    EXPECT_TRUE(lpoptions_shared(read_fixture("actions/printer_lpoptions_shared.txt")));
    EXPECT_FALSE(lpoptions_shared("copies=1 printer-is-shared=false"));
    EXPECT_FALSE(lpoptions_shared("x-printer-is-shared=true"));
}

TEST(PrinterActionTest, ListsCupsQueues) {
    FakePrograms fake;
    fake.add("lpstat", {{read_fixture("actions/printer_lpstat.txt"), 0}});
    // lpoptions runs once per queue in order, so the three replies map to the three queues; the
    // third exits with status 1, and that queue counts as not shared.
    fake.add("lpoptions", {{"printer-is-shared=false\n", 0},
                           {read_fixture("actions/printer_lpoptions_shared.txt"), 0},
                           {"", 1, "lpoptions: Unknown printer or class.\n"}});
    auto r = printer_list(json::object(), platform::Services{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message,
              "3 printers. Default: Office_Laser (Normal, 192.168.1.20). Needs attention: Label_Printer (Paused); "
              "Reception (Printing, fd00::20).");
    const json& printers = r.value().data["printers"];
    EXPECT_EQ(printers[0]["shared"], false);
    EXPECT_EQ(printers[1]["shared"], true);
    EXPECT_EQ(printers[2]["shared"], false);
    EXPECT_EQ(fake.calls("lpstat"), (std::vector<Args>{{"-d", "-p", "-v"}}));
    // The second lpoptions call asks about the second queue by name.
    EXPECT_EQ(fake.calls("lpoptions")[1], (Args{"-p", "Office_Laser"}));
}

TEST(PrinterActionTest, NoQueuesAndAStoppedService) {
    FakePrograms fake;
    // The first lpstat reply exits 1 for having no destinations and yields the empty list; the
    // second, a stopped scheduler, becomes an error with the hint and lpstat's message.
    fake.add("lpstat", {{"no system default destination\n", 1, "lpstat: No destinations added.\n"},
                        {"", 1, "lpstat: Scheduler is not running.\n"}});
    auto none = printer_list(json::object(), platform::Services{});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().message, "No printers are installed on this computer.");
    auto stopped = printer_list(json::object(), platform::Services{});
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(),
              "Could not list the printers; the printer service may be stopped (\"Restart the printer service\" fixes "
              "that). lpstat: Scheduler is not running.");
}

TEST(PrinterActionTest, RestartsCupsAndReportsItsState) {
    FakePrograms fake;
    // The first run restarts and then asks is-active, using the first two replies and taking the
    // state from the second; the next run's restart gets the third reply and fails with
    // systemctl's message.
    fake.add("systemctl", {{"", 0}, {"active\n", 0}, {"", 1, "Failed to restart cups.service: Access denied\n"}});
    auto ok = printer_restart_spooler(json::object(), platform::Services{});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok.value().message, "Restarted the printer service (it is active). Try printing again.");
    EXPECT_EQ(fake.calls("systemctl"), (std::vector<Args>{{"restart", "cups.service"}, {"is-active", "cups.service"}}));
    auto denied = printer_restart_spooler(json::object(), platform::Services{});
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "The printer service did not restart. Failed to restart cups.service: Access denied");
}

}  // namespace
}  // namespace kf::actions
