// The Linux side of the feed: this computer's package key and the download into a new file.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "update/release.h"
#include "update/signature.h"

namespace kf::update {

namespace fs = std::filesystem;

std::string platform_key() {
    struct utsname u {};
    std::string arch = "x86_64";
    if (::uname(&u) == 0) arch = u.machine;
    if (arch == "arm64") arch = "aarch64";
    return "linux-" + arch;
}

Result<std::string> download_package(const HttpClient& client, const std::string& url, const fs::path& dest,
                                     const DownloadLimits& limits) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + dest.string());
    Blake2b512 hash;
    std::uint64_t total = 0;
    bool write_failed = false;
    HttpRequest req;
    req.url = url;
    req.timeout = limits.total;
    req.follow_redirects = true;
    req.accept_encoding = false;
    req.low_speed_bytes = limits.low_speed_bytes_per_second;
    req.low_speed_time = limits.low_speed_time;
    auto res = client.download(req, [&](const char* data, size_t n) {
        total += n;
        if (total > kMaxPackageBytes) return false;
        hash.update(data, n);
        while (n > 0) {
            ssize_t w = ::write(fd, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                write_failed = true;
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    });
    bool ok = res.transport_ok() && res.status >= 200 && res.status < 300 && !write_failed && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(dest.c_str());
        if (write_failed) return fail("cannot write the package");
        if (res.error == HttpError::Timeout) return fail("the download was too slow");
        return fail("the download failed");
    }
    return hash.final_bytes();
}

}  // namespace kf::update
