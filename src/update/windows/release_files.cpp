// The Windows side of the feed: this computer's package key and the download into a new file.
#include <windows.h>

#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "update/release.h"
#include "update/signature.h"

namespace kf::update {

namespace fs = std::filesystem;

std::string platform_key() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "windows-aarch64" : "windows-x86_64";
}

Result<std::string> download_package(const HttpClient& client, const std::string& url, const fs::path& dest,
                                     const DownloadLimits& limits) {
    // A new file nobody else may open while it is written: what is hashed is what lands.
    win::Handle file(
        ::CreateFileW(dest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail("cannot create " + path_to_utf8(dest));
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
            DWORD written = 0;
            const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
            if (!::WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0) {
                write_failed = true;
                return false;
            }
            data += written;
            n -= written;
        }
        return true;
    });
    const bool ok = res.transport_ok() && res.status >= 200 && res.status < 300 && !write_failed &&
                    ::FlushFileBuffers(file.get());
    file.reset();
    if (!ok) {
        ::DeleteFileW(dest.c_str());
        if (write_failed) return fail("cannot write the package");
        if (res.error == HttpError::Timeout) return fail("the download was too slow");
        return fail("the download failed");
    }
    return hash.final_bytes();
}

}  // namespace kf::update
