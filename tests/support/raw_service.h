#pragma once
// A loopback HTTP/1.1 service on plain sockets (POSIX), for what a library server will not do
// on request: keep a connection open between requests and then read a request on it and close
// it without a byte of answer, as a service that restarts or a proxy that gives up would.
// Every request read in full is recorded with the connection it came on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kf::testing {

struct RawRequest {
    std::string method;
    std::string path;                            // as sent, query included
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    int connection = 0;     // 1 for the first connection accepted, 2 for the next...
    int on_connection = 0;  // 0 for a connection's first request, 1 when it is reused once...
    bool reused() const { return on_connection > 0; }
};

struct RawReply {
    int status = 200;
    std::string body = "{}";
};

class RawService {
public:
    // The answer to a request, or nothing to close its connection without answering.
    using Handler = std::function<std::optional<RawReply>(const RawRequest&)>;

    // Answers every request with `handler`; by default a connection's first request gets
    // 200 "{}" and any request on a reused connection is read and then dropped.
    explicit RawService(Handler handler = drop_reused({}));
    ~RawService();
    RawService(const RawService&) = delete;
    RawService& operator=(const RawService&) = delete;

    // Answers `first` to the first request of each connection and drops every other one.
    static Handler drop_reused(RawReply first);

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    void set_handler(Handler handler);

    std::vector<RawRequest> requests() const;
    size_t count(const std::string& path) const;
    int connections() const;
    void clear();

private:
    void accept_loop();
    void serve(int fd, int connection);
    std::optional<RawReply> answer(const RawRequest& req);

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<RawRequest> log_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    int connections_ = 0;
};

}  // namespace kf::testing
