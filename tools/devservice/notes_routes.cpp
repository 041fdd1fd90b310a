/*
 * Serves a scripted meetings page and a capture endpoint that stands in for the service's
 * transcript intake. When the dev build defines a transcriber directory, it also serves two fixed
 * transcriber downloads. All routes share one NotesDevState through a shared_ptr captured by each
 * handler: its mutex guards the meetings map, while the stop flag is atomic and read without it.
 * Capture requests are validated in full, then stored per meeting under a short digest of their
 * bearer token, keyed by speaker and sequence number. The meetings page polls the transcript route
 * every two seconds, which reads back the meeting stored under the token issued at startup.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/crypto.h"
#include "common/json.h"
#include "routes.h"

namespace kf::devservice {

namespace {

struct Meeting {
    // A resent segment replaces the stored one, so the later copy wins.
    std::map<std::pair<std::string, std::uint64_t>, json> segments;  // by speaker and seq: resends collapse
    // Set by a "finish" request and never cleared; segments that arrive afterwards are still
    // stored.
    bool finished = false;
};

struct NotesDevState {
    std::mutex mu;
    std::map<std::string, Meeting> meetings;  // by a digest of the meeting token (never the token)
    // Set by POST /dev/meetings/stop and consumed through exchange by exactly one capture request
    // that carries a bearer header.
    std::atomic<bool> stop_next{false};
    // The one meeting this service offers on its meetings page, with the token it issued.
    std::uint64_t meeting_id = 1001;
    std::string meeting_title = "Weekly sync";
    // Filled once by add_notes_routes before any route is registered, so handlers read it without
    // taking the mutex.
    std::string meeting_token;
};

// A meeting token as the service issues them: the shared prefix, then 40 characters from
// letters, digits, "_" and "-".
std::string issue_meeting_token() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::string token = KF_MEETING_TOKEN_PREFIX;
    // The alphabet holds 64 characters and 256 is a multiple of 64, so b % 64 picks each character
    // equally often.
    for (unsigned char b : random_bytes(40)) token += alphabet[b % 64];
    return token;
}

// Keeps the first 8 hex digits of the SHA-256, which is 32 bits. Capture and transcript both
// derive the map key this way, so the transcript route finds what capture stored for the issued
// token.
std::string token_key(const std::string& token) { return sha256_hex(token).substr(0, 8); }

// The service's meetings page: starts AI notes in Kelpford for the meeting and shows the text
// that has arrived. Plain page script: it runs in Kelpford's main window (page API) or in a
// browser (which only shows the text).
std::string meetings_page(const NotesDevState& st) {
    // The meeting object is written into the script as a compact JSON literal, so the page's start
    // button hands Kelpford the same id, title and token the service issued.
    const json meeting{{"id", st.meeting_id}, {"title", st.meeting_title}, {"token", st.meeting_token}};
    return R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Meetings — Kelpford (development)</title>
<style>body{font-family:sans-serif;margin:2rem;color:#123}h1{color:#0b6b5a}.note{color:#666;font-size:.9rem}
.card{border:1px solid #cfd8dc;border-radius:8px;padding:1rem;max-width:42rem}button{font:inherit;padding:.4rem .9rem;margin-right:.5rem}
#answer{white-space:pre-wrap;background:#f4f7f8;padding:.5rem;min-height:1.2em}#hint{color:#0b6b5a}
#text li{margin:.2rem 0}.who{color:#666;font-size:.85rem;margin-right:.4rem}</style></head><body>
<h1>Meetings</h1><p>Meetings and their notes.</p>
<p id="hint" hidden>Press "Start AI notes" within a minute: Kelpford starts without asking again.</p>
<div class="card"><h2 id="title"></h2><p class="note">Meeting <span id="mid"></span></p>
<p><button id="setup">Set up free transcription</button><button id="start">Start AI notes</button><button id="stop">Stop notes</button></p>
<p id="whisper" class="note"></p><p>Kelpford answered:</p><div id="answer"></div>
<h3>Text received</h3><p id="state" class="note">Nothing yet.</p><ol id="text"></ol></div>
<p class="note">This is the development service running on this computer.</p>
<script>
(function () {
  var meeting = )HTML" +
           to_compact(meeting) + R"HTML(;
  var $ = function (id) { return document.getElementById(id); };
  $("title").textContent = meeting.title;
  $("mid").textContent = "#" + meeting.id;
  if (new URLSearchParams(location.search).get("start") === "1") $("hint").hidden = false;
  function show(v) { $("answer").textContent = typeof v === "string" ? v : JSON.stringify(v, null, 1); }
  function call(command, args) {
    if (!window.kelpford) { show("Open this page in Kelpford to take notes."); return; }
    window.kelpford.invoke(command, args).then(show, show);
  }
  $("setup").onclick = function () { call("notes_setup", {}); };
  $("start").onclick = function () {
    call("notes_start", { meetingId: meeting.id, token: meeting.token, title: meeting.title });
  };
  $("stop").onclick = function () { call("notes_stop", {}); };
  function pollStatus() {
    if (!window.kelpford) return;
    window.kelpford.invoke("notes_status", {}).then(function (st) {
      var w = st.whisper;
      $("whisper").textContent = "Transcription: " + (w.ready ? "ready" : w.busy ? "installing, " + w.progress + " %" :
        w.error ? w.error : "not set up") + (st.recording ? " · notes are on (" + st.recording.seconds + " s)" : "");
    }, function () {});
  }
  function poll() {
    pollStatus();
    fetch("/dev/meetings/" + meeting.id + "/transcript.json").then(function (r) { return r.json(); }).then(function (t) {
      var list = $("text");
      list.textContent = "";
      t.segments.forEach(function (s) {
        var li = document.createElement("li");
        var who = document.createElement("span");
        who.className = "who";
        who.textContent = s.speaker + " " + Math.floor(s.start_ms / 1000) + " s";
        li.appendChild(who);
        li.appendChild(document.createTextNode(s.text));
        list.appendChild(li);
      });
      $("state").textContent = t.finished ? "Notes finished: " + t.segments.length + " lines." :
        (t.segments.length ? "Notes arriving..." : "Nothing yet.");
    }, function () {});
  }
  poll();
  setInterval(poll, 2000);
})();
</script></body></html>)HTML";
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(to_compact(body), "application/json");
}

// Accepts an unsigned number or a non-negative signed integer, so 0 and 42 pass whichever way the
// parser stored them, while -1 and 1.5 fail.
bool is_uint(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

// Checks one segment's shape; an empty answer means it is fine.
std::string segment_problem(const json& s) {
    // Checks run in a fixed order and the first failure is the message returned, e.g. a segment
    // lacking both seq and text reports seq.
    if (!s.is_object()) return "a segment is not an object";
    for (const char* k : {"seq", "start_ms", "end_ms"})
        if (!s.contains(k) || !is_uint(s[k])) return std::string("segment field ") + k + " must be an unsigned integer";
    if (!s.contains("speaker") || !s["speaker"].is_string() || (s["speaker"] != "others" && s["speaker"] != "me"))
        return R"(segment field speaker must be "others" or "me")";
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
    state->meeting_token = issue_meeting_token();

#ifdef KF_DEV_TRANSCRIBER_DIR
    // The development transcriber's two downloads, exactly as the dev build pins them.
    server.Get(R"(/dev/transcriber/(whisper-bin-linux-x64\.zip|ggml-base\.en-q5_1\.bin))",
               [](const httplib::Request& req, httplib::Response& res) {
                   // The route's regex admits only the two file names, so matches[1] can only name
                   // one of them under the directory.
                   const std::string path = std::string(KF_DEV_TRANSCRIBER_DIR) + "/" + req.matches[1].str();
                   auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
                   // A missing file answers 404 with a JSON error rather than an empty download.
                   if (!*file) {
                       answer(res, 404, json{{"error", "the development transcriber is not built"}});
                       return;
                   }
                   // The size is taken up front so the provider can announce the full length; the
                   // stream is then rewound to the start.
                   file->seekg(0, std::ios::end);
                   const auto size = static_cast<size_t>(file->tellg());
                   file->seekg(0);
                   // The shared_ptr captured by the provider keeps the file open after this
                   // handler returns, for as long as httplib keeps pulling from it.
                   res.set_content_provider(size, "application/octet-stream",
                                            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                                // Each call reads at most 64 KiB from the requested
                                                // offset; a read that returns nothing makes the
                                                // provider return false.
                                                std::vector<char> buf(std::min<size_t>(length, 1 << 16));
                                                file->seekg(static_cast<std::streamoff>(offset));
                                                file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                                sink.write(buf.data(), static_cast<size_t>(file->gcount()));
                                                return file->gcount() > 0;
                                            });
               });
#endif

    // The page is rebuilt from the state on each request.
    server.Get("/meetings.html", [state](const httplib::Request&, httplib::Response& res) {
        res.set_content(meetings_page(*state), "text/html; charset=utf-8");
    });
    // The text that arrived for the meeting the page offers, in spoken order.
    server.Get(R"(/dev/meetings/(\d+)/transcript\.json)", [state](const httplib::Request& req, httplib::Response& res) {
        // The match is compared as text, so "/dev/meetings/01001/transcript.json" also answers
        // 404.
        if (req.matches[1] != std::to_string(state->meeting_id)) {
            answer(res, 404, json{{"error", "no such meeting"}});
            return;
        }
        std::lock_guard<std::mutex> lock(state->mu);
        // operator[] creates an empty Meeting when nothing has arrived yet, so the page then gets
        // finished false and an empty list.
        const Meeting& m = state->meetings[token_key(state->meeting_token)];
        std::vector<json> segs;
        for (const auto& [k, s] : m.segments) segs.push_back(s);
        // The map yields segments ordered by speaker, then seq. The stable sort by start_ms keeps
        // that order for ties, so at equal start times "me" lines come before "others".
        std::stable_sort(segs.begin(), segs.end(), [](const json& a, const json& b) {
            return a["start_ms"].get<std::uint64_t>() < b["start_ms"].get<std::uint64_t>();
        });
        answer(res, 200, json{{"finished", m.finished}, {"meeting_id", state->meeting_id}, {"segments", segs}});
    });

    server.Post("/dev/meetings/stop", [state](const httplib::Request&, httplib::Response& res) {
        state->stop_next = true;
        answer(res, 200, json{{"ok", true}});
    });

    server.Post("/api/meetings/capture", [state](const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // An empty token after "Bearer " is rejected too, since the header must be longer than the
        // prefix.
        if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0) {
            answer(res, 401, json{{"error", "missing meeting token"}});
            return;
        }
        // Checked after the header so a request without a token does not use up the stop; exchange
        // clears the flag, so only one request gets this 401.
        if (state->stop_next.exchange(false)) {
            answer(res, 401, json{{"error", "the meeting was stopped from the website"}});
            return;
        }
        std::string err;
        // A body that does not parse becomes null and fails the object check below, answering 400.
        const json body = parse_json_strict(req.body, StrictJsonOptions{}, &err).value_or(json(nullptr));
        if (!body.is_object() || !body.contains("action") || !body["action"].is_string() ||
            (body["action"] != "segments" && body["action"] != "finish") || !body.contains("segments") ||
            !body["segments"].is_array()) {
            answer(res, 400, json{{"error", R"(expected {"action": "segments"|"finish", "segments": [...]})"}});
            return;
        }
        // The count limit is checked before any segment is inspected.
        if (body["segments"].size() > 200) {
            answer(res, 400, json{{"error", "at most 200 segments per request"}});
            return;
        }
        // Every segment is validated before the lock is taken, so one bad segment rejects the
        // whole request and nothing from it is stored.
        for (const auto& s : body["segments"]) {
            if (auto p = segment_problem(s); !p.empty()) {
                answer(res, 400, json{{"error", p}});
                return;
            }
        }
        // Any token is accepted here. Requests with different tokens land in different meetings,
        // and only the issued token's meeting appears on the page.
        const std::string key = token_key(auth.substr(prefix.size()));
        const bool finish = body["action"] == "finish";
        std::lock_guard<std::mutex> lock(state->mu);
        Meeting& m = state->meetings[key];
        for (const auto& s : body["segments"]) {
            m.segments[{s["speaker"].get<std::string>(), s["seq"].get<std::uint64_t>()}] = s;
            const auto ms = s["start_ms"].get<std::uint64_t>();
            // Times print as minutes:seconds.milliseconds, e.g. start_ms 75042 prints as
            // 01:15.042.
            std::printf("  meeting %s  %-6s %02llu:%02llu.%03llu  %s\n", key.c_str(),
                        s["speaker"].get<std::string>().c_str(), static_cast<unsigned long long>(ms / 60000),
                        static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000),
                        s["text"].get<std::string>().c_str());
        }
        // A finish request may carry segments too; they are stored above before the meeting is
        // marked.
        if (finish) {
            m.finished = true;
            std::printf("  meeting %s finished with %zu segments\n", key.c_str(), m.segments.size());
        }
        std::fflush(stdout);
        // received counts this request's segments and total counts the distinct ones stored, e.g.
        // resending three stored segments answers received 3 with total unchanged.
        answer(res, 200, json{{"ok", true}, {"received", body["segments"].size()}, {"total", m.segments.size()}});
    });
}

}  // namespace kf::devservice
