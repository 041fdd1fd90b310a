// Child processes on Windows: CreateProcessW with a quoted command line, the child started
// suspended and put into its own job object before it runs (so everything it starts is in
// the job too, and a time-out or cancel ends the whole tree with TerminateJobObject), its
// standard input from NUL, its output through overlapped named pipes read by two threads
// that can be told to stop (an anonymous pipe's read cannot be interrupted).
#include "platform/process.h"
#include "platform/output_readers.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <set>
#include <thread>

#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "platform/windows/command_line.h"

namespace kf::platform {

namespace {

using Clock = std::chrono::steady_clock;
using kf::win::Handle;

std::mutex& live_mutex() {
    static std::mutex m;
    return m;
}
std::set<HANDLE>& live_jobs() {
    static std::set<HANDLE> s;
    return s;
}

bool is_file(const std::filesystem::path& p) {
    const DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Only programs proper: a batch file would be run by cmd.exe, which reads the command line
// by its own rules, so arguments could turn into commands.
bool runnable_extension(const std::filesystem::path& p) {
    std::wstring ext = p.extension().wstring();
    for (auto& c : ext) c = static_cast<wchar_t>(std::towlower(c));
    return ext == L".exe" || ext == L".com";
}

std::optional<std::filesystem::path> find_program_path(const std::string& program) {
    if (program.empty()) return std::nullopt;
    const auto p = path_from_utf8(program);
    if (program.find_first_of("/\\:") != std::string::npos) {
        // A path: absolute only, never relative to the current folder or drive.
        if (!p.is_absolute() || !runnable_extension(p) || !is_file(p)) return std::nullopt;
        return p;
    }
    std::vector<std::filesystem::path> names;
    if (p.has_extension() && runnable_extension(p)) {
        names.push_back(p);
    } else {
        names.push_back(std::filesystem::path(p) += L".exe");
        names.push_back(std::filesystem::path(p) += L".com");
    }
    const std::wstring path = kf::win::widen(kf::win::env(L"PATH"));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        const std::filesystem::path d(dir);
        // Empty and relative entries would mean the current folder: skip them.
        if (!dir.empty() && d.is_absolute()) {
            for (const auto& n : names)
                if (is_file(d / n)) return d / n;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The inherited environment with each pair replacing a variable of its name (names compare
// without case on Windows), as a block for CreateProcessW.
std::wstring environment_block(const EnvPairs& env) {
    auto same_name = [](std::wstring_view a, std::wstring_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
                   return std::towupper(x) == std::towupper(y);
               });
    };
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [n, v] : env) wide.emplace_back(kf::win::widen(n), kf::win::widen(v));
    std::vector<std::wstring> entries;
    if (wchar_t* all = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = all; *e; e += std::wcslen(e) + 1) {
            std::wstring_view entry(e);
            // Entries such as "=C:=C:\x" keep the current folder per drive; their name starts at 1.
            const auto eq = entry.find(L'=', 1);
            const auto name = entry.substr(0, eq);
            const bool replaced = std::any_of(wide.begin(), wide.end(),
                                              [&](const auto& p) { return same_name(p.first, name); });
            if (!replaced) entries.emplace_back(entry);
        }
        ::FreeEnvironmentStringsW(all);
    }
    for (const auto& [n, v] : wide) {
        std::wstring entry = n;
        entry += L'=';
        entry += v;
        entries.push_back(std::move(entry));
    }
    // The block is kept sorted by name without regard to case, as Windows documents it.
    auto upper_name = [](const std::wstring& e) {
        std::wstring n = e.substr(0, e.find(L'=', 1));
        for (auto& c : n) c = static_cast<wchar_t>(std::towupper(c));
        return n;
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const std::wstring& a, const std::wstring& b) { return upper_name(a) < upper_name(b); });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

std::atomic<unsigned> pipe_counter{0};

// A pipe whose read end is overlapped (ours) and whose write end the child inherits.
bool make_pipe(Handle& read_end, Handle& write_end) {
    const std::wstring name = L"\\\\.\\pipe\\kelpford-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++pipe_counter) + L"-" + std::to_wstring(::GetTickCount64());
    read_end.reset(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
    if (!read_end.valid()) return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    write_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return write_end.valid();
}

Handle open_null(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Reads one pipe to its end, or until told to stop. Keeps at most `limit` bytes and drains
// the rest so the child never blocks on a full pipe.
struct Reader {
    HANDLE pipe = nullptr;
    HANDLE stop = nullptr;  // manual-reset event: set once the reader must stop
    std::size_t limit = 0;
    std::string bytes;
    bool cut = false;

    void keep(const char* buf, std::size_t got) {
        const std::size_t room = limit > bytes.size() ? limit - bytes.size() : 0;
        const std::size_t k = std::min(room, got);
        bytes.append(buf, k);
        if (k < got) cut = true;
    }

    void run() {
        Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!ev.valid()) return;
        std::string buf(65536, '\0');
        std::size_t after_stop = 0;
        bool stopping = false;
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = ev.get();
            ::ResetEvent(ev.get());
            DWORD got = 0;
            if (!::ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) &&
                ::GetLastError() != ERROR_IO_PENDING)
                return;  // the pipe's end (every writer closed) or a read error
            if (stopping) {
                // Told to stop: take only what is already waiting (bounded, in case someone
                // is still writing), then leave.
                if (::WaitForSingleObject(ev.get(), 0) != WAIT_OBJECT_0) ::CancelIoEx(pipe, &ov);
            } else {
                HANDLE waits[2] = {ev.get(), stop};
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    stopping = true;
                    if (::WaitForSingleObject(ev.get(), 0) != WAIT_OBJECT_0) ::CancelIoEx(pipe, &ov);
                }
            }
            if (!::GetOverlappedResult(pipe, &ov, &got, TRUE)) {
                if (!stopping || ::GetLastError() != ERROR_OPERATION_ABORTED) return;
                if (got == 0) return;
            }
            keep(buf.data(), got);
            if (stopping) {
                after_stop += got;
                if (got == 0 || after_stop >= (1u << 20)) return;
            }
        }
    }
};

}  // namespace

struct ProcessControl::State {
    std::mutex mutex;
    bool cancelled = false;
    HANDLE job = nullptr;  // the running child's job, none when nothing runs
    Handle wake{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

ProcessControl::ProcessControl() : state_(std::make_unique<State>()) {}
ProcessControl::~ProcessControl() = default;

void ProcessControl::cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    if (state_->job) ::TerminateJobObject(state_->job, 1);
    if (state_->wake.valid()) ::SetEvent(state_->wake.get());
}

bool ProcessControl::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void kill_all_child_processes() {
    std::lock_guard lock(live_mutex());
    for (HANDLE j : live_jobs()) ::TerminateJobObject(j, 1);
}

std::optional<std::string> find_program(const std::string& program) {
    if (auto p = find_program_path(program)) return path_to_utf8(*p);
    return std::nullopt;
}

ProcessResult run_process(const ProcessSpec& spec, ProcessControl* control) {
    ProcessResult result;
    auto fail_start = [&](int err, DWORD code) {
        result.status = ProcessResult::Status::StartFailed;
        result.sys_errno = err;
        result.error_text = kf::win::error_text(code);
        return result;
    };

    if (control && control->cancelled()) {
        result.status = ProcessResult::Status::Cancelled;
        return result;
    }

    // A NUL would end the text where the system reads it: the argument would be cut short and
    // every later one lost, or an environment value would add variables of its own.
    auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    bool nul = holds_nul(spec.program) || holds_nul(spec.working_dir) ||
               std::any_of(spec.args.begin(), spec.args.end(), holds_nul);
    for (const auto& [name, value] : spec.env) nul = nul || holds_nul(name) || holds_nul(value);
    if (nul) return fail_start(EINVAL, ERROR_INVALID_PARAMETER);

    const auto resolved = find_program_path(spec.program);
    if (!resolved) return fail_start(ENOENT, ERROR_FILE_NOT_FOUND);

    std::vector<std::wstring> wargs;
    for (const auto& a : spec.args) wargs.push_back(kf::win::widen(a));
    std::wstring cmdline = win::command_line(path_from_utf8(spec.program).wstring(), wargs);
    std::wstring env = environment_block(spec.env);

    const bool capture_out = spec.stdout_mode == StreamMode::Capture;
    const bool capture_err = spec.stderr_mode == StreamMode::Capture;
    Handle out_read, out_write, err_read, err_write;
    Handle in = open_null(false);
    if (capture_out ? !make_pipe(out_read, out_write) : !(out_write = open_null(true)).valid())
        return fail_start(EIO, ::GetLastError());
    if (capture_err ? !make_pipe(err_read, err_write) : !(err_write = open_null(true)).valid())
        return fail_start(EIO, ::GetLastError());
    if (!in.valid()) return fail_start(EIO, ::GetLastError());
    Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!stop.valid() || !job.valid()) return fail_start(EIO, ::GetLastError());
    // Should this program die without ending the tree, the system closes the job's last
    // handle and ends everything in it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return fail_start(EIO, ::GetLastError());

    // Only the three standard handles reach the child, whatever else this program holds
    // open as inheritable.
    HANDLE inherit[3] = {in.get(), out_write.get(), err_write.get()};
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail_start(EIO, ::GetLastError());
    const bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                    sizeof inherit, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_write.get();
    if (listed) si.lpAttributeList = attrs;

    const std::wstring wd = spec.working_dir.empty() ? std::wstring() : path_from_utf8(spec.working_dir).wstring();
    PROCESS_INFORMATION pi{};
    {
        // Register under the control's lock so a cancel cannot slip between start and record.
        std::unique_lock<std::mutex> control_lock;
        if (control) {
            control_lock = std::unique_lock(control->state().mutex);
            if (control->state().cancelled) {
                ::DeleteProcThreadAttributeList(attrs);
                result.status = ProcessResult::Status::Cancelled;
                return result;
            }
        }
        const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                            (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
        if (!::CreateProcessW(resolved->c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(),
                              wd.empty() ? nullptr : wd.c_str(), &si.StartupInfo, &pi)) {
            const DWORD code = ::GetLastError();
            ::DeleteProcThreadAttributeList(attrs);
            return fail_start(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT : EIO, code);
        }
        // In the job before its first instruction: nothing it starts can escape the tree kill.
        if (!::AssignProcessToJobObject(job.get(), pi.hProcess)) {
            const DWORD code = ::GetLastError();
            ::TerminateProcess(pi.hProcess, 1);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
            ::DeleteProcThreadAttributeList(attrs);
            return fail_start(EIO, code);
        }
        if (control) control->state().job = job.get();
        std::lock_guard lock(live_mutex());
        live_jobs().insert(job.get());
    }
    ::DeleteProcThreadAttributeList(attrs);
    Handle process(pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);

    // The child holds its own copies now; ours would keep the pipes from ever ending.
    out_write.reset();
    err_write.reset();
    in.reset();

    auto forget_job = [&] {
        if (control) {
            std::lock_guard lock(control->state().mutex);
            control->state().job = nullptr;
        }
        std::lock_guard lock(live_mutex());
        live_jobs().erase(job.get());
    };

    OutputReaders<Reader> readers(Reader{out_read.get(), stop.get(), spec.capture_limit, {}, false}, capture_out,
                                  Reader{err_read.get(), stop.get(), spec.capture_limit, {}, false}, capture_err,
                                  [stop_event = stop.get()] { ::SetEvent(stop_event); });

    const bool limited = spec.time_limit.count() > 0;
    const auto deadline = Clock::now() + spec.time_limit;
    enum class End { Exited, TimedOut, Cancelled, WaitFailed } end;
    DWORD wait_error = 0;
    for (;;) {
        HANDLE waits[2] = {process.get(), control ? control->state().wake.get() : nullptr};
        const DWORD count = waits[1] ? 2 : 1;
        DWORD timeout = INFINITE;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left > 0 ? static_cast<DWORD>(std::min<long long>(left, INFINITE - 1)) : 0;
        }
        const DWORD w = ::WaitForMultipleObjects(count, waits, FALSE, timeout);
        if (w == WAIT_OBJECT_0) {
            end = End::Exited;
            break;
        }
        if (w == WAIT_OBJECT_0 + 1 || (control && control->cancelled())) {
            end = End::Cancelled;
            break;
        }
        if (w == WAIT_TIMEOUT) {
            if (limited && Clock::now() >= deadline) {
                end = End::TimedOut;
                break;
            }
            continue;
        }
        wait_error = ::GetLastError();
        end = End::WaitFailed;
        break;
    }
    if (end == End::Exited && control && control->cancelled()) end = End::Cancelled;

    if (end != End::Exited) {
        ::TerminateJobObject(job.get(), 1);
        forget_job();
        ::WaitForSingleObject(process.get(), INFINITE);
        readers.stop();
        if (end == End::WaitFailed) {
            result.status = ProcessResult::Status::WaitFailed;
            result.sys_errno = EIO;
            result.error_text = kf::win::error_text(wait_error);
        } else {
            result.status = end == End::TimedOut ? ProcessResult::Status::TimedOut : ProcessResult::Status::Cancelled;
        }
        return result;
    }

    // The child ended by itself: whatever it started and left running goes with it, and
    // leftovers that held its pipes open let them end.
    ::TerminateJobObject(job.get(), 1);
    forget_job();
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    // The child has ended and its output is in the pipes.
    readers.wait_for_ends(spec.reader_grace);
    result.status = ProcessResult::Status::Exited;
    result.exit_code = static_cast<int>(code);
    readers.hand_over(result);
    return result;
}

}  // namespace kf::platform
