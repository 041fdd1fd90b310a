/*
 * Checks the notes transcription helpers against fixed tables: float to 16-bit sample conversion,
 * the WAV container around the samples, the chunk file name, the transcriber thread count for a
 * processor count, timestamp parsing, and turning the transcriber's printed output into timed
 * lines. Each table case runs on its own and streams its input into the failure message, so a
 * mismatch names the case. The two byte helpers read the built WAV back as little-endian integers,
 * so header fields can be checked at their fixed offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "notes/transcribe.h"

namespace kf::notes {
namespace {

// Folds bytes from off+3 down to off, so the byte at off ends up lowest; bytes 2A 00 00 00 give
// 42. The caller must keep off+3 inside b.
std::uint32_t u32_at(const std::string& b, size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
    return v;
}
// Low byte at off, high byte at off+1.
std::uint16_t u16_at(const std::string& b, size_t off) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                      (static_cast<unsigned char>(b[off + 1]) << 8));
}

// Values at or beyond ±1, and the infinities, clamp to ±32767, never −32768. NaN gives 0.
// 0.5×32767 = 16383.5 gives 16383 and −0.5 gives −16383, so the fraction is cut toward zero.
TEST(WavSample, ConversionTable) {
    struct Case {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {2.5f, 32767},
        {-3.0f, -32767},
        {0.00001f, 0},
        {0.0f, 0},
        {0.5f, 16383},
        {-0.5f, -16383},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& c : cases) EXPECT_EQ(wav_sample(c.in), c.out) << c.in;
}

// Three samples make a 6-byte data chunk after the 44-byte header, and the RIFF size is the total
// minus 8 (36+6). The fmt fields pin PCM format 1, one channel, 16 kHz, a byte rate of 16000×2 =
// 32000, a block align of 2 and 16 bits.
TEST(Wav, HeaderBytesAndSamples) {
    const std::vector<float> s = {1.0f, -1.0f, 0.0f};
    const std::string w = build_wav(s);
    ASSERT_EQ(w.size(), 44u + 6u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(w, 4), 36u + 6u);
    EXPECT_EQ(w.substr(8, 4), "WAVE");
    EXPECT_EQ(w.substr(12, 4), "fmt ");
    EXPECT_EQ(u32_at(w, 16), 16u);
    EXPECT_EQ(u16_at(w, 20), 1u);
    EXPECT_EQ(u16_at(w, 22), 1u);
    EXPECT_EQ(u32_at(w, 24), 16000u);
    EXPECT_EQ(u32_at(w, 28), 32000u);
    EXPECT_EQ(u16_at(w, 32), 2u);
    EXPECT_EQ(u16_at(w, 34), 16u);
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(u32_at(w, 40), 6u);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(w, 44)), 32767);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(w, 46)), -32767);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(w, 48)), 0);
}

// 480,000 samples is 30 s at 16 kHz. At two bytes each the data is 960,000 bytes, the file 960,044
// and the RIFF size 960,036.
TEST(Wav, ThirtySecondPieceSizes) {
    const std::vector<float> s(480'000, 0.25f);
    const std::string w = build_wav(s);
    EXPECT_EQ(w.size(), 960'044u);
    EXPECT_EQ(u32_at(w, 4), 960'036u);
    EXPECT_EQ(u32_at(w, 40), 960'000u);
}

TEST(Wav, FileNameCarriesTagAndWallMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(wav_file_name("s", system_clock::time_point(milliseconds(1'700'000'000'123))),
              "chunk-s-1700000000123.wav");
    // A time before the epoch (−5 ms) clamps to 0 in the name instead of printing a negative
    // number.
    EXPECT_EQ(wav_file_name("m", system_clock::time_point(milliseconds(-5))), "chunk-m-0.wav");
}

// 0 gives 2, 1 to 3 give 1, then half the count up to a cap of 8: 4→2, 12→6, 64→8.
TEST(Transcriber, ThreadCountTable) {
    const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {12, 6}, {16, 8}, {64, 8}};
    for (auto [p, n] : cases) EXPECT_EQ(transcriber_thread_count(p), n) << p;
}

// Exactly three colon parts, H:M:S, with fractional seconds: 01:02:03.004 is 3600000+120000+3004 =
// 3723004 ms. Hours and minutes must be unsigned integers (a plus sign is allowed), and trailing
// text fails. A negative or NaN result counts as 0, while infinity or the largest 64-bit hour
// saturates to the maximum.
TEST(Timestamp, ParseTable) {
    struct Case {
        const char* in;
        std::optional<std::uint64_t> out;
    } cases[] = {
        {"00:00:01.000", 1000},
        {"00:00:02.500", 2500},
        {"01:02:03.004", 3'723'004},
        {" 00:00:05.120 ", 5120},
        {"00:00:1.5", 1500},
        {"+1:+2:+3", 3'723'000},
        {"00:00:00.0005", 1},  // a half rounds away from zero
        {"00:00:00.0004", 0},
        {"00:00:-1.0", 0},  // a negative product counts as 0
        {"00:00:NaN", 0},
        {"00:00:inf", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551615:00:00", std::numeric_limits<std::uint64_t>::max()},
        {"00:05.120", std::nullopt},  // two parts
        {"00:00:00:05", std::nullopt},
        {":00:01.0", std::nullopt},
        {"-1:00:01.0", std::nullopt},
        {"a:00:01.0", std::nullopt},
        {"00:00:x", std::nullopt},
        {"00:00:", std::nullopt},
        {"00:00:1.0s", std::nullopt},
        {"99999999999999999999:00:00", std::nullopt},  // hours beyond 64 bits do not parse
    };
    for (const auto& c : cases) EXPECT_EQ(parse_timestamp_ms(c.in), c.out) << c.in;
}

// Only lines shaped as [start --> end] text are kept, with blanks trimmed at both ends, Unicode
// blanks included. Text wholly in brackets, parentheses or stars, punctuation-only text and empty
// text are dropped, but a lone letter or digit is kept. Invalid UTF-8 bytes become EF BF BD.
TEST(TranscriberOutput, ParseTable) {
    struct Case {
        const char* name;
        std::string out;
        std::vector<TranscriptLine> lines;
    } cases[] = {
        {"two words after three blanks",
         "[00:00:01.000 --> 00:00:02.500]   Hello there\n",
         {{"Hello there", 1000, 2500}}},
        {"crlf line ends",
         "[00:00:00.000 --> 00:00:01.000]  One.\r\n[00:00:01.000 --> 00:00:02.000]  Two.\r\n",
         {{"One.", 0, 1000}, {"Two.", 1000, 2000}}},
        {"log and progress lines skipped",
         "whisper_init: loading\nprogress = 50%\n[00:00:00.000 --> 00:00:01.000]  Yes\n",
         {{"Yes", 0, 1000}}},
        {"no arrow", "[00:00:00.000 - 00:00:01.000]  Hi\n", {}},
        {"no closing bracket", "[00:00:00.000 --> 00:00:01.000  Hi\n", {}},
        {"two-part time", "[00:01.000 --> 00:02.000]  Hi\n", {}},
        {"bracketed text", "[00:00:00.000 --> 00:00:01.000]  [BLANK_AUDIO]\n", {}},
        {"parenthesised text", "[00:00:00.000 --> 00:00:01.000]  (music playing)\n", {}},
        {"starred text", "[00:00:00.000 --> 00:00:01.000]  *laughs*\n", {}},
        {"opening parenthesis only",
         "[00:00:00.000 --> 00:00:01.000]  (well I think so\n",
         {{"(well I think so", 0, 1000}}},
        {"punctuation only", "[00:00:00.000 --> 00:00:01.000]  ... !\n", {}},
        {"empty text", "[00:00:00.000 --> 00:00:01.000]\n", {}},
        {"single letter kept", "[00:00:00.000 --> 00:00:01.000]  I\n", {{"I", 0, 1000}}},
        {"single digit kept", "[00:00:00.000 --> 00:00:01.000]  7\n", {{"7", 0, 1000}}},
        {"non-ASCII letters", "[00:00:00.000 --> 00:00:01.000]  Grüße aus Köln\n", {{"Grüße aus Köln", 0, 1000}}},
        {"invalid UTF-8 replaced",
         std::string("[00:00:00.000 --> 00:00:01.000]  caf\xC3 ok\xFF\n"),
         {{"caf\xEF\xBF\xBD ok\xEF\xBF\xBD", 0, 1000}}},
        {"no final line feed", "[00:00:00.000 --> 00:00:01.000]  last", {{"last", 0, 1000}}},
        {"leading blanks before bracket", "   [00:00:02.000 --> 00:00:03.000]  indented\n", {{"indented", 2000, 3000}}},
        {"unicode blanks trimmed", "[00:00:00.000 --> 00:00:01.000]\u3000wide\u00A0\n", {{"wide", 0, 1000}}},
    };
    for (const auto& c : cases) {
        const auto got = parse_transcriber_output(c.out);
        // ASSERT ends the whole test when the counts differ, so the loop below never indexes past
        // c.lines.
        ASSERT_EQ(got.size(), c.lines.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.lines[i].text) << c.name;
            EXPECT_EQ(got[i].start_ms, c.lines[i].start_ms) << c.name;
            EXPECT_EQ(got[i].end_ms, c.lines[i].end_ms) << c.name;
        }
    }
}

}  // namespace
}  // namespace kf::notes
