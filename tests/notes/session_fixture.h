#pragma once
// The session tests' fixture: a session whose transcriber answers from scripts (or is the real
// program), the fake service for its requests and helpers for pieces and lines.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <thread>

#include "fake_service/fake_service.h"
#include "notes/commands.h"
#include "notes/session.h"
#include "notes/transcriber_files.h"
#include "notes/session_fakes.h"
#include "support/waiting.h"

namespace kf::notes::testing {

using kf::testing::FakeService;
using kf::testing::RecordedRequest;
using kf::testing::ScriptedReply;

inline const std::string kToken = "mtk_live_abcdefghijklmnopqrstuvwxyz0123";
inline const std::string kCapture = "/api/meetings/capture";

inline std::vector<float> loud() { return std::vector<float>(1600, 0.1f); }
inline std::vector<float> quiet() { return std::vector<float>(1600, 0.001f); }

inline AudioPiece piece(std::uint64_t index, std::vector<float> system, std::vector<float> mic, bool last = false) {
    AudioPiece p;
    p.index = index;
    p.offset_ms = index * 30'000;
    p.system = std::move(system);
    p.mic = std::move(mic);
    p.last = last;
    return p;
}

inline std::vector<TranscriptLine> lines(size_t n, const std::string& prefix, std::uint64_t step = 100) {
    std::vector<TranscriptLine> v;
    for (size_t i = 0; i < n; ++i) v.push_back({prefix + " line number " + std::to_string(i), i * step, i * step + 50});
    return v;
}

// A transcriber that answers from per-source scripts, in call order; an exhausted script
// answers an empty success. `before` runs at the start of every call.
struct ScriptedTranscriber {
    std::mutex mu;
    std::deque<TranscribeResult> s, m;
    std::vector<std::string> calls;
    std::function<void(std::string_view)> before;

    static TranscribeResult ok(std::vector<TranscriptLine> l) { return TranscribeResult(std::move(l)); }
    static TranscribeResult fail(std::string e) { return kf::fail(std::move(e)); }

    Transcriber fn() {
        return [this](std::span<const float>, std::string_view tag) {
            if (before) before(tag);
            std::lock_guard<std::mutex> l(mu);
            calls.emplace_back(tag);
            auto& q = tag == "s" ? s : m;
            if (q.empty()) return ok({});
            TranscribeResult r = std::move(q.front());
            q.pop_front();
            return r;
        };
    }
};

struct SessionTest : ::testing::Test {
    TempDir dir;
    TestApp app;
    FakeService svc;
    Notes notes{HttpClient(HttpClient::Options{kNotesUserAgent, std::chrono::seconds(5)}), svc.base_url(), dir.path};
    ScriptedTranscriber tr;
    std::shared_ptr<PieceQueue> pieces = std::make_shared<PieceQueue>();

    NotesSession start(std::uint64_t id = 42) {
        NotesSessionOptions o;
        o.pieces = pieces;
        o.transcriber = tr.fn();
        auto r = start_notes_session(notes, app.services, {id, kToken, "Weekly\tsync"}, o);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : NotesSession{};
    }
    void wait_end(const NotesSession& s) {
        // Long enough for a busy machine; a session that never ends fails here all the same.
        ASSERT_EQ(s.ended.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    }
    std::vector<json> bodies() {
        std::vector<json> out;
        for (const auto& r : svc.requests_to(kCapture)) out.push_back(json::parse(r.body));
        return out;
    }
    json last() {
        std::lock_guard<std::mutex> l(notes.mu);
        return notes.last.value_or(json(nullptr));
    }
};

}  // namespace kf::notes::testing
