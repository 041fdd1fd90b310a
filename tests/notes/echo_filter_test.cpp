/*
 * Table tests for the echo filter's text handling. word_set splits text into lower-cased words,
 * dropping single ASCII letters. is_echo decides whether a microphone line repeats what the system
 * lines said and so is dropped. count_words splits at any Unicode white space.
 */
#include <gtest/gtest.h>

#include "notes/echo_filter.h"

namespace kf::notes {
namespace {

std::vector<TranscriptLine> sys(std::initializer_list<const char*> texts) {
    std::vector<TranscriptLine> v;
    // Every system line gets the same numbers 0 and 1000, so only the texts differ between rows.
    for (const char* t : texts) v.push_back({t, 0, 1000});
    return v;
}

TEST(WordSet, Table) {
    struct Case {
        const char* text;
        WordSet words;
    } cases[] = {
        {"Hello, hello WORLD!", {"hello", "world"}},
        {"a b c I", {}},                            // single ASCII letters are no words
        {"é ß x", {"é", "ß"}},                      // a single letter outside ASCII is
        {"Straße STRASSE", {"straße", "strasse"}},  // lower-casing keeps ß, upper SS stays ss
        {"ÀÉÎ Ωmega", {"àéî", "ωmega"}},
        {"it's 42nd", {"it", "42nd"}},  // the apostrophe separates runs
        {"x1 7", {"x1"}},
        {"ΣΟΦΟΣ", {"σοφο\u03C2"}},         // full rules: final sigma
        {"İstanbul", {"i\u0307stanbul"}},  // full rules: dotted capital I gains a combining dot
        {"", {}},
    };
    // The input text is streamed into the failure message, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(word_set(c.text), c.words) << c.text;
}

// The rows bound the thresholds. One system line sharing 3 of 5 mic words (60%) is enough, but the
// same 60% spread over two lines is not, while 80% over two lines is. Two-word lines and lines of
// single letters only are compared as whole texts, ignoring ASCII case and outer blanks.
TEST(EchoFilter, Table) {
    struct Case {
        const char* name;
        const char* mic;
        std::vector<TranscriptLine> system;
        bool dropped;
    } cases[] = {
        {"3 of 4 words in one line", "we should ship today", sys({"we should ship it tomorrow"}), true},
        {"exactly 3 of 5 in one line", "alpha beta gamma delta omega", sys({"alpha beta gamma zulu"}), true},
        {"2 of 5 in one line, 4 of 5 in the union", "alpha beta gamma delta omega",
         sys({"alpha beta xx", "gamma delta yy"}), true},
        {"union below 80%", "alpha beta gamma delta omega", sys({"alpha beta xx", "gamma yy"}), false},
        {"nothing shared", "entirely different words here", sys({"we should ship it"}), false},
        {"many words but no system line", "we should ship today", {}, false},
        {"two words equal but ASCII case and blanks", "  Thank YOU ", sys({"thank you"}), true},
        {"two words differ in punctuation", "Thank you.", sys({"thank you"}), false},
        {"non-ASCII case is not ignored for short lines", "Ça va", sys({"ça va"}), false},
        {"one word, no system line", "Yes", {}, false},
        {"one word repeated", "Yes", sys({"No", "yes"}), true},
        {"only single letters: whole-text compare", "a b c", sys({"A B C"}), true},
        {"only single letters, different text", "a b c", sys({"a b d"}), false},
        {"non-ASCII words counted", "Grüße aus Köln heute", sys({"grüße aus köln"}), true},
    };
    // Each row's name rides on the failure message, because the table runs inside one test.
    for (const auto& c : cases) EXPECT_EQ(is_echo(c.mic, c.system), c.dropped) << c.name;
}

TEST(WordCount, SplitsAtUnicodeWhiteSpace) {
    // The ideographic space (U+3000) and the tab both separate words, and trailing blanks add
    // none, so the count is 4.
    EXPECT_EQ(count_words("one two\tthree\u3000four  "), 4u);
    EXPECT_EQ(count_words("  "), 0u);
    // A hyphen does not split, so "a-b" is one word. Unlike word_set, a single letter counts here.
    EXPECT_EQ(count_words("a-b c"), 2u);
}

}  // namespace
}  // namespace kf::notes
