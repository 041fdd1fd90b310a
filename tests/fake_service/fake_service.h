#pragma once
// A stand-in for the Kelpford service on loopback (127.0.0.1, ephemeral port). Tests
// script replies per route and read back every request it got.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kf::testing {

struct RecordedRequest {
    std::string method;
    std::string path;  // without query
    std::string query;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct ScriptedReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool drop_connection = false;  // close the socket without answering
    std::map<std::string, std::string> headers = {};
};

class FakeService {
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // Replies queued for a method+path are used in order; the last one repeats.
    void reply(const std::string& method, const std::string& path, ScriptedReply r);
    void reply_json(const std::string& method, const std::string& path, int status, const std::string& body);
    // A handler decides every reply for the route (replaces queued replies).
    void route(const std::string& method, const std::string& path, Handler h);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    // Waits (real time) until at least `n` requests reached `path`.
    bool wait_for_requests(const std::string& path, size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void clear_requests();
    void stop();

private:
    struct Route {
        std::deque<ScriptedReply> queue;
        Handler handler;
    };
    ScriptedReply next_reply(const RecordedRequest& req);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::map<std::string, Route> routes_;
    std::vector<RecordedRequest> log_;
};

}  // namespace kf::testing
