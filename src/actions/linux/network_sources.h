#pragma once
// The network actions' Linux sources, open to tests that hand in their own socket and tables.
#include <string>

#include "actions/action.h"
#include "common/json.h"

namespace kf::actions {

// systemd-resolved's socket: the name cache runs when something answers on it.
inline constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
// Clears the name cache when the resolver service behind `resolver_socket` runs; otherwise
// says plainly that there is none.
ActionResult flush_dns_linux(const std::string& resolver_socket);

struct LinuxNetSources {
    std::string sys_class_net = "/sys/class/net";
    std::string proc_route = "/proc/net/route";
    std::string resolv_conf = "/etc/resolv.conf";
};
// The network connections of this computer (loopback left out), sorted by interface index.
json read_linux_adapters(const LinuxNetSources& sources = {});

}  // namespace kf::actions
