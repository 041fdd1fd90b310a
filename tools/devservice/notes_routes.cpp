#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/crypto.h"
#include "common/json.h"
#include "routes.h"

namespace kf::devservice {

namespace {

struct Meeting {
    std::map<std::pair<std::string, std::uint64_t>, json> segments;  // by speaker and seq: resends collapse
    bool finished = false;
};

struct NotesDevState {
    std::mutex mu;
    std::map<std::string, Meeting> meetings;  // by a digest of the meeting token (never the token)
    std::atomic<bool> stop_next{false};
};

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(to_compact(body), "application/json");
}

bool is_uint(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

// Checks one segment's shape; an empty answer means it is fine.
std::string segment_problem(const json& s) {
    if (!s.is_object()) return "a segment is not an object";
    for (const char* k : {"seq", "start_ms", "end_ms"})
        if (!s.contains(k) || !is_uint(s[k])) return std::string("segment field ") + k + " must be an unsigned integer";
    if (!s.contains("speaker") || !s["speaker"].is_string() ||
        (s["speaker"] != "others" && s["speaker"] != "me"))
        return "segment field speaker must be \"others\" or \"me\"";
    if (!s.contains("text") || !s["text"].is_string() || s["text"].get<std::string>().empty())
        return "segment field text must be a non-empty string";
    return {};
}

}  // namespace

// The meetings' capture endpoint: takes transcript segments and "finish" with the meeting's
// bearer token, and prints what arrives. POST /dev/meetings/stop (with an empty body, e.g.
// `curl -d "" ...`) makes the next capture
// request answer 401, as when a meeting is ended on the website.
void add_notes_routes(httplib::Server& server, const DevOptions&) {
    auto state = std::make_shared<NotesDevState>();

    server.Post("/dev/meetings/stop", [state](const httplib::Request&, httplib::Response& res) {
        state->stop_next = true;
        answer(res, 200, json{{"ok", true}});
    });

    server.Post("/api/meetings/capture", [state](const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0) {
            answer(res, 401, json{{"error", "missing meeting token"}});
            return;
        }
        if (state->stop_next.exchange(false)) {
            answer(res, 401, json{{"error", "the meeting was stopped from the website"}});
            return;
        }
        std::string err;
        const json body = parse_json_strict(req.body, StrictJsonOptions{}, &err).value_or(json(nullptr));
        if (!body.is_object() || !body.contains("action") || !body["action"].is_string() ||
            (body["action"] != "segments" && body["action"] != "finish") || !body.contains("segments") ||
            !body["segments"].is_array()) {
            answer(res, 400, json{{"error", "expected {\"action\": \"segments\"|\"finish\", \"segments\": [...]}"}});
            return;
        }
        if (body["segments"].size() > 200) {
            answer(res, 400, json{{"error", "at most 200 segments per request"}});
            return;
        }
        for (const auto& s : body["segments"]) {
            if (auto p = segment_problem(s); !p.empty()) {
                answer(res, 400, json{{"error", p}});
                return;
            }
        }
        const std::string key = sha256_hex(auth.substr(prefix.size())).substr(0, 8);
        const bool finish = body["action"] == "finish";
        std::lock_guard<std::mutex> lock(state->mu);
        Meeting& m = state->meetings[key];
        for (const auto& s : body["segments"]) {
            m.segments[{s["speaker"].get<std::string>(), s["seq"].get<std::uint64_t>()}] = s;
            const auto ms = s["start_ms"].get<std::uint64_t>();
            std::printf("  meeting %s  %-6s %02llu:%02llu.%03llu  %s\n", key.c_str(),
                        s["speaker"].get<std::string>().c_str(), static_cast<unsigned long long>(ms / 60000),
                        static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000),
                        s["text"].get<std::string>().c_str());
        }
        if (finish) {
            m.finished = true;
            std::printf("  meeting %s finished with %zu segments\n", key.c_str(), m.segments.size());
        }
        std::fflush(stdout);
        answer(res, 200, json{{"ok", true}, {"received", body["segments"].size()}, {"total", m.segments.size()}});
    });
}

}  // namespace kf::devservice
