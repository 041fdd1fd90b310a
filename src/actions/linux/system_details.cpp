// The computer's details on Linux, read from /proc, /etc and the mounted file systems.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "actions/operations.h"
#include "actions/system_actions.h"
#include "common/text.h"

namespace kf::actions {

namespace {

// One decimal, as [math]::Round(x, 1) gives it; whole numbers stay integers in the JSON.
json one_decimal(double x) {
    double r = std::nearbyint(x * 10.0) / 10.0;
    if (std::isfinite(r) && r == std::floor(r) && std::fabs(r) < 9e15) return static_cast<std::int64_t>(r);
    return r;
}

std::optional<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of KEY= in an os-release file, unquoted.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            std::string out;
            for (std::size_t i = 1; i + 1 < v.size(); ++i) {
                if (v[i] == '\\' && i + 2 < v.size()) ++i;
                out += v[i];
            }
            return out;
        }
        return v;
    }
    return std::nullopt;
}

// A "Key: 123 kB" value of /proc/meminfo, in kB.
std::optional<double> meminfo_kb(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
        try {
            return std::stod(line.substr(key.size() + 1));
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Mount table fields escape space, tab, line feed and backslash as octal.
std::string unescape_mount_field(std::string_view s) {
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace

json linux_system_details(const std::string& root) {
    json d = json::object();
    auto os_release = read_text_file(root + "/etc/os-release");
    if (!os_release) os_release = read_text_file(root + "/usr/lib/os-release");
    std::optional<std::string> pretty;
    if (os_release) {
        pretty = os_release_value(*os_release, "PRETTY_NAME");
        if (!pretty) pretty = os_release_value(*os_release, "NAME");
    }
    d["os"] = pretty.value_or("Linux");

    if (auto v = read_text_file(root + "/proc/sys/kernel/osrelease")) {
        d["version"] = trim_ascii(*v);
    } else {
        struct utsname u {};
        d["version"] = ::uname(&u) == 0 ? std::string(u.release) : std::string();
    }

    if (auto h = read_text_file(root + "/proc/sys/kernel/hostname")) {
        d["computer"] = trim_ascii(*h);
    } else {
        char buf[256] = {};
        d["computer"] = ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
    }

    d["cpu"] = nullptr;
    if (auto cpuinfo = read_text_file(root + "/proc/cpuinfo")) {
        std::istringstream in(*cpuinfo);
        std::string line;
        while (std::getline(in, line)) {
            // x86 names it "model name"; some other machines only have "Hardware" or "Processor".
            for (std::string_view key : {"model name", "Hardware", "Processor"}) {
                if (line.compare(0, key.size(), key) != 0) continue;
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                auto value = trim_ascii(std::string_view(line).substr(colon + 1));
                if (!value.empty() && d["cpu"].is_null()) d["cpu"] = value;
            }
            if (!d["cpu"].is_null()) break;
        }
    }

    if (auto meminfo = read_text_file(root + "/proc/meminfo")) {
        if (auto total = meminfo_kb(*meminfo, "MemTotal")) d["memory_gb"] = one_decimal(*total / (1024.0 * 1024.0));
        auto avail = meminfo_kb(*meminfo, "MemAvailable");
        if (!avail) avail = meminfo_kb(*meminfo, "MemFree");
        if (avail) d["free_memory_gb"] = one_decimal(*avail / (1024.0 * 1024.0));
    }

    if (auto uptime = read_text_file(root + "/proc/uptime")) {
        try {
            d["uptime_hours"] = one_decimal(std::stod(*uptime) / 3600.0);
        } catch (...) {
        }
    }

    // The fixed disks: file systems on block devices, each device once (bind mounts and
    // subvolumes repeat it), loop devices and read-only images such as squashfs left out.
    json disks = json::array();
    if (auto mounts = read_text_file(root + "/proc/self/mounts")) {
        std::istringstream in(*mounts);
        std::string line;
        std::set<std::string> seen_devices;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string device, mount_point, fstype;
            if (!(fields >> device >> mount_point >> fstype)) continue;
            std::string where = unescape_mount_field(mount_point);
            // The system's own disk always counts, also where it is not a block device
            // (an overlay or a network root).
            bool system_disk = where == "/";
            if (!system_disk && (device.rfind("/dev/", 0) != 0 || device.rfind("/dev/loop", 0) == 0)) continue;
            if (fstype == "squashfs" || fstype == "iso9660" || fstype == "udf") continue;
            // A container binds single files (hosts, resolv.conf) from its disk: not disks.
            struct stat where_st {};
            if (::stat((root + where).c_str(), &where_st) != 0 || !S_ISDIR(where_st.st_mode)) continue;
            if (!seen_devices.insert(device).second) continue;
            struct statvfs st {};
            if (::statvfs((root + where).c_str(), &st) != 0) continue;
            double size = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
            double avail = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
            json disk = json::object();
            disk["drive"] = where;
            disk["size_gb"] = one_decimal(size / (1024.0 * 1024.0 * 1024.0));
            disk["free_gb"] = one_decimal(avail / (1024.0 * 1024.0 * 1024.0));
            disks.push_back(std::move(disk));
        }
    }
    d["disks"] = std::move(disks);
    return d;
}

ActionResult system_info(const json&, const platform::Services&) {
    return system_info_from_details(linux_system_details());
}

}  // namespace kf::actions
