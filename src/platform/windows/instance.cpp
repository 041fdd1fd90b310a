// The single-instance guard's places on Windows: a folder per session in the local
// application folder, and a pipe named by the user and the session.
#include "platform/instance.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "common/known_folders.h"
#include "common/windows/win32.h"

namespace kf::platform {

namespace {
DWORD this_session() {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) session = 0;
    return session;
}

// The user a process runs as: its token's user record, or nothing.
std::vector<unsigned char> process_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    ::CloseHandle(token);
    return user;
}

PSID sid_of(std::vector<unsigned char>& user) {
    return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}
}  // namespace

std::optional<std::filesystem::path> instance_folder(const std::string& app_id) {
    auto local = local_app_dir(app_id);
    if (!local) return std::nullopt;
    auto dir = *local / ("instance-" + std::to_string(this_session()));
    if (!ensure_private_dir(dir)) return std::nullopt;
    return dir;
}

std::string instance_server_name(const std::filesystem::path&, const std::string& app_id) {
    auto user = process_user(::GetCurrentProcess());
    std::string sid = "unknown";
    wchar_t* text = nullptr;
    if (PSID s = sid_of(user); s && ::ConvertSidToStringSidW(s, &text)) {
        sid = kf::win::narrow(text);
        ::LocalFree(text);
    }
    return app_id + "-" + sid + "-" + std::to_string(this_session());
}

bool local_peer_is_this_user(std::intptr_t native) {
    ULONG pid = 0;
    // The local socket gives its pipe's handle as an integer.
    auto* const pipe = reinterpret_cast<HANDLE>(native);  // NOLINT(performance-no-int-to-ptr)
    if (!::GetNamedPipeClientProcessId(pipe, &pid)) return false;
    HANDLE peer = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!peer) return false;
    auto theirs = process_user(peer);
    ::CloseHandle(peer);
    auto mine = process_user(::GetCurrentProcess());
    PSID a = sid_of(theirs);
    PSID b = sid_of(mine);
    return a && b && ::EqualSid(a, b);
}

}  // namespace kf::platform
