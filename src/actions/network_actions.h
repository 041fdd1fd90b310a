#pragma once
// Network actions: each provider (a Windows program or its Linux counterpart) feeds one
// formatter that writes the message, data or error sentence.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "actions/runner.h"

namespace kf::actions {

// --- DNS cache
ActionOutput flush_dns_output();
ActionResult flush_dns_result(const ProgramResult& run);

// --- adapters (the JSON shape the adapter script prints; the Linux reader gives the same)
extern const char* const kAdapterScript;
ActionResult adapters_result(const ScriptJson& read);

// --- ping
// The four numbers of a private IPv4 address of the office network, or nothing.
std::optional<std::array<unsigned, 4>> parse_office_address(std::string_view text);
struct PingReplies {
    unsigned replies = 0;
    std::optional<std::uint64_t> average_ms;
};
PingReplies read_ping_replies(std::string_view stdout_text);
ActionResult ping_result(const std::string& address, const ProgramResult& run);
ActionResult ping_office_host(const std::string& address);

// --- sharing
extern const char* const kSharingScript;
bool firewall_group_on(const json& group, const std::string& category);
ActionResult sharing_result(const ScriptJson& read);

// --- Wi-Fi
struct WifiState {
    std::string profile;
    bool connected = false;
};
std::optional<WifiState> parse_netsh_interfaces(std::string_view stdout_text);
std::optional<WifiState> parse_nmcli_devices(std::string_view stdout_text);
// A name read back from the system that can safely be handed to the reconnect.
bool trustworthy_profile_name(std::string_view name);

// --- the system's own programs, from its file under linux/ or windows/
// Four pings of an address already checked and rebuilt from its four numbers.
ProgramResult run_four_pings(const std::string& address);
// The Wi-Fi connection as the system reports it; nothing when it is not on Wi-Fi or cannot say.
std::optional<WifiState> read_wifi_state();
ProgramResult wifi_disconnect(const std::string& profile);
ProgramResult wifi_connect(const std::string& profile);

}  // namespace kf::actions
