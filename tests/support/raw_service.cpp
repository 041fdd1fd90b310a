/*
 * Serves HTTP/1.1 on a loopback port, with one thread accepting connections and one worker thread
 * for each connection. Each worker parses requests from its socket, tags each one with its
 * connection and its position on it, logs it, and asks the current handler for a reply; a handler
 * that returns nothing ends the connection without an answer. The handler, log, workers, open
 * sockets and connection count all sit behind one mutex. One byte written to the stop pipe wakes
 * every blocking poll, which is how the destructor ends the acceptor and any idle worker.
 */
#include "support/raw_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kf::testing {

namespace {

// Lower-cases header names so a lookup such as "content-length" matches whatever case the client
// sent; the cast through unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Reads more bytes into `buf`; false at the end of the connection, an error or a stop.
bool read_more(int fd, int stop_fd, std::string& buf) {
    // Polls the socket and the stop pipe together with no timeout, so a worker blocked here still
    // wakes when the service is destroyed; EINTR only retries the wait.
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The stop byte is never read, so the pipe stays readable and every later poll returns
        // here as well.
        if (p[1].revents) return false;
        char chunk[16384];
        // One recv per call: the caller tries to parse after each chunk, so a request that arrives
        // in several segments is gathered over several calls.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a send to a peer that already closed fail instead of raising SIGPIPE
        // in the test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One request from the front of `buf` once it is there in full (removed from `buf`).
std::optional<RawRequest> take_request(std::string& buf) {
    // Nothing is taken until the blank line that ends the head has arrived; partial bytes stay in
    // buf for the next read.
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    RawRequest r;
    const std::string head = buf.substr(0, end);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    r.method = request_line.substr(0, sp1);
    r.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start,
                                             line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        r.headers[lower(line.substr(0, colon))] = value;
    }
    // The client under test always says how long its body is; a chunked body is not read.
    size_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
    // Example: a head ending at offset 40 with Content-Length 5 needs 49 bytes in buf; with fewer,
    // the request is parsed again once more bytes arrive.
    if (buf.size() < end + 4 + length) return std::nullopt;
    r.body = buf.substr(end + 4, length);
    // Only this request's bytes are removed, so a pipelined next request stays at the front of
    // buf.
    buf.erase(0, end + 4 + length);
    return r;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 401: return "Unauthorized";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

RawService::RawService(Handler handler) : handler_(std::move(handler)) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port zero in the zeroed address lets the system choose a free port; getsockname then reads
    // the chosen port back into addr.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("loopback listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the stop byte ends the accept loop, so once the acceptor is joined no worker
// can be added; shutting down the open sockets then makes blocked receives and sends return.
RawService::~RawService() {
    (void)!::write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // Workers are joined outside the lock because each one takes mu_ on its way out to remove
        // its socket from open_fds_.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

RawService::Handler RawService::drop_reused(RawReply first) {
    return [first](const RawRequest& r) -> std::optional<RawReply> {
        if (r.reused()) return std::nullopt;
        return first;
    };
}

std::string RawService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawService::set_handler(Handler handler) {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
}

std::vector<RawRequest> RawService::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

size_t RawService::count(const std::string& path) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& r) { return r.path == path; }));
}

int RawService::connections() const {
    std::lock_guard lk(mu_);
    return connections_;
}

void RawService::clear() {
    std::lock_guard lk(mu_);
    log_.clear();
}

void RawService::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        const int connection = ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

// The request is logged before the handler runs, so a dropped request still appears in requests()
// and count(). The handler is copied under the lock and called outside it, so it may call
// set_handler or requests() itself without blocking on mu_.
std::optional<RawReply> RawService::answer(const RawRequest& req) {
    Handler h;
    {
        std::lock_guard lk(mu_);
        log_.push_back(req);
        h = handler_;
    }
    return h(req);
}

void RawService::serve(int fd, int connection) {
    std::string buf;
    for (int index = 0;; ++index) {
        std::optional<RawRequest> req;
        bool open = true;
        while (open && !(req = take_request(buf))) open = read_more(fd, stop_pipe_[0], buf);
        if (!req) break;
        req->connection = connection;
        req->on_connection = index;
        const auto reply = answer(*req);
        if (!reply) break;  // read in full, never answered
        const std::string out = "HTTP/1.1 " + std::to_string(reply->status) + " " + reason(reply->status) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(reply->body.size()) + "\r\n\r\n" + reply->body;
        if (!write_all(fd, out)) break;
    }
    {
        std::lock_guard lk(mu_);
        // The socket leaves open_fds_ before it is closed, so the destructor never shuts down a
        // descriptor number the system has already handed out again.
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    }
    ::close(fd);
}

}  // namespace kf::testing
