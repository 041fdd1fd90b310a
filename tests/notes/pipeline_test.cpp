/*
 * Checks the pure steps of the notes pipeline: merging system and microphone transcript lines into
 * numbered segments, the silence gate, and the capture request body. The expected values pin these
 * rules. Seq numbers start at the piece index times 1000 and count separately within each source.
 * Times are shifted by the piece offset and stop at the top of uint64. Segments are ordered by
 * start time, with system sound first on ties.
 */
#include <gtest/gtest.h>

#include <limits>

#include "notes/pipeline.h"

namespace kf::notes {
namespace {

TranscriptLine L(const char* text, std::uint64_t a, std::uint64_t b) { return TranscriptLine{text, a, b}; }

TEST(PieceSegments, SeqNumbersCountPerSourceAndEchoKeepsItsPosition) {
    const std::vector<TranscriptLine> sys = {L("welcome to the quarterly review", 1000, 3000),
                                             L("first item is the budget", 5000, 7000)};
    const std::vector<TranscriptLine> mic = {L("thanks for having me", 0, 900),
                                             L("welcome to the quarterly review", 1100, 3100),  // echo
                                             L("can you share the slides", 8000, 9000)};
    // With piece 3 and offset 90,000 ms, seq starts at 3000 and the microphone's 0–900 becomes
    // 90,000–90,900. The dropped echo still uses microphone seq 3001, so the slides line gets
    // 3002.
    const auto segs = build_piece_segments(3, 90'000, sys, mic);
    struct Want {
        std::uint64_t seq;
        const char* speaker;
        std::uint64_t start, end;
    } want[] = {{3000, "me", 90'000, 90'900},
                {3000, "others", 91'000, 93'000},
                {3001, "others", 95'000, 97'000},
                {3002, "me", 98'000, 99'000}};
    ASSERT_EQ(segs.size(), std::size(want));
    for (size_t i = 0; i < segs.size(); ++i) {
        EXPECT_EQ(segs[i].seq, want[i].seq) << i;
        EXPECT_EQ(segs[i].speaker, want[i].speaker) << i;
        EXPECT_EQ(segs[i].start_ms, want[i].start) << i;
        EXPECT_EQ(segs[i].end_ms, want[i].end) << i;
    }
}

// Both sources start lines at 100 and at 500. At each tie the system line ("others") comes first.
// Lines keep the seq of their place in the source list even when their times reorder them.
TEST(PieceSegments, TiesKeepTheComputerSoundFirst) {
    const auto segs = build_piece_segments(0, 0, {L("others speak", 500, 900), L("again", 100, 200)},
                                           {L("me too here", 500, 800), L("early bird", 100, 150)});
    std::vector<std::pair<std::string, std::uint64_t>> order;
    for (const auto& s : segs) order.emplace_back(s.speaker, s.seq);
    EXPECT_EQ(order,
              (std::vector<std::pair<std::string, std::uint64_t>>{{"others", 1}, {"me", 1}, {"others", 0}, {"me", 0}}));
}

TEST(PieceSegments, TimesSaturate) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // An offset of max−10 plus a start of 5 gives max−5. The end would be max−10+50, which
    // overflows, so it is held at max.
    const auto segs = build_piece_segments(1, max - 10, {L("late words", 5, 50)}, {});
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].start_ms, max - 5);
    EXPECT_EQ(segs[0].end_ms, max);
}

// The constant cases bracket the threshold between RMS 0.0039 and 0.0041. The −0.2 case shows that
// negative samples count by their size.
TEST(SilenceGate, Table) {
    struct Case {
        std::vector<float> s;
        bool transcribe;
    } cases[] = {
        {{}, false},
        {std::vector<float>(16000, 0.0f), false},
        {std::vector<float>(16000, 0.0039f), false},
        {std::vector<float>(16000, 0.0041f), true},
        {std::vector<float>(16000, -0.2f), true},
        {{0.0f, 0.0f, 0.0f, 0.01f}, true},  // rms 0.005
    };
    for (const auto& c : cases) EXPECT_EQ(worth_transcribing(c.s), c.transcribe) << c.s.size();
}

TEST(CaptureBody, HeadOfTheQueueWithTheAction) {
    std::deque<Segment> q;
    for (std::uint64_t i = 0; i < 3; ++i) q.push_back(Segment{i, "me", i * 10, i * 10 + 5, "t" + std::to_string(i)});
    // A count of 2 takes the first two queued segments. The finishing body carries an empty
    // segments array.
    const json b = capture_body(false, q, 2);
    EXPECT_EQ(b["action"], "segments");
    ASSERT_EQ(b["segments"].size(), 2u);
    EXPECT_EQ(b["segments"][1],
              (json{{"seq", 1}, {"speaker", "me"}, {"start_ms", 10}, {"end_ms", 15}, {"text", "t1"}}));
    EXPECT_EQ(capture_body(true, {}, 0), (json{{"action", "finish"}, {"segments", json::array()}}));
}

}  // namespace
}  // namespace kf::notes
