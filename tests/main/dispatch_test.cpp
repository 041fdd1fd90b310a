// The page commands: names, the argument reader's exact texts, and sync versus async.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/runtime.h"
#include "main/dispatch.h"

using namespace kf;
using namespace kf::shell;

namespace {

// Records what one call produced: whether dispatch_command knew the name, the reply it sent, and
// the thread the reply ran on. The sync/async test compares that thread with its own.
struct Outcome {
    bool recognised = false;
    Result<json> result;
    std::thread::id thread;
};

// Runs one call and waits for its answer (async answers come through the runtime).
Outcome call(App& app, const std::string& command, const std::string& args_text, bool bytes = false) {
    // The promise is shared with the reply callback. That keeps it alive if an answer arrives
    // after the 5 s wait below has given up.
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    PageCall c;
    c.command = command;
    c.args = json::parse(args_text);
    c.bytes_payload = bytes;
    c.reply = [p](Result<json> r) { p->set_value(Outcome{true, std::move(r), std::this_thread::get_id()}); };
    // A false return means the name was not recognised, so the error is built here from
    // command_not_found instead of being awaited.
    if (!dispatch_command(app, std::move(c))) return Outcome{false, fail(command_not_found(command)), {}};
    // A body that never answers fails the case after 5 s instead of hanging the whole run.
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Outcome{true, fail("no answer"), {}};
    return f.get();
}

// Only the runtime is set, and async commands run their bodies through it. Bodies a test does not
// assign keep App's defaults, which FeaturesNotBuiltAnswerASentenceNeverSuccess exercises.
App test_app() {
    App app;
    app.services.runtime = std::make_shared<Runtime>();
    return app;
}

// Each body writes the arguments it received into seen, joined with |. A case whose arguments fail
// to read must leave seen empty, which shows the body never ran.
TEST(Dispatch, ArgumentReaderTable) {
    App app = test_app();
    std::string seen;
    app.bodies.helper_enroll = [&](const std::string& c, const std::string& d, const std::string& w, bool o) {
        seen = c + "|" + d + "|" + w + "|" + (o ? "1" : "0");
        return Result<json>("enrolled");
    };
    app.bodies.helper_decide = [&](std::optional<std::uint64_t> j, std::optional<std::uint64_t> s, const std::string& d,
                                   const std::optional<std::string>& m) {
        seen = (j ? std::to_string(*j) : "none") + "|" + (s ? std::to_string(*s) : "none") + "|" + d + "|" +
               (m ? *m : "none");
        return Result<json>(nullptr);
    };
    app.bodies.notes_start = [&](std::uint64_t id, const std::string& t, const std::string& title) {
        seen = std::to_string(id) + "|" + t + "|" + title;
        return id == 0 ? fail("That meeting could not be found.") : Result<json>("started");
    };
    app.bodies.helper_set_consents = [&](bool a, bool b, bool c, bool d, bool e) {
        seen = std::string() + (a ? "1" : "0") + (b ? "1" : "0") + (c ? "1" : "0") + (d ? "1" : "0") + (e ? "1" : "0");
        return Result<json>(nullptr);
    };
    app.bodies.helper_state = [&] {
        seen = "state";
        return Result<json>(json{{"enrolled", false}});
    };

    // Extra keys are ignored, while a snake_case spelling such as device_name counts as missing.
    // jobId 18446744073709551616 is one past the u64 maximum, so the parser holds it as a double
    // and the error quotes it as 1.8446744073709552e+19.
    struct Case {
        const char* command;
        const char* args;
        const char* error;  // empty: the body runs
        const char* seen;   // what the body received
    } cases[] = {
        {"helper_state", R"({"anything":[1,2],"x":null})", "", "state"},
        {"helper_state", R"([1,2,3])", "", "state"},
        {"helper_enroll",
         R"({"code":"ABC","deviceName":"Desk","confirmedWorkspace":"Acme","ownerApprovals":true,"extra":1})", "",
         "ABC|Desk|Acme|1"},
        {"helper_enroll", R"({"code":"ABC","device_name":"Desk","confirmedWorkspace":"Acme","ownerApprovals":true})",
         "command helper_enroll missing required key deviceName", ""},
        {"helper_enroll", R"({"code":null,"deviceName":"Desk"})",
         "invalid args `code` for command `helper_enroll`: invalid type: null, expected a string", ""},
        {"helper_enroll", R"({"code":"A","deviceName":"D","confirmedWorkspace":"W","ownerApprovals":1})",
         "invalid args `ownerApprovals` for command `helper_enroll`: invalid type: integer `1`, expected a boolean",
         ""},
        {"helper_enroll", R"("just text")", "command helper_enroll missing required key code", ""},
        {"helper_decide", R"({"decision":"approve"})", "", "none|none|approve|none"},
        {"helper_decide", R"({"jobId":null,"sessionId":7,"decision":"deny","mode":null})", "", "none|7|deny|none"},
        {"helper_decide", R"({"jobId":18446744073709551615,"decision":"approve","mode":"once"})", "",
         "18446744073709551615|none|approve|once"},
        {"helper_decide", R"({"jobId":"12","decision":"approve"})",
         "invalid args `jobId` for command `helper_decide`: invalid type: string \"12\", expected u64", ""},
        {"helper_decide", R"({"jobId":18446744073709551616,"decision":"approve"})",
         "invalid args `jobId` for command `helper_decide`: invalid type: floating point `1.8446744073709552e+19`, expected u64",
         ""},
        {"helper_decide", R"({"jobId":1,"decision":"approve","mode":5})",
         "invalid args `mode` for command `helper_decide`: invalid type: integer `5`, expected a string", ""},
        {"notes_start", R"({"token":"t","title":"x"})", "command notes_start missing required key meetingId", ""},
        {"notes_start", R"({"meetingId":-1,"token":"t","title":"x"})",
         "invalid args `meetingId` for command `notes_start`: invalid value: integer `-1`, expected u64", ""},
        {"notes_start", R"({"meetingId":1.5,"token":"t","title":"x"})",
         "invalid args `meetingId` for command `notes_start`: invalid type: floating point `1.5`, expected u64", ""},
        {"notes_start", R"({"meetingId":0,"token":"t","title":"x"})", "That meeting could not be found.", "0|t|x"},
        {"notes_start", R"({"meetingId":{"a":1},"token":"t","title":"x"})",
         "invalid args `meetingId` for command `notes_start`: invalid type: map, expected u64", ""},
        {"helper_set_consents", R"({"tasks":"yes"})", "command helper_set_consents missing required key fix", ""},
        {"helper_set_consents", R"({"fix":true,"tasks":false,"screen":true,"auto":false,"ownerApprovals":true})", "",
         "10101"},
    };
    // seen is cleared for each case, so a failed read cannot pass on the previous case's record.
    for (const auto& c : cases) {
        seen.clear();
        Outcome o = call(app, c.command, c.args);
        ASSERT_TRUE(o.recognised) << c.command;
        // An empty error marks a case whose body should run. notes_start with meetingId 0 runs its
        // body and still fails, so that case sets both error and seen.
        if (*c.error == '\0') {
            EXPECT_TRUE(o.result.ok()) << c.command << " " << c.args << ": " << o.result.error();
        } else {
            EXPECT_FALSE(o.result.ok()) << c.command << " " << c.args;
            EXPECT_EQ(o.result.error(), c.error) << c.args;
        }
        EXPECT_EQ(seen, c.seen) << c.command << " " << c.args;
    }
}

// A 100000-digit string is quoted only by its start. The error stays under 200 characters yet
// still begins with the usual prefix and the first digits.
TEST(Dispatch, LongStringsAreQuotedShortInErrors) {
    App app = test_app();
    Outcome o = call(app, "notes_start", R"({"meetingId":")" + std::string(100000, '9') + R"("})");
    EXPECT_FALSE(o.result.ok());
    EXPECT_LT(o.result.error().size(), 200u);
    EXPECT_EQ(o.result.error().rfind("invalid args `meetingId` for command `notes_start`: invalid type: string \"999",
                                     0),
              0u);
}

// The quoted excerpt must end on a whole character. Dumping the error as a JSON string is the
// UTF-8 check: a byte cut inside a character makes dump throw.
TEST(Dispatch, ErrorsQuotingLongTextStayValidUtf8) {
    App app = test_app();
    // Two-, three- and four-byte characters, so a cut by bytes would land inside one.
    for (const char* ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x90\x9F"}) {
        std::string text;
        for (int i = 0; i < 100; ++i) text += ch;
        Outcome o = call(app, "notes_start", json{{"meetingId", text}}.dump());
        ASSERT_FALSE(o.result.ok());
        EXPECT_NO_THROW((void)json(o.result.error()).dump()) << o.result.error();
        EXPECT_EQ(o.result.error().rfind("invalid args `meetingId` for command `notes_start`: invalid type: string \"" +
                                             std::string(ch),
                                         0),
                  0u);
        // The character must appear whole just before the marker that closes the excerpt. This
        // proves the cut fell between characters, not inside one.
        EXPECT_NE(o.result.error().find(std::string(ch) + "\xE2\x80\xA6, expected u64"), std::string::npos)
            << o.result.error();
    }
}

// Names must match exactly. Case changes, a trailing space, a prefix, a suffix and the empty name
// all fall through to "Command <name> not found".
TEST(Dispatch, UnknownNamesAreNotRecognised) {
    App app = test_app();
    app.bodies.helper_state = [] { return Result<json>(1); };
    for (const char* name : {"Helper_state", "HELPER_STATE", "helper_state ", "helper", "", "notes_start2"}) {
        Outcome o = call(app, name, "{}");
        EXPECT_FALSE(o.recognised) << name;
        EXPECT_EQ(o.result.error(), std::string("Command ") + name + " not found");
    }
}

// A bytes payload is refused only by commands that read a key. helper_state reads none and
// answers, while helper_pause needs paused and fails with a sentence naming that key.
TEST(Dispatch, BytesPayloadIsRefusedOnlyWhereArgumentsAreRead) {
    App app = test_app();
    app.bodies.helper_state = [] { return Result<json>(1); };
    app.bodies.helper_pause = [](bool) { return Result<json>(2); };
    EXPECT_TRUE(call(app, "helper_state", "null", true).result.ok());
    Outcome o = call(app, "helper_pause", "null", true);
    EXPECT_EQ(o.result.error(),
              "command helper_pause expected a value for key paused but the IPC call used a bytes payload");
}

// With no body assigned, these commands answer a fixed not-available sentence naming the command.
// helper_remove_folder shows that arguments are read first and their error takes precedence.
TEST(Dispatch, FeaturesNotBuiltAnswerASentenceNeverSuccess) {
    App app = test_app();
    for (const char* name : {"helper_state", "helper_revoke", "notes_status", "helper_add_folder", "notes_setup"}) {
        Outcome o = call(app, name, "{}");
        EXPECT_FALSE(o.result.ok()) << name;
        EXPECT_EQ(o.result.error(),
                  std::string("This feature is not available in this version of Kelpford (") + name + ").");
    }
    // Arguments are still read first.
    EXPECT_EQ(call(app, "helper_remove_folder", "{}").result.error(),
              "command helper_remove_folder missing required key key");
}

// notes_status runs its body and its reply on the calling thread, and helper_activity runs its
// body on another thread through the runtime. A body that throws still produces an error reply.
TEST(Dispatch, SynchronousOnTheCallerAsynchronousInATask) {
    App app = test_app();
    std::thread::id body_thread;
    app.bodies.notes_status = [&] {
        body_thread = std::this_thread::get_id();
        return Result<json>(1);
    };
    Outcome o = call(app, "notes_status", "{}");
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    EXPECT_EQ(o.thread, std::this_thread::get_id());

    app.bodies.helper_activity = [&] {
        body_thread = std::this_thread::get_id();
        return Result<json>(2);
    };
    o = call(app, "helper_activity", "{}");
    EXPECT_TRUE(o.result.ok());
    EXPECT_NE(body_thread, std::this_thread::get_id());

    // A body that throws answers a sentence instead of taking the program down.
    app.bodies.helper_revoke = []() -> Result<json> { throw std::runtime_error("boom"); };
    // A reply must still arrive: without one, call would report "no answer" after 5 s. Only a
    // non-empty error text is required here.
    o = call(app, "helper_revoke", "{}");
    EXPECT_FALSE(o.result.ok());
    EXPECT_FALSE(o.result.error().empty());
}

// Each body increments inside and then waits up to 5 s on the gate, which opens only once a second
// body has entered. Run one after the other, the first body would time out and answer "alone".
TEST(Dispatch, TwoCallsOfOneAsyncCommandRunTogether) {
    App app = test_app();
    std::promise<void> both;
    std::atomic<int> inside{0};
    // The shared_future is held in a shared_ptr captured by value, so every copy of the body waits
    // on the same gate.
    auto gate = std::make_shared<std::shared_future<void>>(both.get_future().share());
    app.bodies.helper_add_folder = [&, gate] {
        if (++inside == 2) both.set_value();
        // Each waits for the other: only parallel tasks get past this.
        return gate->wait_for(std::chrono::seconds(5)) == std::future_status::ready ? Result<json>("ok")
                                                                                    : fail("alone");
    };
    // launch::async puts the first call on its own thread, so both calls are in flight at once.
    auto first = std::async(std::launch::async, [&] { return call(app, "helper_add_folder", "{}"); });
    Outcome second = call(app, "helper_add_folder", "{}");
    EXPECT_TRUE(second.result.ok()) << second.result.error();
    EXPECT_TRUE(first.get().result.ok());
}

}  // namespace
