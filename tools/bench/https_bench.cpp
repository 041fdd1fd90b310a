// The cost of one check-in-sized request over HTTPS: a loopback TLS service (cpp-httplib with
// OpenSSL and a certificate made here) in a child process, so only the client's CPU counts.
// Compares a fresh client per request (a new connection, TLS handshake and certificate store
// each time) with one client kept across requests, and plain HTTP for reference.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/http.h"
#include "common/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kReply = R"({"poll_seconds":5,"job":null})";

// The service in a child process; its port, or -1. `close_each`: every connection is closed
// after one request, so each request of a kept client makes a new connection.
pid_t start_service(const fs::path& dir, bool tls, int* port_out, bool close_each = false) {
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(port_pipe[0]);
        std::unique_ptr<httplib::Server> svr;
        if (tls) svr = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
        else svr = std::make_unique<httplib::Server>();
        svr->set_keep_alive_max_count(close_each ? 1 : 100000);
        svr->set_keep_alive_timeout(60);
        svr->set_tcp_nodelay(true);  // else its split writes meet the client's delayed ACK (40 ms)
        svr->Post("/api/remote/device",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content(kReply, "application/json"); });
        const int port = svr->bind_to_any_port("127.0.0.1");
        (void)!::write(port_pipe[1], &port, sizeof port);
        ::close(port_pipe[1]);
        svr->listen_after_bind();
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port <= 0) return -1;
    ::close(port_pipe[0]);
    *port_out = port;
    return pid;
}

struct Cost {
    double cpu_ms = 0;
    double wall_ms = 0;
};

// Median CPU and wall time of one request over `n` requests.
Cost measure(int n, const std::function<bool()>& one) {
    std::vector<double> cpu, wall;
    for (int i = 0; i < n; ++i) {
        const double c0 = kf::bench::thread_cpu_seconds(), w0 = kf::bench::wall_seconds();
        if (!one()) {
            std::fprintf(stderr, "a request failed\n");
            std::exit(1);
        }
        cpu.push_back((kf::bench::thread_cpu_seconds() - c0) * 1e3);
        wall.push_back((kf::bench::wall_seconds() - w0) * 1e3);
    }
    return {kf::bench::summarise(cpu).median, kf::bench::summarise(wall).median};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    kf::bench::print_machine();
    const fs::path dir = fs::temp_directory_path() / ("kf-bench-tls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) {
        std::fprintf(stderr, "needs the openssl program\n");
        return 1;
    }
    int tls_port = 0, plain_port = 0;
    const pid_t tls = start_service(dir, true, &tls_port);
    const pid_t plain = start_service(dir, false, &plain_port);
    int closing_port = 0;
    const pid_t closing = start_service(dir, true, &closing_port, true);
    if (tls < 0 || plain < 0 || closing < 0) return 1;
    const std::string closing_url = "https://127.0.0.1:" + std::to_string(closing_port) + "/api/remote/device";
    const std::string https_url = "https://127.0.0.1:" + std::to_string(tls_port) + "/api/remote/device";
    const std::string http_url = "http://127.0.0.1:" + std::to_string(plain_port) + "/api/remote/device";
    // The client trusts the bench's own certificate; a default build reads the system's store
    // (ca-certificates, ~140 authorities), which is what a fresh handle reloads every time.
    const kf::HttpClient::Options options{"Kelpford-Helper/" + std::string(kf::kAppVersion), 60s};
    const std::string own_ca = (dir / "cert.pem").string();
    const kf::json body{{"action", "poll"}, {"device_id", "d-1"}};
    const std::string token = "tok-0123456789abcdef";

    auto ok = [&](const kf::HttpClient& c, const std::string& url) {
        auto r = c.post_json(url, body, token);
        return r.transport_ok() && r.status == 200;
    };
    kf::HttpClient kept(options, own_ca), kept_plain(options, own_ca);
    ok(kept, https_url);
    ok(kept_plain, http_url);
    const Cost fresh = measure(n, [&] { return ok(kf::HttpClient(options, own_ca), https_url); });
    const Cost reused = measure(n, [&] { return ok(kept, https_url); });
    const Cost http = measure(n, [&] { return ok(kept_plain, http_url); });
    // A good check-in that, like every refused try, has to make its connection: the kept
    // client against a service that closes each one (libcurl may resume the TLS session).
    kf::HttpClient reconnecting(options, own_ca);
    ok(reconnecting, closing_url);
    const Cost new_connection = measure(n, [&] { return ok(reconnecting, closing_url); });

    // The same against the system's store: the certificate fails to verify, but loading the
    // store and the handshake are done by then, so it prices what each fresh client reloads.
    const Cost fresh_system = measure(std::min(n, 50), [&] {
        kf::HttpClient(options).post_json(https_url, body, token);
        return true;
    });

    kf::HttpClient refusing(options);
    const Cost refused_kept = measure(std::min(n, 50), [&] {
        refusing.post_json(https_url, body, token);
        return true;
    });

    std::printf("check-in request (POST with a token, %d requests, medians, client thread only):\n", n);
    std::printf("  HTTPS, a new client per request:      %.3f ms CPU, %.3f ms wall\n", fresh.cpu_ms, fresh.wall_ms);
    std::printf("  HTTPS, a new client, system CA store: %.3f ms CPU (handshake refused after loading the store)\n",
                fresh_system.cpu_ms);
    std::printf("  HTTPS, one client kept, system CA store, refused: %.3f ms CPU\n", refused_kept.cpu_ms);
    std::printf("  HTTPS, one client kept:               %.3f ms CPU, %.3f ms wall\n", reused.cpu_ms, reused.wall_ms);
    std::printf("  HTTPS, one client kept, a new connection each time: %.3f ms CPU, %.3f ms wall (%llu connections)\n",
                new_connection.cpu_ms, new_connection.wall_ms,
                static_cast<unsigned long long>(reconnecting.connections_made()));
    std::printf("  HTTP, one client kept:                %.3f ms CPU, %.3f ms wall\n", http.cpu_ms, http.wall_ms);
    // A refused try cannot reuse anything but the parsed store: it pays a new connection, the
    // key exchange, decoding the certificate and a new TLS context inside libcurl.
    std::printf("  refused try / kept good check-in: %.2f; / a good check-in on a new connection: %.2f\n",
                refused_kept.cpu_ms / reused.cpu_ms, refused_kept.cpu_ms / new_connection.cpu_ms);
    std::printf("  kept / new: %.3f; connections made by the kept client: %llu\n", reused.cpu_ms / fresh.cpu_ms,
                static_cast<unsigned long long>(kept.connections_made()));
    std::printf("  at a 5 s interval: %.4f%% of one CPU kept, %.4f%% new per request\n", reused.cpu_ms / 5000 * 100,
                fresh.cpu_ms / 5000 * 100);
    ::kill(tls, SIGTERM);
    ::kill(plain, SIGTERM);
    ::kill(closing, SIGTERM);
    ::waitpid(closing, nullptr, 0);
    ::waitpid(tls, nullptr, 0);
    ::waitpid(plain, nullptr, 0);
    fs::remove_all(dir);
    return 0;
}
