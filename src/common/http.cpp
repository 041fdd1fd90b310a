#include "common/http.h"

#include <curl/curl.h>
#ifndef _WIN32
#include "common/linux/library_calls.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/sentences.h"
#include "common/text.h"

namespace kf {

namespace {
// The libcurl calls of this file. On Linux libcurl is loaded at the first request instead of
// at start-up: with the sixteen libraries it brings (its TLS, LDAP, SSH, IDN...) it was the
// largest share of the loading a start does before the dashboard shows, and a start that has
// no request to make yet (not connected, the first update check 20 s away) needs none of it.
struct CurlCalls {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// libcurl's calls, loaded and initialised once; nothing when the library cannot be loaded.
const CurlCalls* curl_calls() {
    static const CurlCalls* const calls = []() -> const CurlCalls* {
        static CurlCalls c;
#ifdef _WIN32
        c = {&curl_global_init, &curl_easy_init,    &curl_easy_cleanup,  &curl_easy_reset,   &curl_easy_perform,
             &curl_easy_setopt, &curl_easy_getinfo, &curl_easy_strerror, &curl_slist_append, &curl_slist_free_all};
#else
        // Kept loaded for the rest of the program: handles outlive any one request.
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        const bool found = find_library_call(lib, "curl_global_init", c.global_init) &&
                           find_library_call(lib, "curl_easy_init", c.easy_init) &&
                           find_library_call(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                           find_library_call(lib, "curl_easy_reset", c.easy_reset) &&
                           find_library_call(lib, "curl_easy_perform", c.easy_perform) &&
                           find_library_call(lib, "curl_easy_setopt", c.easy_setopt) &&
                           find_library_call(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                           find_library_call(lib, "curl_easy_strerror", c.easy_strerror) &&
                           find_library_call(lib, "curl_slist_append", c.slist_append) &&
                           find_library_call(lib, "curl_slist_free_all", c.slist_free_all);
        if (!found) return nullptr;
#endif
        if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return &c;
    }();
    return calls;
}

// Whether this libcurl trusts a certificate bundle file by default (the system's store on
// Linux; none with Windows' own TLS).
bool has_default_ca_bundle(const CurlCalls& curl) {
    static const bool has = [&curl] {
        CURL* c = curl.easy_init();
        if (!c) return false;
        char* bundle = nullptr;
        const bool found = curl.easy_getinfo(c, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle && *bundle;
        curl.easy_cleanup(c);
        return found;
    }();
    return has;
}

struct Transfer {
    std::string* body = nullptr;
    size_t max_body = 0;
    // While the reply matches `same_as`, its bytes are only compared: `matched` of them so far.
    const std::string* same_as = nullptr;
    size_t matched = 0;
    bool diverged = false;
    bool too_large = false;
    const std::function<bool(const char*, size_t)>* sink = nullptr;
    const std::function<bool(const DownloadProgress&)>* progress = nullptr;
    bool aborted = false;
    std::map<std::string, std::string>* headers = nullptr;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    CURL* handle = nullptr;
    const CurlCalls* curl = nullptr;
    bool refused_status = false;  // a download's reply was not 2xx: its body was not wanted
};

// The request body, handed to libcurl piece by piece. libcurl sends a request again by itself
// when a reused connection ends without an answer; once any of the body has gone out the
// service may have acted on it, so the rewind that a second send needs is refused and the
// try fails instead.
struct Upload {
    std::string_view body;
    size_t sent = 0;
    bool resend_refused = false;
};

size_t on_upload(char* buffer, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    const size_t len = std::min(size * n, u->body.size() - u->sent);
    std::memcpy(buffer, u->body.data() + u->sent, len);
    u->sent += len;
    return len;
}

int on_rewind(void* user, curl_off_t offset, int origin) {
    auto* u = static_cast<Upload*>(user);
    if (offset == 0 && origin == SEEK_SET && u->sent == 0) return CURL_SEEKFUNC_OK;
    u->resend_refused = true;
    return CURL_SEEKFUNC_FAIL;
}

// Takes `len` more bytes of a reply body: compared while it still matches the expected
// text, stored otherwise. False when the body passes its cap.
bool keep_body(Transfer& t, const char* data, size_t len) {
    if (t.same_as && !t.diverged) {
        const std::string& want = *t.same_as;
        if (t.matched + len <= t.max_body && len <= want.size() - t.matched &&
            std::memcmp(want.data() + t.matched, data, len) == 0) {
            t.matched += len;
            return true;
        }
        // Different after all (or past the cap): what matched so far is the start of this body.
        t.diverged = true;
        const size_t announced = t.total ? static_cast<size_t>(std::min<std::uint64_t>(*t.total, t.max_body)) : 0;
        t.body->reserve(std::min(std::max(announced, t.matched + len), t.max_body));
        t.body->assign(want, 0, t.matched);
    }
    if (t.body->size() + len > t.max_body) return false;
    // The whole body at once when its length was announced (a compressed reply's is only a hint).
    if (t.body->empty() && t.total) t.body->reserve(static_cast<size_t>(std::min<std::uint64_t>(*t.total, t.max_body)));
    t.body->append(data, len);
    return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->sink) {
        long status = 0;
        t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            t->refused_status = true;
            return 0;
        }
    }
    t->received += len;
    if (t->sink) {
        if (!(*t->sink)(data, len)) {
            t->aborted = true;
            return 0;
        }
    } else if (!keep_body(*t, data, len)) {
        t->too_large = true;
        return 0;
    }
    if (t->progress && *t->progress) {
        if (!(*t->progress)(DownloadProgress{t->received, t->total})) {
            t->aborted = true;
            return 0;
        }
    }
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon == std::string::npos) {
        // A new status line (after a redirect or 100-continue) starts a fresh header set.
        if (line.rfind("HTTP/", 0) == 0) t->headers->clear();
        return size * n;
    }
    // Header names are ASCII; the user's locale must not fold them (a Turkish 'I').
    std::string name = lower_ascii(std::string_view(line).substr(0, colon));
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    (*t->headers)[name] = value;
    if (name == "content-length") {
        try {
            t->total = std::stoull(value);
        } catch (...) {
        }
    }
    return size * n;
}

}  // namespace

struct HttpClient::Handles {
    std::mutex mu;
    std::vector<CURL*> idle;
    std::uint64_t connections = 0;
    // Enough for the few threads one client serves at once; more are made and ended per request.
    static constexpr size_t kKeep = 4;

    // Handles are only ever made once libcurl is loaded.
    ~Handles() {
        for (CURL* c : idle) curl_calls()->easy_cleanup(c);
    }
    CURL* take(const CurlCalls& curl) {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                CURL* c = idle.back();
                idle.pop_back();
                // Every option back to its default; the open connections, TLS sessions and
                // the certificate store cache stay with the handle.
                curl.easy_reset(c);
                return c;
            }
        }
        return curl.easy_init();
    }
    void give_back(const CurlCalls& curl, CURL* c, bool reusable) {
        long made = 0;
        curl.easy_getinfo(c, CURLINFO_NUM_CONNECTS, &made);
        std::lock_guard lk(mu);
        connections += static_cast<std::uint64_t>(made);
        if (reusable && idle.size() < kKeep) {
            idle.push_back(c);
            return;
        }
        curl.easy_cleanup(c);
    }
};

namespace {
HttpResponse perform(HttpClient::Handles& handles, const HttpClient::Options& opts, const std::string& ca_file,
                     const HttpRequest& req, const std::function<bool(const char*, size_t)>* sink,
                     const std::function<bool(const DownloadProgress&)>* progress) {
    HttpResponse res;
    const CurlCalls* loaded = curl_calls();
    if (!loaded) {
        res.error = HttpError::Other;
        res.error_text = kHttpNoLibrary;
        return res;
    }
    const CurlCalls& curl = *loaded;
    CURL* c = handles.take(curl);
    if (!c) {
        res.error = HttpError::Other;
        res.error_text = kHttpCannotStart;
        return res;
    }
    Transfer t;
    t.handle = c;
    t.curl = &curl;
    t.body = &res.body;
    t.max_body = req.max_body;
    t.same_as = sink ? nullptr : req.same_as;
    t.sink = sink;
    t.progress = progress;
    t.headers = &res.headers;

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may never downgrade an https download to plain http.
    curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.url.rfind("https://", 0) == 0 ? "https" : "http,https");
    if (!opts.user_agent.empty()) curl.easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
    if (!ca_file.empty()) curl.easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    // The parsed certificate store is kept for an hour instead of being read for every new
    // connection. libcurl keeps it only when no certificate folder is named besides the
    // bundle, and Debian's libcurl names /etc/ssl/certs by default: every new connection,
    // each try against a refused certificate among them, parsed the whole bundle again
    // (about 23 ms of CPU). The system's bundle holds the folder's authorities.
    if (!ca_file.empty() || has_default_ca_bundle(curl)) curl.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl.easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
    auto timeout = req.timeout.value_or(opts.timeout);
    if (timeout.count() <= 0) timeout = std::chrono::milliseconds(60'000);
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    bool follow = req.follow_redirects && !req.bearer;
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // gzip only, though libcurl could also take brotli and zstd: a service given the choice
    // answered in brotli, and receiving and decoding it (on this machine) made a check-in whose
    // reply lists 1,000 visits cost up to twice one listing a single visit, against 1.4-1.5
    // times with gzip. Every HTTP service speaks gzip.
    if (req.accept_encoding) curl.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
        curl.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
        curl.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
    }

    struct curl_slist* hdrs = nullptr;
    for (auto& [k, v] : req.headers) hdrs = curl.slist_append(hdrs, std::string(k).append(": ").append(v).c_str());
    std::string auth;
    if (req.bearer) {
        auth = "authorization: Bearer " + *req.bearer;
        hdrs = curl.slist_append(hdrs, auth.c_str());
    }
    // libcurl adds "Expect: 100-continue" to larger bodies; the service does not need it.
    hdrs = curl.slist_append(hdrs, "Expect:");
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    Upload upload{req.body};
    if (req.method != "GET") {
        if (req.method != "POST") curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.method == "POST" || !req.body.empty()) {
            curl.easy_setopt(c, CURLOPT_POST, 1L);
            curl.easy_setopt(c, CURLOPT_READFUNCTION, on_upload);
            curl.easy_setopt(c, CURLOPT_READDATA, &upload);
            curl.easy_setopt(c, CURLOPT_SEEKFUNCTION, on_rewind);
            curl.easy_setopt(c, CURLOPT_SEEKDATA, &upload);
            curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
        // With no body there is nothing to refuse a rewind of, and libcurl would send the
        // request again after a reused connection closed on it: such a request takes a
        // connection of its own, which cannot be one the service has already dropped.
        if (req.body.empty()) curl.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    }

    CURLcode rc = curl.easy_perform(c);
    long status = 0;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    res.status = status;
    if (rc != CURLE_OK && !t.refused_status) {
        if (upload.resend_refused) {
            res.error = HttpError::Other;
            res.error_text = kHttpClosedAfterRequest;
        } else if (t.too_large) {
            res.error = HttpError::TooLarge;
            res.error_text = kHttpReplyTooLarge;
        } else if (t.aborted) {
            res.error = HttpError::Aborted;
            res.error_text = kHttpTransferStopped;
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            res.error = HttpError::Timeout;
        } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
            res.error = HttpError::TooManyRedirects;
        } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                   rc == CURLE_COULDNT_RESOLVE_PROXY) {
            res.error = HttpError::Connect;
        } else {
            res.error = HttpError::Other;
        }
        if (res.error_text.empty()) res.error_text = errbuf[0] ? errbuf : curl.easy_strerror(rc);
    }
    if (t.same_as && !t.diverged) {
        // Every byte that came matched: the same body, or one that is only the start of it
        // (shorter, or cut off by a failure), which is then the body as received.
        if (res.error == HttpError::None && t.matched == t.same_as->size()) res.same_body = true;
        else res.body.assign(*t.same_as, 0, t.matched);
    }
    // The header list is the handle's until the reset; drop it from the handle first.
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl.slist_free_all(hdrs);
    handles.give_back(curl, c, true);
    if (!auth.empty()) std::fill(auth.begin(), auth.end(), '\0');
    return res;
}
}  // namespace

HttpClient::HttpClient(Options opts) : opts_(std::move(opts)), handles_(std::make_shared<Handles>()) {
    if (opts_.timeout.count() <= 0) opts_.timeout = std::chrono::milliseconds(60'000);
}

HttpClient::HttpClient(Options opts, std::string ca_file) : HttpClient(std::move(opts)) {
    ca_file_ = std::move(ca_file);
}

HttpResponse HttpClient::send(const HttpRequest& req) const {
    return perform(*handles_, opts_, ca_file_, req, nullptr, nullptr);
}

std::uint64_t HttpClient::connections_made() const {
    std::lock_guard lk(handles_->mu);
    return handles_->connections;
}

HttpResponse HttpClient::get(const std::string& url) const {
    HttpRequest r;
    r.url = url;
    return send(r);
}

HttpResponse HttpClient::post_json(const std::string& url, const json& body, const std::optional<std::string>& bearer,
                                   std::optional<std::chrono::milliseconds> timeout) const {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers.emplace_back("content-type", "application/json");
    r.body = to_compact(body);
    r.bearer = bearer;
    r.timeout = timeout;
    return send(r);
}

HttpResponse HttpClient::download(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
                                  const std::function<bool(const DownloadProgress&)>& progress,
                                  std::optional<std::chrono::milliseconds> timeout, bool follow_redirects) const {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    r.follow_redirects = follow_redirects;
    return perform(*handles_, opts_, ca_file_, r, &sink, &progress);
}

HttpResponse HttpClient::download(const HttpRequest& req, const std::function<bool(const char*, size_t)>& sink,
                                  const std::function<bool(const DownloadProgress&)>& progress) const {
    HttpRequest r = req;
    r.method = "GET";
    r.headers.clear();
    r.body.clear();
    return perform(*handles_, opts_, ca_file_, r, &sink, &progress);
}

}  // namespace kf
