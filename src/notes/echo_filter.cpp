/*
 * Splits texts into sets of distinct lower-cased words and judges a microphone line an echo when
 * its words are found in the system's lines. Word sets are compared as plain sets: order and
 * repeats do not count.
 */
#include "notes/echo_filter.h"

#include <algorithm>

#include "common/text.h"
#include "notes/unicode_text.h"

namespace kf::notes {

WordSet word_set(std::string_view text) {
    WordSet words;
    const std::u32string t = decode_utf8(text);
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && !is_alphanumeric(t[i])) ++i;
        const size_t start = i;
        while (i < t.size() && is_alphanumeric(t[i])) ++i;
        if (i > start) {
            std::string run = encode_utf8(std::u32string_view(t).substr(start, i - start));
            // The size counts bytes, so "é" (2 bytes) is kept while "a" (1 byte) is dropped.
            if (run.size() >= 2) words.insert(to_lower_full(run));
        }
    }
    return words;
}

namespace {

size_t shared(const WordSet& a, const WordSet& b) {
    size_t n = 0;
    for (const auto& w : a)
        if (b.count(w)) ++n;
    return n;
}

}  // namespace

bool is_echo(std::string_view mic_text, const std::vector<TranscriptLine>& system_lines) {
    const WordSet w = word_set(mic_text);
    const size_t n = w.size();
    // With five words, three found in one line gives 3/5 = 0.6, an echo. Otherwise, all the lines'
    // words together must hold at least 80% of them.
    if (n >= 3) {
        const auto nf = static_cast<float>(n);
        WordSet all;
        for (const auto& line : system_lines) {
            const WordSet sw = word_set(line.text);
            if (static_cast<float>(shared(w, sw)) / nf >= 0.6f) return true;
            all.insert(sw.begin(), sw.end());
        }
        return static_cast<float>(shared(w, all)) / nf >= 0.8f;
    }
    // With fewer than three words, only an exact match counts: the whole trimmed text must equal
    // one line, ignoring ASCII case.
    const std::string mic = trim_white_space(mic_text);
    return std::any_of(system_lines.begin(), system_lines.end(),
                       [&](const TranscriptLine& line) { return iequals_ascii(trim_white_space(line.text), mic); });
}

// Counts every token, repeats included, unlike `word_set`.
std::uint64_t count_words(std::string_view text) { return split_white_space(text).size(); }

}  // namespace kf::notes
