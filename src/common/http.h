#pragma once
// Blocking HTTP(S) client on libcurl, meant for worker threads. Every request has a
// total time-out (there is no client without one). Requests carrying a bearer token
// never follow redirects, so the token cannot leave the service's host. Connections are
// kept between requests, but a request with a body that went out on one is never sent
// again by the client: a connection that closes without an answer fails that request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace kf {

enum class HttpError {
    None,
    Connect,           // could not resolve or connect (service unreachable)
    Timeout,           // the total time-out ran out
    TooLarge,          // the reply body passed its cap
    Aborted,           // the caller's sink or progress asked to stop
    TooManyRedirects,  // the redirects went on past the limit
    Other,             // TLS, protocol, local failures
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> bearer;                 // sent as "authorization: Bearer …"
    std::optional<std::chrono::milliseconds> timeout;  // replaces the client's for this request
    bool follow_redirects = false;                     // ignored (false) when a bearer is set
    size_t max_body = 8u << 20;                        // reply bytes kept before failing with TooLarge
    // A reply body known in advance (the last one of a request asked again and again): a body
    // equal to it is compared as it arrives and never stored; the response then says
    // `same_body` and its `body` stays empty. Must outlive the request.
    const std::string* same_as = nullptr;
    // Ask for a compressed reply and decode it. Off for files whose exact bytes matter
    // (signed packages): they are then taken as sent, whatever the server labels them.
    bool accept_encoding = true;
    // Ends the transfer as a time-out when it runs below `low_speed_bytes` per second for
    // `low_speed_time` (0: no such limit).
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

struct HttpResponse {
    HttpError error = HttpError::None;
    std::string error_text;  // curl's description; never holds request headers
    long status = 0;         // 0 when no response arrived
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    bool same_body = false;                      // the body was the request's `same_as`, byte for byte

    bool transport_ok() const { return error == HttpError::None; }
};

struct DownloadProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;  // from Content-Length when the server sent it
};

class HttpClient {
public:
    struct Options {
        std::string user_agent;
        std::chrono::milliseconds timeout{60'000};
    };

    explicit HttpClient(Options opts);
    // Trusts the certificates in `ca_file` instead of the system's store (an own authority,
    // as a loopback test service has).
    HttpClient(Options opts, std::string ca_file);
    const Options& options() const { return opts_; }

    HttpResponse send(const HttpRequest& req) const;
    HttpResponse get(const std::string& url) const;
    // POST with "content-type: application/json" and the compact body.
    HttpResponse post_json(const std::string& url, const json& body,
                           const std::optional<std::string>& bearer = std::nullopt,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    // Streams the reply body to `sink` (return false to stop); `progress` is called as
    // bytes arrive and may also return false to stop. Follows redirects (download hosts
    // redirect) unless told not to. The body is not kept in the response. Only the body of
    // a 2xx reply reaches the sink: any other reply ends the transfer at its first body
    // bytes, with its status and no error (an error page is never taken for the file).
    HttpResponse download(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
                          const std::function<bool(const DownloadProgress&)>& progress = {},
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                          bool follow_redirects = true) const;
    // The same with every setting of the request (its method, headers and body are ignored).
    HttpResponse download(const HttpRequest& req, const std::function<bool(const char*, size_t)>& sink,
                          const std::function<bool(const DownloadProgress&)>& progress = {}) const;

    // Connections made so far by this client (and its copies): a reused one is not counted.
    std::uint64_t connections_made() const;

    struct Handles;  // the client's own; defined with the transfers

private:
    Options opts_;
    std::string ca_file_;
    // Idle transfer handles kept between requests, so a request reuses the open connection,
    // the TLS session and the loaded certificate store of an earlier one. Shared by copies.
    std::shared_ptr<Handles> handles_;
};

}  // namespace kf
