/*
 * Turns the output of system programs and PowerShell scripts into results for the network jobs:
 * flushing the name cache, listing adapters, pinging an office host, reporting sharing status and
 * resetting Wi-Fi. Each *_result formatter takes a ProgramResult or a parsed ScriptJson. It passes
 * a failure straight back, and otherwise builds an ActionOutput with a message and a data object.
 * The parsers for ping replies, netsh and nmcli text and office addresses are plain functions of
 * their text. The Wi-Fi reset runs several programs in a fixed order: read the state, disconnect,
 * pause, connect, pause, then read the state again.
 */
#include "actions/network_actions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "actions/catalogue.h"
#include "actions/operations.h"
#include "actions/sentences.h"
#include "common/text.h"

namespace kf::actions {

namespace {

// Puts the separator only between items, so an empty list gives an empty string and one item comes
// back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The fixed pauses of the Wi-Fi reconnect go through the application's clock, so tests run
// them on virtual time.
void pause_for(const platform::Services& app, std::chrono::milliseconds d) {
    // Without a runtime the pause blocks the calling thread for real.
    if (app.runtime) app.runtime->clock().wait_for(d);
    else std::this_thread::sleep_for(d);
}

}  // namespace

// ---------------------------------------------------------------- DNS cache

ActionOutput flush_dns_output() {
    ActionOutput out;
    out.message = kNameCacheCleared;
    return out;
}

ActionResult flush_dns_result(const ProgramResult& run) {
    if (!run.ok()) return fail(run.error());
    const ProgramOutput& po = run.value();
    // A nonzero exit turns into a failure carrying the last 300 characters of stdout and stderr
    // together, so the error output is kept even when stdout is empty.
    if (po.exit_code != 0) return fail(output_tail(po.stdout_text + "\n" + po.stderr_text, 300));
    return ActionResult(flush_dns_output());
}

// ---------------------------------------------------------------- adapters

const char* const kAdapterScript =
    "$out = @(Get-NetAdapter | Sort-Object ifIndex | ForEach-Object {\n"
    "  $a = $_\n"
    "  $c = Get-NetIPConfiguration -InterfaceIndex $a.ifIndex -ErrorAction SilentlyContinue\n"
    "  [ordered]@{\n"
    "    name = [string]$a.Name\n"
    "    description = [string]$a.InterfaceDescription\n"
    "    connected = ([string]$a.Status -eq 'Up')\n"
    "    status = [string]$a.Status\n"
    "    ipv4 = @($c.IPv4Address | Where-Object { $_ -ne $null } | ForEach-Object { [string]$_.IPAddress })\n"
    "    gateway = @($c.IPv4DefaultGateway | Where-Object { $_ -ne $null } | ForEach-Object { [string]$_.NextHop })\n"
    "    dns = @($c.DNSServer | Where-Object { $_ -ne $null -and $_.AddressFamily -eq 2 } | "
    "ForEach-Object { $_.ServerAddresses | ForEach-Object { [string]$_ } })\n"
    "  }\n"
    "})\n"
    "ConvertTo-Json -InputObject $out -Depth 4 -Compress";

ActionResult adapters_result(const ScriptJson& read) {
    if (!read) return read.failure();
    std::vector<json> adapters = json_as_list(*read);
    ActionOutput out;
    if (adapters.empty()) {
        out.message = kNoNetworkConnections;
    } else {
        std::vector<std::string> lines;
        size_t connected = 0;
        for (const json& a : adapters) {
            const json* name = find_member(a, "name");
            // A missing or non-string name falls back to "Connection" instead of failing the whole
            // listing.
            std::string line = name && name->is_string() ? name->get<std::string>() : "Connection";
            const json* on = find_member(a, "connected");
            // Only a real JSON true counts as connected; a missing field or a string such as
            // "true" reads as not connected.
            if (on && on->is_boolean() && on->get<bool>()) {
                ++connected;
                line += ": connected";
                auto ipv4 = json_string_list(member_or_null(a, "ipv4"));
                line += ipv4.empty() ? ", no address" : ", " + join(ipv4, " and ");
                auto gw = json_string_list(member_or_null(a, "gateway"));
                if (!gw.empty()) line += ", router " + join(gw, " and ");
            } else {
                line += ": not connected";
            }
            lines.push_back(std::move(line));
        }
        out.message = std::to_string(adapters.size()) +
                      (adapters.size() == 1 ? " network connection" : " network connections") + " (" +
                      std::to_string(connected) + " connected). " + join(lines, "; ") + ".";
    }
    // The data keeps the adapters as the script gave them, including status and DNS fields the
    // message leaves out.
    out.data = json{{"adapters", json(adapters)}};
    return ActionResult(std::move(out));
}

// ---------------------------------------------------------------- ping

std::optional<std::array<unsigned, 4>> parse_office_address(std::string_view text) {
    std::array<unsigned, 4> n{};
    size_t part = 0, start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view p = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The part >= 4 test stops a fifth part before it would be written past the end of the
        // array.
        if (part >= 4 || p.empty() || p.size() > 3) return std::nullopt;
        if (p.size() > 1 && p[0] == '0') return std::nullopt;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        n[part++] = v;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (part != 4) return std::nullopt;
    const bool private_net = n[0] == 10 || (n[0] == 172 && n[1] >= 16 && n[1] <= 31) || (n[0] == 192 && n[1] == 168);
    if (!private_net || n[3] == 0 || n[3] == 255) return std::nullopt;
    return n;
}

// Counts every line that contains "TTL=" as a reply and averages the times it can read. A reply
// line with no readable time still counts as a reply but adds nothing to the average, and with no
// times at all average_ms stays empty.
PingReplies read_ping_replies(std::string_view text) {
    PingReplies r;
    std::uint64_t sum = 0, times = 0;
    for (std::string_view raw : split_lines(text)) {
        std::string line(raw);
        for (char& c : line)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (line.find("TTL=") == std::string::npos) continue;
        ++r.replies;
        size_t t = line.find("TIME");
        if (t == std::string::npos) continue;
        size_t i = t + 4;
        while (i < line.size() && (line[i] == '=' || line[i] == '<' || line[i] == ' ')) ++i;
        std::uint64_t v = 0;
        size_t digits = 0;
        bool fits = true;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
            v = v * 10 + static_cast<unsigned>(line[i] - '0');
            // A value above the 32-bit range is marked as not fitting and held at 0, so an endless
            // run of digits cannot overflow and is left out of the average.
            if (v > std::numeric_limits<std::uint32_t>::max()) fits = false;
            if (!fits) v = 0;
        }
        // For "time=0.045 ms" only the "0" before the dot is read, so the time counts as 0 ms.
        if (digits > 0 && fits) {
            sum += v;
            ++times;
        }
    }
    // The average uses integer division: times of 12 and 13 give 25 / 2 = 12.
    if (times > 0) r.average_ms = sum / times;
    return r;
}

// The count sent is always given as 4, to match run_four_pings. The details keep the last 2000
// characters of both streams for whoever reads the full result.
ActionResult ping_result(const std::string& address, const ProgramResult& run) {
    if (!run.ok()) return fail(run.error());
    const ProgramOutput& po = run.value();
    PingReplies r = read_ping_replies(po.stdout_text);
    ActionOutput out;
    if (r.replies > 0) {
        // Times below a millisecond (a Linux ping writes 0.045 ms) must not read "about 0 ms".
        std::string time;
        if (r.average_ms)
            time = *r.average_ms == 0 ? " (under 1 ms)" : " (about " + std::to_string(*r.average_ms) + " ms)";
        out.message = address + " answered " + std::to_string(r.replies) + " of 4 pings" + time + ".";
    } else {
        out.message = address +
                      " did not answer (0 of 4 pings). Check that it is switched on and connected to the same network.";
    }
    out.details = output_tail(po.stdout_text + "\n" + po.stderr_text, 2000);
    out.data = json{{"address", address},
                    {"sent", 4},
                    {"replies", r.replies},
                    {"average_ms", r.average_ms ? json(*r.average_ms) : json(nullptr)},
                    {"answered", r.replies > 0}};
    return ActionResult(std::move(out));
}

ActionResult ping_office_host(const std::string& address) {
    // Text that does not parse as a private office address never reaches the ping program.
    auto n = parse_office_address(address);
    if (!n) return fail(kOfficeAddressOnly);
    // The program gets the address rebuilt from its four numbers, never the job's text.
    const std::string rebuilt = std::to_string((*n)[0]) + "." + std::to_string((*n)[1]) + "." +
                                std::to_string((*n)[2]) + "." + std::to_string((*n)[3]);
    return ping_result(rebuilt, run_four_pings(rebuilt));
}

ActionResult network_ping_host(const json& args, const platform::Services&) {
    auto address = arg_address(args);
    // A missing address fails through action_error, apart from the fail results the address check
    // returns.
    if (!address) return action_error(kAddressMissing);
    return ping_office_host(*address);
}

// ---------------------------------------------------------------- sharing

const char* const kSharingScript =
    "$prof = @(Get-NetConnectionProfile -ErrorAction SilentlyContinue | ForEach-Object { [ordered]@{ "
    "network = [string]$_.Name; adapter = [string]$_.InterfaceAlias; category = [string]$_.NetworkCategory } })\n"
    "function St($g) {\n"
    "  $r = @(Get-NetFirewallRule -Group $g -ErrorAction SilentlyContinue | Where-Object { "
    "[string]$_.Direction -eq 'Inbound' -and [string]$_.Enabled -eq 'True' })\n"
    "  $o = [ordered]@{}\n"
    "  foreach ($n in 'Domain','Private','Public') { $o[$n] = (@($r | Where-Object { "
    "[string]$_.Profile -eq 'Any' -or [string]$_.Profile -match $n }).Count -gt 0) }\n"
    "  $o\n"
    "}\n"
    "[ordered]@{ profiles = $prof; discovery = (St '@FirewallAPI.dll,-32752'); "
    "sharing = (St '@FirewallAPI.dll,-28502') } | ConvertTo-Json -Depth 4 -Compress";

namespace {
// The sharing script keys each firewall group by "Domain", "Private" and "Public", while a
// connection profile can report "DomainAuthenticated". This maps that one category onto the
// script's key and passes any other category through unchanged.
std::string category_key(const std::string& category) {
    return iequals_ascii(category, "DomainAuthenticated") ? "Domain" : category;
}
}  // namespace

// A category the script never wrote, or a value that is not a boolean, reads as off.
bool firewall_group_on(const json& group, const std::string& category) {
    const json& on = member_or_null(group, category_key(category));
    return on.is_boolean() && on.get<bool>();
}

ActionResult sharing_result(const ScriptJson& read) {
    if (!read) return read.failure();
    const json& v = *read;
    const json& profiles_value = member_or_null(v, "profiles");
    const json& discovery = member_or_null(v, "discovery");
    const json& sharing = member_or_null(v, "sharing");
    std::vector<json> profiles = json_as_list(profiles_value);

    ActionOutput out;
    bool discovery_on = false, sharing_on = false;
    // With no connection profile, both flags stay false, and the data still records the raw group
    // objects.
    if (profiles.empty()) {
        out.message = kNotOnNetwork;
    } else {
        // Both flags start true and are ANDed over every profile, so a group counts as on only if
        // it is on for every network the computer is connected to.
        discovery_on = sharing_on = true;
        bool any_public = false;
        std::vector<std::string> descriptions;
        for (const json& p : profiles) {
            const json* c = find_member(p, "category");
            // A profile with no readable category is treated as Public, the most closed case.
            std::string category = c && c->is_string() ? c->get<std::string>() : "Public";
            discovery_on = discovery_on && firewall_group_on(discovery, category);
            sharing_on = sharing_on && firewall_group_on(sharing, category);
            any_public = any_public || iequals_ascii(category, "Public");
            const json* n = find_member(p, "network");
            descriptions.push_back("a " + category_key(category) + " network (\"" +
                                   (n && n->is_string() ? n->get<std::string>() : "network") + "\")");
        }
        out.message = "This computer is on " + join(descriptions, " and ") + ". Network Discovery is " +
                      (discovery_on ? "on" : "off") + " and File and Printer Sharing is " +
                      (sharing_on ? "on" : "off") + ".";
        // The Public advice comes first and replaces the generic warning, because on a Public
        // network Windows hides the computer whatever the two groups say.
        if (any_public)
            out.message +=
                " On a Public network Windows hides this computer from the others; an office network you "
                "trust should be Private.";
        else if (!discovery_on || !sharing_on)
            out.message += " Other computers and printers may not see this one until both are on.";
    }
    out.data = json{{"profiles", json(profiles)},
                    {"discovery", discovery},
                    {"sharing", sharing},
                    {"discovery_on", discovery_on},
                    {"file_printer_sharing_on", sharing_on}};
    return ActionResult(std::move(out));
}

// The 120 passed to run_powershell is its time limit in seconds. A missing or unparsable reply
// becomes the kCouldNotReadSharing sentence.
ActionResult network_sharing_status(const json&, const platform::Services&) {
    // Network Discovery and the firewall's sharing groups exist only on Windows; elsewhere the
    // runner reports that PowerShell could not be started.
    return sharing_result(
        read_script_json(run_powershell(kSharingScript, {}, 120), kCouldNotReadSharing, kCouldNotReadSharing));
}

// ---------------------------------------------------------------- Wi-Fi

std::optional<WifiState> parse_netsh_interfaces(std::string_view text) {
    // Reads "Key : Value" lines with the key trimmed and lower-cased. The first "Profile" line
    // gives the name, while every "State" line overwrites the connected flag, so the last one
    // wins. Without a Profile line there is no Wi-Fi state, even if a State line said connected.
    std::optional<std::string> profile;
    bool connected = false;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim_ascii_view(raw);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = lower_ascii(trim_ascii_view(line.substr(0, colon)));
        std::string_view value = trim_ascii_view(line.substr(colon + 1));
        if (key == "state") connected = iequals_ascii(value, "connected");
        else if (key == "profile" && !profile) profile = std::string(value);
    }
    if (!profile) return std::nullopt;
    return WifiState{*profile, connected};
}

// nmcli's terse form: fields separated by ':', with ':' and '\' inside a value escaped by '\'.
std::optional<WifiState> parse_nmcli_devices(std::string_view text) {
    // Each backslash takes the next character literally. For example
    // "wlan0:wifi:connected:Office\:2" splits into four fields with the connection "Office:2". A
    // trailing lone backslash is kept as written.
    for (std::string_view line : split_lines(text)) {
        std::vector<std::string> fields(1);
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) fields.back().push_back(line[++i]);
            else if (line[i] == ':') fields.emplace_back();
            else fields.back().push_back(line[i]);
        }
        // DEVICE:TYPE:STATE:CONNECTION
        if (fields.size() != 4 || fields[1] != "wifi" || fields[3].empty()) continue;
        // The first Wi-Fi device that has a connection name is returned, whatever its state; the
        // connected flag is true only when the state field reads exactly "connected".
        return WifiState{fields[3], fields[2] == "connected"};
    }
    return std::nullopt;
}

// Rejects an empty name, one containing the replacement character, and any byte below 0x20 or
// equal to 0x7F. Bytes of 0x80 and above are allowed, so UTF-8 names in other scripts pass.
bool trustworthy_profile_name(std::string_view name) {
    if (name.empty()) return false;
    if (name.find("\xEF\xBF\xBD") != std::string_view::npos) return false;  // U+FFFD: the name was not read right
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

ActionResult network_wifi_reset(const json&, const platform::Services& app) {
    auto before = read_wifi_state();
    if (!before) return fail(kNotOnWifi);
    // A name that was not read cleanly would not reconnect: leave the connection alone.
    if (!trustworthy_profile_name(before->profile)) return fail(kWifiNameUnreadable);
    const std::string profile = before->profile;

    // The name used for connect is the one read before the disconnect, because after the
    // disconnect the system may no longer report it.
    auto down = wifi_disconnect(profile);
    if (!down.ok()) return fail(down.error());
    // The 3-second and 6-second pauses give the adapter time to drop and then rejoin before the
    // state is read again.
    pause_for(app, std::chrono::seconds(3));
    auto up = wifi_connect(profile);
    if (!up.ok()) return fail(up.error());
    pause_for(app, std::chrono::seconds(6));
    auto after = read_wifi_state();

    const ProgramOutput& po = up.value();
    // Success needs all three: a state to read afterwards, a zero exit from the connect, and a
    // connected state. The name read afterwards is not compared with the saved one.
    if (after && po.exit_code == 0 && after->connected) {
        ActionOutput out;
        out.message = "Reconnected to the Wi-Fi network \"" + profile + "\".";
        out.data = json{{"network", profile}};
        return ActionResult(std::move(out));
    }
    return fail(wifi_not_reconnected(kSystemName, profile, output_tail(po.stdout_text + " " + po.stderr_text, 200)));
}

}  // namespace kf::actions
