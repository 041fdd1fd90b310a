// The network actions' Windows sources: ipconfig, the adapter script, ping and netsh.
#include "actions/network_actions.h"
#include "actions/operations.h"
#include "actions/sentences.h"

namespace kf::actions {

ActionResult network_flush_dns(const json&, const platform::Services&) {
    return flush_dns_result(run_program("ipconfig.exe", {"/flushdns"}, {}, 30));
}

ActionResult network_adapters(const json&, const platform::Services&) {
    return adapters_result(
        read_script_json(run_powershell(kAdapterScript, {}, 90), kCouldNotReadConnections, kCouldNotReadConnections));
}

ProgramResult run_four_pings(const std::string& address) {
    return run_program("ping.exe", {"-n", "4", "-w", "1000", address}, {}, 30);
}

std::optional<WifiState> read_wifi_state() {
    auto run = run_program("netsh.exe", {"wlan", "show", "interfaces"}, {}, 20);
    if (!run.ok()) return std::nullopt;
    return parse_netsh_interfaces(run.value().stdout_text);
}

// netsh drops whichever network the card is on; the profile is needed only to come back.
ProgramResult wifi_disconnect(const std::string&) { return run_program("netsh.exe", {"wlan", "disconnect"}, {}, 20); }

ProgramResult wifi_connect(const std::string& profile) {
    return run_program("netsh.exe", {"wlan", "connect", "name=" + profile}, {}, 30);
}

}  // namespace kf::actions
