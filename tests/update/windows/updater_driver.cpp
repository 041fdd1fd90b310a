// The Windows program's stand-in for the tests of the updater: one update from the feed, as a
// manual check makes it. Arguments: the feed's address, the release key (base64 of its .pub
// file), the downloads folder and a file for what the person would be told. It ends with exit
// code 0 only where the updater ends it; otherwise 1 (the update failed), 2 (the feed could
// not be asked) or 3 (up to date).
#include <windows.h>
#include <shellapi.h>

#include <fstream>

#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "main/sentences.h"
#include "update/windows/installer.h"

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argc != 5) return 100;
    const std::string endpoint = kf::win::narrow(argv[1]);
    const std::string pubkey = kf::win::narrow(argv[2]);
    const std::filesystem::path downloads = argv[3];
    const std::filesystem::path told = argv[4];

    kf::HttpClient client(kf::HttpClient::Options{"Kelpford/test", std::chrono::milliseconds(60'000)});
    const auto report = kf::update::update_and_exit(client, {endpoint, pubkey, downloads, {}},
                                                    kf::update::running_version());
    std::ofstream out(told, std::ios::binary);
    switch (report.outcome) {
        case kf::update::UpdateOutcome::UpToDate:
            out << kf::shell::kUpToDateTitle << "\n"
                << kf::shell::up_to_date_body(kf::update::format_semver(kf::update::running_version())) << "\n";
            return 3;
        case kf::update::UpdateOutcome::CheckFailed:
            out << kf::shell::kCheckFailedTitle << "\n" << kf::shell::kCheckFailedBody << "\n" << report.why << "\n";
            return 2;
        case kf::update::UpdateOutcome::Failed:
            out << kf::shell::kUpdateFailedTitle << "\n" << kf::shell::kUpdateFailedBody << "\n" << report.why << "\n";
            return 1;
    }
    return 1;
}
