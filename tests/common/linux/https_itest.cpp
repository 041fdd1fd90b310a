// HTTPS against loopback TLS servers with a certificate made for the test: one client keeps
// its connection (and TLS session) across requests, verifies the server, and its token
// never reaches another host.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "common/http.h"

namespace kf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1, made once per test program.
const fs::path& test_certificate_dir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kf-tls-" + std::to_string(getpid()));
        fs::create_directories(d);
        // cert.pem is the servers'; other.pem an authority that vouches for none of them.
        for (const char* name : {"", "other-"}) {
            std::string cmd =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                (d / (std::string(name) + "key.pem")).string() + "' -out '" +
                (d / (*name ? "other.pem" : "cert.pem")).string() + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) return fs::path();
        }
        return d;
    }();
    return dir;
}

struct Seen {
    int remote_port;
    std::string authorization;
};

class TlsServer {
public:
    // `requests_per_connection`: how many requests a connection serves before the server closes it.
    explicit TlsServer(size_t requests_per_connection = 1000) {
        const auto& d = test_certificate_dir();
        server_ = std::make_unique<httplib::SSLServer>((d / "cert.pem").c_str(), (d / "key.pem").c_str());
        server_->set_keep_alive_max_count(requests_per_connection);
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(mu_);
                seen_.push_back({req.remote_port, req.get_header_value("Authorization")});
            }
            if (!redirect_to_.empty()) {
                res.status = 302;
                res.set_header("Location", redirect_to_);
                return;
            }
            res.set_content(R"({"ok":true})", "application/json");
        };
        server_->Get(".*", handle);
        server_->Post(".*", handle);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (!server_->is_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    }
    ~TlsServer() {
        server_->stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Seen> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void redirect_to(std::string where) { redirect_to_ = std::move(where); }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::string redirect_to_;
};

HttpClient trusting_client() {
    return HttpClient({"Kelpford-Helper/1.2.0", 60s}, (test_certificate_dir() / "cert.pem").string());
}

TEST(HttpsClient, OneConnectionServesEveryRequestOfAClient) {
    if (test_certificate_dir().empty()) GTEST_SKIP() << "needs the openssl program";
    TlsServer server;
    HttpClient client = trusting_client();
    const HttpClient copy = client;  // a state holds its client by value: copies share
    for (int i = 0; i < 6; ++i) {
        const HttpClient& c = i % 2 ? copy : client;
        auto r = c.post_json(server.url("/api/remote/device"), json{{"n", i}}, std::string("tok123"));
        ASSERT_TRUE(r.transport_ok()) << r.error_text;
        EXPECT_EQ(r.status, 200);
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 6u);
    std::set<int> ports;
    for (auto& s : seen) {
        ports.insert(s.remote_port);
        EXPECT_EQ(s.authorization, "Bearer tok123");
    }
    EXPECT_EQ(ports.size(), 1u) << "a new connection (and TLS handshake) per request";
    EXPECT_EQ(client.connections_made(), 1u);

    // Requests from several threads at once each get a handle; they still reuse connections.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(client.get(server.url("/x")).status, 200);
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(client.connections_made(), 4u);
}

TEST(HttpsClient, ServersAreVerifiedAndTokensStayWithTheirHost) {
    if (test_certificate_dir().empty()) GTEST_SKIP() << "needs the openssl program";
    TlsServer service, other;
    // A server the system's store does not vouch for is refused.
    HttpClient system_store({"Kelpford-Helper/1.2.0", 60s});
    auto refused = system_store.post_json(service.url("/api/remote/device"), json::object(), std::string("tok"));
    EXPECT_EQ(refused.error, HttpError::Other) << refused.status;
    EXPECT_TRUE(service.seen().empty());

    HttpClient client = trusting_client();
    ASSERT_EQ(client.post_json(service.url("/a"), json::object(), std::string("tok123")).status, 200);
    // The service redirects elsewhere: a token request does not follow.
    service.redirect_to(other.url("/stolen"));
    auto r = client.post_json(service.url("/b"), json::object(), std::string("tok123"));
    EXPECT_EQ(r.status, 302);
    // A request to the other host on the same client, and one more to the service.
    EXPECT_EQ(client.get(other.url("/c")).status, 200);
    service.redirect_to("");
    EXPECT_EQ(client.post_json(service.url("/d"), json::object(), std::string("tok123")).status, 200);

    for (auto& s : other.seen()) EXPECT_EQ(s.authorization, "") << "the token reached another host";
    EXPECT_EQ(other.seen().size(), 1u);
    for (auto& s : service.seen()) EXPECT_EQ(s.authorization, "Bearer tok123");
    EXPECT_EQ(service.seen().size(), 3u);
}

// Counts the opens of one file, by anyone. Read it after each step: the kernel folds identical
// events that wait unread into one.
class OpenCounter {
public:
    explicit OpenCounter(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    bool ok() const { return fd_ >= 0; }
    int opens() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return opens_;
    }

private:
    int fd_;
    int opens_ = 0;
};

TEST(HttpsClient, TheTrustStoreIsReadOncePerClientHandleNotPerConnection) {
    if (test_certificate_dir().empty()) GTEST_SKIP() << "needs the openssl program";
    // A copy of the store per case, so that nothing else opens it meanwhile.
    struct Case {
        const char* name;
        const char* authority;  // the store the client trusts
        bool refused;
    } cases[] = {
        {"a certificate the store refuses, tried again and again", "other.pem", true},
        {"a server that closes its connection after each answer", "cert.pem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path store = test_certificate_dir() / ("store-" + std::to_string(&c - cases) + ".pem");
        fs::copy_file(test_certificate_dir() / c.authority, store, fs::copy_options::overwrite_existing);
        OpenCounter counter(store);
        ASSERT_TRUE(counter.ok());
        TlsServer server(1);
        const HttpClient client({"Kelpford-Helper/1.2.0", 60s}, store.string());
        for (int i = 0; i < 4; ++i) {
            auto r = client.post_json(server.url("/api/remote/device"), json{{"action", "poll"}}, std::string("tok"));
            if (c.refused) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.error, HttpError::Other);
            } else {
                EXPECT_EQ(r.status, 200) << r.error_text;
            }
            (void)counter.opens();
        }
        EXPECT_EQ(client.connections_made(), 4u);
        EXPECT_EQ(counter.opens(), 1) << "the store was parsed again for a new connection";
    }
}

}  // namespace
}  // namespace kf
