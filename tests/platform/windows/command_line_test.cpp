#include "platform/windows/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

namespace kf::platform::win {
namespace {

TEST(WindowsCommandLine, QuotingTable) {
    struct Case {
        std::wstring arg;
        std::wstring quoted;
    };
    const Case cases[] = {
        {L"plain", L"plain"},
        {L"", L"\"\""},
        {L"two words", L"\"two words\""},
        {L"a\"b", L"\"a\\\"b\""},
        {L"back\\slash", L"back\\slash"},  // backslashes alone stay as they are
        {L"end\\ ", L"\"end\\ \""},
        {L"trail\\ x\\", L"\"trail\\ x\\\\\""},  // doubled before the closing quote
        {L"\\\"", L"\"\\\\\\\"\""},              // a backslash then a quote
        {L"tab\there", L"\"tab\there\""},
        {L"Zo\u00eb", L"Zo\u00eb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_argument(c.arg), c.quoted) << std::string(c.arg.begin(), c.arg.end());
        // And the system's own splitting gives the argument back.
        const std::wstring line = command_line(L"C:\\p\\prog.exe", {c.arg, L"next"});
        int argc = 0;
        wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_EQ(argc, 3);
        EXPECT_EQ(std::wstring(argv[0]), L"C:\\p\\prog.exe");
        EXPECT_EQ(std::wstring(argv[1]), c.arg);
        EXPECT_EQ(std::wstring(argv[2]), L"next");
        ::LocalFree(argv);
    }
}

}  // namespace
}  // namespace kf::platform::win
