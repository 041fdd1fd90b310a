// The wire form of the Remote Helper's requests and the sentence rule for failed ones.
#include <gtest/gtest.h>

#include "helper/requests.h"

namespace kf::helper {
namespace {

// reply_message_or returns the message member only when the reply is an object and that member is
// a string, an empty string included. A number, null, nested object, other key, array or bare
// string all give the default.
TEST(ReplyMessage, Table) {
    struct Case {
        json reply;
        std::string want;
    };
    const std::vector<Case> cases = {
        {json{{"message", "Code used up."}}, "Code used up."},
        {json{{"message", ""}}, ""},
        {json{{"message", 5}}, "Default."},
        {json{{"message", nullptr}}, "Default."},
        {json{{"message", json{{"text", "x"}}}}, "Default."},
        {json{{"error", "x"}}, "Default."},
        {json::array({json{{"message", "x"}}}), "Default."},
        {json("message"), "Default."},
        {nullptr, "Default."},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_message_or(c.reply, "Default."), c.want) << c.reply.dump();
}

// parse_reply returns nothing for a reply nested deeper than kMaxJsonDepth, counting arrays and
// objects alike, and for anything that is not valid JSON.
TEST(ParseReply, NestingLimit) {
    // nested(3, '[', ']') gives "[[[]]]", three levels deep.
    auto nested = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    struct Case {
        std::string name;
        std::string body;
        bool parsed;
    };
    const std::vector<Case> cases = {
        {"plain object", R"({"poll_seconds":30,"job":{"args":[1,{"a":[]}]}})", true},
        {"arrays at the limit", nested(kMaxJsonDepth, '[', ']'), true},
        {"arrays one past the limit", nested(kMaxJsonDepth + 1, '[', ']'), false},
        {"objects one past the limit",
         [] {
             std::string s;
             // Runs kMaxJsonDepth + 1 times, opening that many objects; with the value 1 and as
             // many closing braces, the text is valid JSON exactly one level past the limit.
             for (size_t i = 0; i <= kMaxJsonDepth; ++i) s += R"({"a":)";
             s += "1";
             return s + std::string(kMaxJsonDepth + 1, '}');
         }(),
         false},
        {"far too deep", nested(1000000, '[', ']'), false},
        {"brackets in a string do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"an escaped quote keeps the string open", R"(["\")" + std::string(1000, '[') + "\"]", true},
        {"an escaped backslash ends before the quote", R"(["\\",)" + nested(kMaxJsonDepth, '[', ']') + "]", false},
        {"closing brackets first", std::string(500, ']'), false},
        {"wide but shallow",
         "[" +
             [] {
                 std::string s;
                 // The ternary puts a comma before every element but the first, giving 1000
                 // sibling empty arrays; wrapped in one outer array the depth is only 2.
                 for (int i = 0; i < 1000; ++i) s += (i ? ",[]" : "[]");
                 return s;
             }() +
             "]",
         true},
        {"not JSON", "<html/>", false},
        {"empty", "", false},
    };
    // Only whether a value came back is checked here; the next line checks content.
    for (const auto& c : cases) EXPECT_EQ(parse_reply(c.body).has_value(), c.parsed) << c.name;
    // A reply within the limit reads as the plain reader reads it.
    EXPECT_EQ(*parse_reply(R"({"a":[1,2.5,"x"],"b":null})"), json::parse(R"({"a":[1,2.5,"x"],"b":null})"));
}

// failure_sentence decides in this order. A failed post gives its own text (kCannotReach here)
// whatever the fallback. A 200 gives an empty sentence even when it carries a message. An error
// status with a message string gives that message. Otherwise it gives the fallback.
TEST(FailureSentence, OrderOfDecisions) {
    PostResult down = fail(kCannotReach);
    EXPECT_EQ(failure_sentence(down, "x"), kCannotReach);
    PostResult ok = ServiceReply{200, json{{"message", "ignored"}}, false, {}};
    EXPECT_EQ(failure_sentence(ok, "x"), "");
    PostResult err = ServiceReply{500, json{{"message", "Busy."}}, false, {}};
    EXPECT_EQ(failure_sentence(err, kCouldNotSaveFolders), "Busy.");
    PostResult html = ServiceReply{500, nullptr, false, {}};
    EXPECT_EQ(failure_sentence(html, kCouldNotSaveFolders), kCouldNotSaveFolders);
}

// decide_body always writes action, decision, job_id and session_id, writing 0 for an absent id.
// In these cases mode is written only beside a session id: with job 17 the "show" mode is dropped,
// while with session 5 "fix" is kept.
TEST(RequestBodies, DecideTable) {
    struct Case {
        std::optional<std::uint64_t> job, session;
        std::string decision;
        std::optional<std::string> mode;
        std::string want;
    };
    const std::vector<Case> cases = {
        {17, std::nullopt, "approve", "show", R"({"action":"decide","decision":"approve","job_id":17,"session_id":0})"},
        {std::nullopt, 5, "approve", "fix",
         R"({"action":"decide","decision":"approve","job_id":0,"mode":"fix","session_id":5})"},
        {std::nullopt, 5, "decline", std::nullopt,
         R"({"action":"decide","decision":"decline","job_id":0,"session_id":5})"},
        {std::nullopt, std::nullopt, "decline", std::nullopt,
         R"({"action":"decide","decision":"decline","job_id":0,"session_id":0})"},
    };
    // to_compact prints keys in sorted order, which is why job_id comes before mode and session_id
    // in the expected strings.
    for (const auto& c : cases) EXPECT_EQ(to_compact(decide_body(c.job, c.session, c.decision, c.mode)), c.want);
}

TEST(RequestBodies, OtherOperations) {
    EXPECT_EQ(to_compact(poll_body()), R"({"action":"poll","app_version":")" + app_version() + R"("})");
    EXPECT_EQ(to_compact(pause_body(true)), R"({"action":"pause","paused":true})");
    EXPECT_EQ(to_compact(revoke_body()), R"({"action":"revoke"})");
    EXPECT_EQ(to_compact(activity_body()), R"({"action":"activity"})");
    EXPECT_EQ(to_compact(folders_body({})), R"({"action":"folders","folders":[]})");
    // The first folder member ("fab") is not sent; only label and path go on the wire.
    EXPECT_EQ(to_compact(folders_body({{"fab", "/home/a/Docs", "Docs"}})),
              R"({"action":"folders","folders":[{"label":"Docs","path":"/home/a/Docs"}]})");
    EXPECT_EQ(
        to_compact(consent_body(Consents{true, false, true, false, true})),
        R"({"action":"consent","consents":{"auto":false,"fix":true,"owner_approvals":true,"screen":true,"tasks":false}})");
    // Spaces and the newline around a pasted code are trimmed before sending.
    EXPECT_EQ(to_compact(preview_body("  KP-ABCDE-FGHJK \n")), R"({"code":"KP-ABCDE-FGHJK"})");
    // enroll_body trims the code and device name but sends confirmed_workspace exactly as given.
    // It writes six keys, including the app version and OS text.
    json e = enroll_body(" KP-1 ", " Front desk ", " Harbour Bakery ", true);
    EXPECT_EQ(e["code"], "KP-1");
    EXPECT_EQ(e["device_name"], "Front desk");
    EXPECT_EQ(e["confirmed_workspace"], " Harbour Bakery ");
    EXPECT_EQ(e["owner_approvals"], true);
    EXPECT_EQ(e["app_version"], app_version());
    EXPECT_EQ(e["os"], enroll_os_text());
    EXPECT_EQ(e.size(), 6u);
    EXPECT_FALSE(app_version().empty());
    // Pasted codes and names lose Unicode spaces too (no-break, ideographic, line separator),
    // but nothing inside them.
    EXPECT_EQ(preview_body("\u00a0KP-ABCDE-FGHJK\u3000\u2028")["code"], "KP-ABCDE-FGHJK");
    // Only edge spaces are removed: the no-break space inside "Front desk" stays, and the
    // workspace keeps its leading U+00A0 because it is never trimmed.
    json u = enroll_body("\u202fKP-ABCDE-FGHJK\u00a0", "\u2003Front\u00a0desk\u2003", "\u00a0Bakery", false);
    EXPECT_EQ(u["code"], "KP-ABCDE-FGHJK");
    EXPECT_EQ(u["device_name"], "Front\u00a0desk");
    EXPECT_EQ(u["confirmed_workspace"], "\u00a0Bakery");
}

}  // namespace
}  // namespace kf::helper
