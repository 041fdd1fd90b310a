/*
 * Runs an HTTP server on a loopback port in its own thread and sends every request through one
 * handler, which logs the request and then picks a reply. Replies come from a table keyed by
 * method and path that holds either a queue of scripted replies or a handler function. The table
 * shares one mutex with the request log, and the condition variable wakes wait_for_requests each
 * time a request is logged. The constructor returns once the server runs or about one second (500
 * × 2 ms) has passed, and stop, called by the destructor, joins the server thread before the
 * members it uses go away.
 */
#include "fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>

namespace kf::testing {

struct FakeService::Impl {
    httplib::Server server;
};

namespace {
// Each character goes through unsigned char so bytes above 127 never reach tolower as negative
// values. Lower-cased names let tests look headers up in one spelling.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        auto q = req.target.find('?');
        // The query is cut from the raw target, taking everything after the first '?'.
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (auto& [k, v] : req.headers) r.headers[lower(k)] = v;
        r.body = req.body;
        {
            // The request is logged before the reply is chosen or delayed, so a waiting test wakes
            // even while the reply is still held back.
            std::lock_guard lk(mu_);
            log_.push_back(r);
            cv_.notify_all();
        }
        // The lock is already released here; next_reply takes it itself, and a route handler may
        // call back into the service.
        ScriptedReply reply = next_reply(r);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (reply.drop_connection) {
            // cpp-httplib closes the connection when the content provider fails.
            res.set_content_provider(1, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
            res.status = 200;
            return;
        }
        res.status = reply.status;
        for (auto& [k, v] : reply.headers) res.set_header(k, v);
        res.set_content(reply.body, reply.content_type);
    };
    auto& s = impl_->server;
    s.Get(R"(.*)", handle);
    s.Post(R"(.*)", handle);
    s.Put(R"(.*)", handle);
    s.Delete(R"(.*)", handle);
    // Only one request is served per connection.
    s.set_keep_alive_max_count(1);
    // Port 0 style binding picks a free port, and the chosen port is kept for base_url.
    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
    // bind_to_any_port already listens; accept() starts once the thread runs.
    for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
    impl_->server.stop();
    // The server is stopped first so listen_after_bind returns; without that, the join would block
    // forever.
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::reply(const std::string& method, const std::string& path, ScriptedReply r) {
    std::lock_guard lk(mu_);
    routes_[method + " " + path].queue.push_back(std::move(r));
}

void FakeService::reply_json(const std::string& method, const std::string& path, int status, const std::string& body) {
    ScriptedReply r;
    r.status = status;
    r.body = body;
    reply(method, path, std::move(r));
}

void FakeService::route(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    auto& rt = routes_[method + " " + path];
    // Clearing the queue leaves the handler as the only source of replies for this route.
    rt.queue.clear();
    rt.handler = std::move(h);
}

ScriptedReply FakeService::next_reply(const RecordedRequest& req) {
    Handler h;
    {
        std::lock_guard lk(mu_);
        auto it = routes_.find(req.method + " " + req.path);
        // A method and path with nothing scripted gets a 404 with a JSON message body.
        if (it == routes_.end()) {
            ScriptedReply nf;
            nf.status = 404;
            nf.body = R"({"message":"Not found."})";
            return nf;
        }
        if (it->second.handler) {
            h = it->second.handler;
        } else {
            auto& q = it->second.queue;
            ScriptedReply r = q.front();
            // The last queued reply is never popped, so it repeats for every later request.
            if (q.size() > 1) q.pop_front();
            return r;
        }
    }
    // The handler runs outside the lock, so it may call reply, route or other locked members
    // without deadlocking.
    return h(req);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

std::vector<RecordedRequest> FakeService::requests_to(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<RecordedRequest> out;
    for (auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

bool FakeService::wait_for_requests(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // The predicate recounts the whole log on each wake-up. The call returns false if the limit
    // passes before the count reaches n.
    return cv_.wait_for(lk, limit, [&] {
        return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](auto& r) { return r.path == path; })) >=
               n;
    });
}

void FakeService::clear_requests() {
    std::lock_guard lk(mu_);
    log_.clear();
}

}  // namespace kf::testing
