// The network actions' Linux sources: the resolver's socket, the interfaces, the kernel's
// route and name-server tables, ping and NetworkManager's nmcli.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "actions/linux/network_sources.h"
#include "actions/network_actions.h"
#include "actions/operations.h"
#include "actions/sentences.h"
#include "common/text.h"

namespace kf::actions {

namespace {

// Programs of the Linux counterparts read in a fixed language, so their output can be parsed.
const EnvPairs kPlainLocale = {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};

// Connects to the socket rather than checking its file, and is false for a path too long for
// sun_path, a failed socket() or a refused connection; the descriptor is closed whichever way the
// connect goes.
bool resolver_cache_runs(const std::string& socket_path) {
    // Whether something answers on the socket, not only whether its file is there: a stopped
    // service can leave the file behind.
    if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zero-filled and the path is shorter than sun_path, so the byte after the copied
    // path stays zero and ends the path.
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
}

}  // namespace

ActionResult flush_dns_linux(const std::string& resolver_socket) {
    // Only systemd-resolved keeps a cache of names on a Linux desktop; without it every look-up
    // goes to the network's name server and there is nothing here to clear.
    if (!resolver_cache_runs(resolver_socket)) {
        ActionOutput out;
        out.message = kNoNameCache;
        return ActionResult(std::move(out));
    }
    // Runs only once something answered on the socket; the C.UTF-8 locale keeps resolvectl's
    // output in one language for flush_dns_result.
    return flush_dns_result(run_program("resolvectl", {"flush-caches"}, kPlainLocale, 30));
}

namespace {

// Gives an empty string when the file cannot be opened, so callers see a missing table as one with
// no lines.
std::string read_small_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes the address as it is stored in memory (network byte order) and gives an empty string if
// inet_ntop fails.
std::string ipv4_text(in_addr_t raw) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = raw;
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

}  // namespace

json read_linux_adapters(const LinuxNetSources& src) {
    namespace fs = std::filesystem;
    struct Adapter {
        unsigned index = 0;
        std::string name;
        json row;
    };
    std::map<std::string, std::vector<std::string>> addresses;
    // Collects each interface's IPv4 addresses by name; an interface may appear several times in
    // the list, once per address, so they are appended.
    if (ifaddrs* list = nullptr; getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
            addresses[i->ifa_name].push_back(
                ipv4_text(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        }
        freeifaddrs(list);
    }
    // Default routes: destination and mask 0 with the gateway flag.
    std::map<std::string, std::vector<std::string>> gateways;
    const std::string route_text = read_small_file(src.proc_route);
    for (std::string_view line : split_lines(route_text)) {
        std::istringstream fields{std::string(line)};
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        // Lines with fewer than eight fields are skipped; the header line starts with "Iface" and
        // is dropped just below.
        if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
        if (iface == "Iface" || dest != "00000000" || mask != "00000000") continue;
        try {
            // 0x2 is the gateway flag (RTF_GATEWAY); a malformed hex field throws and the catch
            // skips only that line.
            if ((std::stoul(flags, nullptr, 16) & 0x2) == 0) continue;
            // The gateway column is the raw address word in hex, so it goes to ipv4_text
            // unchanged; on a little-endian machine "0101A8C0" becomes 192.168.1.1.
            gateways[iface].push_back(ipv4_text(static_cast<in_addr_t>(std::stoul(gw, nullptr, 16))));
        } catch (...) {
        }
    }
    // Linux resolves through one list for the whole computer.
    std::vector<std::string> dns;
    const std::string resolv_text = read_small_file(src.resolv_conf);
    for (std::string_view line : split_lines(resolv_text)) {
        std::istringstream fields{std::string(line)};
        std::string key, value;
        in_addr probe{};
        // Only IPv4 name servers are kept; IPv6 lines and lines with other keys such as search are
        // passed over.
        if (fields >> key >> value && key == "nameserver" && inet_pton(AF_INET, value.c_str(), &probe) == 1)
            dns.push_back(value);
    }

    std::vector<Adapter> adapters;
    std::error_code ec;
    // The iterator takes an error code, so an unreadable folder ends the walk instead of throwing.
    for (fs::directory_iterator it(src.sys_class_net, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string dir = it->path().string();
        unsigned long flags = 0, index = 0;
        try {
            // flags is hexadecimal and ifindex decimal; an interface whose files cannot be read or
            // parsed is skipped.
            flags = std::stoul(trim_ascii(read_small_file(dir + "/flags")), nullptr, 16);
            index = std::stoul(trim_ascii(read_small_file(dir + "/ifindex")));
        } catch (...) {
            continue;
        }
        if (flags & IFF_LOOPBACK) continue;
        const std::string oper = trim_ascii(read_small_file(dir + "/operstate"));
        std::string status;
        if ((flags & IFF_UP) == 0) status = "Disabled";
        else if (oper == "up" || (oper == "unknown" && (flags & IFF_RUNNING))) status = "Up";
        else status = "Disconnected";
        std::string description = "Virtual adapter";
        // Virtual interfaces have no device/driver link, so they keep "Virtual adapter"; otherwise
        // the driver's folder name is the description.
        if (fs::path driver = fs::read_symlink(it->path() / "device" / "driver", ec); !ec)
            description = driver.filename().string();
        ec.clear();
        // A wireless subfolder marks a Wi-Fi interface and wraps the description, e.g. "Wi-Fi
        // (drivername)".
        if (fs::exists(it->path() / "wireless", ec)) description.insert(0, "Wi-Fi (").append(")");
        ec.clear();
        const bool up = status == "Up";
        json row = json::object();
        row["name"] = name;
        row["description"] = description;
        row["connected"] = up;
        row["status"] = status;
        // count() comes first so operator[] never adds empty entries to the maps.
        row["ipv4"] = addresses.count(name) ? json(addresses[name]) : json::array();
        row["gateway"] = gateways.count(name) ? json(gateways[name]) : json::array();
        // The one computer-wide server list is shown only on adapters that are Up and have an IPv4
        // address.
        row["dns"] = up && addresses.count(name) ? json(dns) : json::array();
        adapters.push_back(Adapter{static_cast<unsigned>(index), name, std::move(row)});
    }
    // Directory order is not fixed, so rows are sorted by kernel interface index.
    std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
    json out = json::array();
    for (auto& a : adapters) out.push_back(std::move(a.row));
    return out;
}

ActionResult network_flush_dns(const json&, const platform::Services&) { return flush_dns_linux(kResolvedSocket); }

ActionResult network_adapters(const json&, const platform::Services&) { return adapters_result(read_linux_adapters()); }

ProgramResult run_four_pings(const std::string& address) {
    // -n skips reverse look-ups, -c 4 sends four pings and -W 1 waits one second for each reply.
    return run_program("ping", {"-n", "-c", "4", "-W", "1", address}, kPlainLocale, 30);
}

std::optional<WifiState> read_wifi_state() {
    // -t gives terse colon-separated lines with just the four fields named by -f, which
    // parse_nmcli_devices reads.
    auto run = run_program("nmcli", {"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}, kPlainLocale, 20);
    if (!run.ok()) return std::nullopt;
    return parse_nmcli_devices(run.value().stdout_text);
}

ProgramResult wifi_disconnect(const std::string& profile) {
    // -w 15 makes nmcli wait up to 15 seconds for the profile to go down; the profile is matched
    // by its name (id).
    return run_program("nmcli", {"-w", "15", "connection", "down", "id", profile}, kPlainLocale, 20);
}

ProgramResult wifi_connect(const std::string& profile) {
    return run_program("nmcli", {"-w", "25", "connection", "up", "id", profile}, kPlainLocale, 30);
}

}  // namespace kf::actions
