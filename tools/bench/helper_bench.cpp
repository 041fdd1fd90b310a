// The Remote Helper's costs: verifying a signed job, one idle check-in against a loopback
// service, and the program's CPU while it waits between check-ins.
//
//   kf_bench_helper [--no-idle]
//
// The loopback service runs in a child process, so the CPU figures of this process are the
// helper's own (its check-in loop, the HTTP client and the runtime's threads).
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "helper/checkin.h"
#include "helper/helper_state.h"
#include "helper/jobs.h"
#include "helper/record.h"
#include "helper/requests.h"

using namespace kf;
using namespace kf::helper;

namespace {

constexpr const char* kSecret = "bench-signing-secret";
constexpr const char* kToken = "bench-device-token";
constexpr std::uint64_t kDeviceId = 7;

// Reversible stand-in for the platform's data protection (the bench holds no real secret).
class PlainProtection : public platform::DataProtection {
public:
    std::optional<std::string> protect(const std::string& plain) override { return "P" + plain; }
    // Accepts only a blob that starts with 'P' and returns the rest, so unprotect(protect(x))
    // gives back x; an empty blob or any other first byte gives nullopt.
    std::optional<std::string> unprotect(const std::string& blob) override {
        if (blob.empty() || blob[0] != 'P') return std::nullopt;
        return blob.substr(1);
    }
};

// Builds a job for kDeviceId whose nonce differs per job id and whose expiry is far off, then
// signs it; "sig" is added only after job_signature has run over the other fields, so changing any
// field afterwards (as `forged` does) makes the signature stop matching.
json signed_job(std::uint64_t job_id) {
    json job{{"job_id", job_id},
             {"device_id", kDeviceId},
             {"client_id", 3u},
             {"action", "system.info"},
             {"args_json", "{}"},
             {"nonce", "n-" + std::to_string(job_id)},
             {"expires_at", "2099-01-01 00:00:00"},
             {"what", "Look at this computer's details"},
             {"risk", "read"}};
    job["sig"] = job_signature(job, kSecret);
    return job;
}

// The token and secret go through protect_secret with the bench's PlainProtection, so the stored
// forms are what the helper unprotects when it checks in or verifies a job.
Saved record_for(const platform::Services& app) {
    Saved s;
    s.device_id = kDeviceId;
    s.name = "Front desk";
    s.workspace = "Harbour Bakery";
    s.token = *protect_secret(app, kToken);
    s.secret = *protect_secret(app, kSecret);
    s.consents = Consents{true, true, true, false, false};
    // Fills the replay guard to kMaxExecuted ids, all from 100000 up, so the gates scan a full
    // list while job 1 never matches an executed id and is still accepted.
    for (std::uint64_t i = 0; i < kMaxExecuted; ++i) s.executed.push_back(100000 + i);  // a full replay guard
    return s;
}

// The loopback service in a child process: answers every check-in at once with `reply` and
// writes one byte to `notify_fd` per check-in.
pid_t start_service(int* port_out, int* notify_read_fd, const std::string& reply = R"({"poll_seconds":5,"job":null})") {
    // One pipe carries the bound port from child to parent once; the other carries one byte per
    // check-in for next_check_in to wait on.
    int port_pipe[2], note_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(note_pipe) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // Child: keeps only the write ends, serves POSTs on kDevicePath, and never returns into the
    // bench's code.
    if (pid == 0) {
        ::close(port_pipe[0]);
        ::close(note_pipe[0]);
        const int note_fd = note_pipe[1];
        httplib::Server svr;
        // fd and reply are captured by value, so the handler holds its own copies for as long as
        // the server runs.
        svr.Post(kDevicePath, [note_fd, reply](const httplib::Request&, httplib::Response& res) {
            res.set_content(reply, "application/json");
            char b = 'c';
            (void)!::write(note_fd, &b, 1);
        });
        // Any free loopback port; it is written to the parent before listen_after_bind, which
        // blocks until the server stops.
        const int port = svr.bind_to_any_port("127.0.0.1");
        (void)!::write(port_pipe[1], &port, sizeof port);
        ::close(port_pipe[1]);
        // _exit ends the child without running the copied process's destructors or atexit
        // handlers.
        svr.listen_after_bind();
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(note_pipe[1]);
    int port = 0;
    // The parent blocks here until the child reports; a short read or a port of zero or less
    // counts as failure.
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port <= 0) return -1;
    ::close(port_pipe[0]);
    *port_out = port;
    *notify_read_fd = note_pipe[0];
    // The caller owns the returned read end and the child, which it must signal and reap.
    return pid;
}

// Nanoseconds on a CPU per thread of this process (from the scheduler's statistics).
std::map<std::string, double> thread_cpu_by_thread() {
    // Keys are "name (tid)", so threads sharing a name stay apart and a thread keeps its key
    // between two calls; a thread whose schedstat cannot be read is left out, and the error code
    // stops the iterator from throwing.
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream sched(e.path() / "schedstat"), comm(e.path() / "comm");
        double ns = 0;
        std::string name;
        if (!(sched >> ns)) continue;
        std::getline(comm, name);
        out[name + " (" + e.path().filename().string() + ")"] = ns;
    }
    return out;
}

// Waits up to `limit_ms` for the next check-in the service saw; the time it arrived.
std::optional<double> next_check_in(int fd, int limit_ms) {
    // A limit of 0 makes this a check that does not wait, which the drain loops use; the time
    // returned is when the byte was read here, not when the service wrote it.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return std::nullopt;
    char b;
    if (::read(fd, &b, 1) != 1) return std::nullopt;
    return bench::wall_seconds();
}

// A check-in reply listing `visits` service visits in progress, the same every time.
std::string reply_with_visits(int visits) {
    // Session ids are 5000 + i and modes alternate starting with "fix" (3 visits give fix, show,
    // fix); the text never changes, so after the first check-in each reply repeats the last.
    json list = json::array();
    for (int i = 0; i < visits; ++i)
        list.push_back({{"session_id", 5000 + i},
                        {"what", "Printer check-up for the front desk, visit " + std::to_string(i)},
                        {"mode", i % 2 ? "show" : "fix"},
                        {"started_at", "2026-12-14 09:30:00"}});
    return json{{"poll_seconds", 5},
                {"job", nullptr},
                {"stop", nullptr},
                {"waiting_for_you", json::array()},
                {"sessions_waiting_for_you", json::array()},
                {"open_visits", std::move(list)},
                {"guides", json::array()}}
        .dump();
}

// Stands in for the program's shell: the page's event is copied and written out as text, as
// the real one does before handing it to the web view.
class TextShell : public platform::Shell {
public:
    // The payload is copied and dumped so each emitted event pays for serialising, and `bytes`
    // grows with every event from every helper that shares this shell.
    void emit_event(const std::string&, const std::string&, const json& payload) override {
        const json copy = payload;
        bytes += copy.dump().size();
    }
    void set_tray_tooltip(const std::string&) override {}
    void set_tray_item(const std::string&, const std::string&, std::optional<bool>, std::optional<bool>) override {}
    void show_main_window(const std::optional<std::string>&) override {}
    void open_window(const std::string&) override {}
    std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Idle measurement is on unless the first argument is exactly "--no-idle".
    const bool idle = !(argc > 1 && std::strcmp(argv[1], "--no-idle") == 0);
    // Fork before any thread exists.
    int port = 0, note_fd = -1;
    // All forks come before the Runtime below is made, since a forked child keeps only the calling
    // thread.
    const pid_t service = start_service(&port, &note_fd);
    if (service < 0) {
        std::perror("loopback service");
        return 1;
    }
    // Its destructor signals and reaps the service on every return from main, the early error
    // returns included.
    struct StopService {
        pid_t pid;
        ~StopService() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop_service{service};
    // Services whose every reply lists 1, 100 and 1,000 visits in progress.
    constexpr int kListSizes[] = {1, 100, 1000};
    std::vector<int> list_ports;
    struct StopServices {
        std::vector<pid_t> pids;
        ~StopServices() {
            // Every service is signalled before any is waited for, so they end together instead of
            // one after another.
            for (pid_t pid : pids) ::kill(pid, SIGTERM);
            for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        }
    } stop_list_services;
    for (int visits : kListSizes) {
        int list_port = 0, unused_fd = -1;
        const pid_t pid = start_service(&list_port, &unused_fd, reply_with_visits(visits));
        if (pid < 0) {
            std::perror("loopback service");
            return 1;
        }
        ::close(unused_fd);
        stop_list_services.pids.push_back(pid);
        list_ports.push_back(list_port);
    }

    bench::print_machine();
    // The process id in the name keeps two runs of the bench from sharing a configuration
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kf-bench-helper-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    platform::Services app;
    app.runtime = std::make_shared<Runtime>(std::make_shared<RealClock>());
    app.protection = std::make_shared<PlainProtection>();
    Helper h(HttpClient({"Kelpford-Helper/bench", std::chrono::seconds(5)}), "http://127.0.0.1:" + std::to_string(port),
             dir / "cfg");
    const Saved record = record_for(app);
    {
        std::lock_guard lk(h.mu);
        h.device = record;
    }

    // --- verification ---
    const json job = signed_job(1);
    // A whole check-in reply carrying the job, parsed anew each time for the "reply text parsed"
    // rate.
    const std::string reply_text = json{{"poll_seconds", 15}, {"job", job}}.dump();
    json forged = job;
    forged["args_json"] = R"({"x":1})";
    // `now` is taken once so every gate call judges expiry against the same moment.
    const std::optional<Saved> live = record;
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    // Checks the answers before timing them: the real job must pass, and the forged one must be
    // refused for its signature and for no other reason.
    if (!job_signature_matches(job, kSecret) || !job_refusal(job, live, kSecret, false, now).ok() ||
        job_refusal(forged, live, kSecret, false, now).error() != std::string(kRefusedSignature)) {
        std::fprintf(stderr, "the verification gives unexpected answers\n");
        return 1;
    }
    // Each timed call writes to a volatile, so its result cannot be dropped and the call skipped.
    volatile bool sink = false;
    const double sig_rate = bench::rate_per_second([&] { sink = job_signature_matches(job, kSecret); }, 1.0, 100);
    const double gates_rate = bench::rate_per_second([&] { sink = job_refusal(job, live, kSecret, false, now).ok(); },
                                                     1.0, 100);
    const double parsed_rate = bench::rate_per_second(
        [&] {
            auto reply = json::parse(reply_text);
            sink = job_refusal(reply["job"], live, kSecret, false, now).ok();
        },
        1.0, 100);
    const double forged_rate =
        bench::rate_per_second([&] { sink = job_refusal(forged, live, kSecret, false, now).ok(); }, 1.0, 100);
    (void)sink;
    std::printf("job verification (one thread):\n");
    std::printf("  signature only (HMAC-SHA256 over the signed text)   %10.0f /s  (%.2f us each)\n", sig_rate,
                1e6 / sig_rate);
    std::printf("  all six gates, job accepted (1000-id replay guard)  %10.0f /s  (%.2f us each)\n", gates_rate,
                1e6 / gates_rate);
    std::printf("  reply text parsed + all gates                       %10.0f /s  (%.2f us each)\n", parsed_rate,
                1e6 / parsed_rate);
    std::printf("  forged job refused                                  %10.0f /s  (%.2f us each)\n", forged_rate,
                1e6 / forged_rate);

    // --- one idle check-in cycle (reply without a job) ---
    constexpr int kCycles = 200;
    // The warm-up check-ins leave bytes in the notification pipe; the drain below throws them away
    // so they are never taken for the running loop's check-ins.
    for (int i = 0; i < 5; ++i) check_in_once(h, app);  // warm up the connection path
    while (next_check_in(note_fd, 0)) {
    }
    const double w0 = bench::wall_seconds(), c0 = bench::process_cpu_seconds(), t0 = bench::thread_cpu_seconds();
    for (int i = 0; i < kCycles; ++i) {
        // The service answers poll_seconds 5, so any other interval means the reply was not read
        // as expected and the figures would be meaningless.
        if (check_in_once(h, app) != std::chrono::seconds(5)) {
            std::fprintf(stderr, "check-in did not get the service's interval\n");
            return 1;
        }
    }
    // Averages per cycle: 200 cycles taking 0.4 s of wall time give 2 ms each.
    const double wall = (bench::wall_seconds() - w0) / kCycles;
    const double cpu = (bench::process_cpu_seconds() - c0) / kCycles;
    const double thread_cpu = (bench::thread_cpu_seconds() - t0) / kCycles;
    std::printf(
        "idle check-in cycle (loopback, %d cycles): %.2f ms wall, %.2f ms CPU of this process "
        "(%.2f ms on the calling thread)\n",
        kCycles, wall * 1e3, cpu * 1e3, thread_cpu * 1e3);
    // Drained again so the first check-in waited for in the idle section is the loop's own.
    while (next_check_in(note_fd, 0)) {
    }

    // --- one check-in against the length of the service's lists, nothing changed ---
    {
        auto shell = std::make_shared<TextShell>();
        // A copy of the services with the text shell, so check-ins that emit page events pay for
        // writing them out.
        platform::Services shown = app;
        shown.shell = shell;
        std::vector<std::unique_ptr<Helper>> helpers;
        for (std::size_t i = 0; i < list_ports.size(); ++i) {
            helpers.push_back(std::make_unique<Helper>(HttpClient({"Kelpford-Helper/bench", std::chrono::seconds(5)}),
                                                       "http://127.0.0.1:" + std::to_string(list_ports[i]),
                                                       dir / ("cfg-" + std::to_string(i))));
            std::lock_guard lk(helpers.back()->mu);
            helpers.back()->device = record;
        }
        for (auto& lh : helpers)
            for (int i = 0; i < 5; ++i) check_in_once(*lh, shown);  // the connection, and the first reply
        constexpr int kRounds = 15, kPerRound = 20;
        std::vector<std::vector<double>> per_size(helpers.size());
        // Sizes alternate within each round, so a change in machine load touches all sizes alike;
        // each sample is the calling thread's CPU per check-in in ms, averaged over 20.
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < helpers.size(); ++i) {
                const double t0 = bench::thread_cpu_seconds();
                for (int k = 0; k < kPerRound; ++k) check_in_once(*helpers[i], shown);
                per_size[i].push_back((bench::thread_cpu_seconds() - t0) / kPerRound * 1e3);
            }
        }
        std::printf("one check-in, reply unchanged, by visits listed (%d interleaved rounds of %d, medians):\n",
                    kRounds, kPerRound);
        // Every size is shown as a multiple of the 1-visit median.
        const double base = bench::summarise(per_size[0]).median;
        for (std::size_t i = 0; i < helpers.size(); ++i) {
            const auto m = bench::summarise(per_size[i]);
            std::printf("  %5d visits: %.3f ms CPU (best %.3f), %.2fx the 1-visit check-in\n", kListSizes[i], m.median,
                        m.best, m.median / base);
        }
    }

    // --- CPU while waiting between check-ins ---
    if (idle) {
        // The loop runs on the runtime's thread with its own copy of the services and a reference
        // to `h`.
        app.runtime->spawn([&h, app] { check_in_loop(h, app); });
        // The loop's first pause is 5 s, then the service's 5 s interval (the shortest it honours).
        auto first = next_check_in(note_fd, 8000);
        if (!first) {
            std::fprintf(stderr, "the loop did not check in\n");
            return 1;
        }
        // Two rounds: a window of pure waiting (from 0.3 s after a check-in to 0.5 s before
        // the next is due), then the window holding the next check-in itself.
        double idle_cpu = 0, idle_wall = 0, busy_cpu = 0;
        std::vector<double> seen{*first};
        ::usleep(300 * 1000);  // the first check-in's own work
        std::map<std::string, double> per_thread;
        // Each round waits 4.2 s from 0.3 s after a check-in, ending 0.5 s before the next is due
        // at 5 s, then waits up to 3 s for that check-in and 0.3 s more for its work.
        for (int round = 0; round < 2; ++round) {
            const auto before = thread_cpu_by_thread();
            const double w0 = bench::wall_seconds(), c0 = bench::process_cpu_seconds();
            ::usleep(4200 * 1000);
            const double w1 = bench::wall_seconds(), c1 = bench::process_cpu_seconds();
            for (const auto& [name, ns] : thread_cpu_by_thread()) {
                auto it = before.find(name);
                // A thread that started inside the window counts from zero; one that ended before
                // its end is not counted.
                per_thread[name] += ns - (it == before.end() ? 0 : it->second);
            }
            idle_cpu += c1 - c0;
            idle_wall += w1 - w0;
            auto next = next_check_in(note_fd, 3000);
            if (!next) {
                std::fprintf(stderr, "the loop did not check in again\n");
                return 1;
            }
            ::usleep(300 * 1000);  // its own work, counted with it
            // Busy CPU runs from the window's end through 0.3 s after the check-in, so it includes
            // the wait before it.
            busy_cpu += bench::process_cpu_seconds() - c1;
            seen.push_back(*next);
        }
        // Two windows of 4.2 s give about 8.4 s; 2 ms of CPU over them prints as 0.0238%.
        std::printf(
            "waiting between check-ins (RealClock, 5 s interval): %.2f ms CPU over %.1f s of pure waiting "
            "= %.4f%% of one CPU\n",
            idle_cpu * 1e3, idle_wall, 100.0 * idle_cpu / idle_wall);
        for (const auto& [name, ns] : per_thread)
            if (ns > 0) std::printf("  while waiting, thread %s: %.3f ms\n", name.c_str(), ns / 1e6);
        // Two rounds, so the busy CPU is halved; three arrival times give the two intervals.
        std::printf(
            "  one check-in inside the running loop: %.2f ms CPU; intervals seen by the service: %.3f s, "
            "%.3f s\n",
            busy_cpu * 1e3 / 2, seen[1] - seen[0], seen[2] - seen[1]);
    }
    // The runtime is shut down before the directory goes, so no check-in is still writing to it.
    app.runtime->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
