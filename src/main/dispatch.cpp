/*
 * Turns a checked page call into a run of one of the typed CommandBodies functions. kCommands maps
 * each command name to a lambda that reads its arguments through ArgReader and passes them to
 * call(), which answers the first argument error or a missing body instead of running it.
 * dispatch_command runs synchronous commands at once and replies before returning. It hands the
 * rest to the runtime with a copy of the bodies and posts the reply back to the main thread. A
 * std::exception thrown by a body becomes kCommandInternalError.
 */
#include "main/dispatch.h"

#include <exception>
#include <memory>
#include <utility>

#include "common/runtime.h"
#include "main/sentences.h"

namespace kf::shell {

namespace {

// Values quoted in an error are cut short; a page may send megabytes.
constexpr std::size_t kQuotedLimit = 64;

// Keeps the first 64 bytes and steps back over UTF-8 continuation bytes (10xxxxxx) so the cut
// lands at the start of a character. If the byte at index 64 continues a character begun at index
// 63, 63 bytes are kept before the ellipsis.
std::string quoted(const std::string& dumped) {
    if (dumped.size() <= kQuotedLimit) return dumped;
    // Cut before a whole character: half of one would make the error text invalid UTF-8.
    std::size_t cut = kQuotedLimit;
    while (cut > 0 && (static_cast<unsigned char>(dumped[cut]) & 0xC0) == 0x80) --cut;
    return dumped.substr(0, cut) + "…";
}

using Bodies = const CommandBodies&;

// Runs `body` with the arguments once all are read: the first argument error answers
// instead, and a body this program lacks answers that it is not available.
template <class F, class... Args>
Result<json> call(const F& body, const char* name, ArgReader& r, const Args&... args) {
    // The reader stops at its first failure, so r.error() is the first problem met in reading
    // order.
    if (!r.ok()) return fail(r.error());
    // Arguments are read and checked even when the body is missing, so an argument error is
    // reported ahead of "not available".
    return body ? body(args...) : fail(feature_not_available(name));
}

// One table row per page command; run is a captureless lambda, which lets the table be constexpr.
struct Command {
    const char* name;
    bool sync;  // answered on the main thread, or (false) by a runtime task
    // Reads the arguments and runs the body.
    Result<json> (*run)(Bodies b, ArgReader& r, const char* name);
};

// Six synchronous and ten runtime entries. Each lambda reads every argument before call(), and
// reads after a failure change nothing.
constexpr Command kCommands[] = {
    {"helper_state", true, [](Bodies b, ArgReader& r, const char* name) { return call(b.helper_state, name, r); }},
    {"helper_dismiss_banner", true,
     [](Bodies b, ArgReader& r, const char* name) { return call(b.helper_dismiss_banner, name, r); }},
    {"helper_open_link", true,
     [](Bodies b, ArgReader& r, const char* name) {
         std::string which;
         r.text("which", which);
         return call(b.helper_open_link, name, r, which);
     }},
    {"notes_status", true, [](Bodies b, ArgReader& r, const char* name) { return call(b.notes_status, name, r); }},
    {"notes_stop", true, [](Bodies b, ArgReader& r, const char* name) { return call(b.notes_stop, name, r); }},
    {"notes_setup", true, [](Bodies b, ArgReader& r, const char* name) { return call(b.notes_setup, name, r); }},

    {"helper_preview", false,
     [](Bodies b, ArgReader& r, const char* name) {
         std::string code;
         r.text("code", code);
         return call(b.helper_preview, name, r, code);
     }},
    {"helper_enroll", false,
     [](Bodies b, ArgReader& r, const char* name) {
         std::string code, device_name, workspace;
         bool owner_approvals = false;
         r.text("code", code);
         r.text("deviceName", device_name);
         r.text("confirmedWorkspace", workspace);
         r.boolean("ownerApprovals", owner_approvals);
         return call(b.helper_enroll, name, r, code, device_name, workspace, owner_approvals);
     }},
    {"helper_pause", false,
     [](Bodies b, ArgReader& r, const char* name) {
         bool paused = false;
         r.boolean("paused", paused);
         return call(b.helper_pause, name, r, paused);
     }},
    {"helper_decide", false,
     [](Bodies b, ArgReader& r, const char* name) {
         // jobId, sessionId and mode may be absent or null; decision is required.
         std::optional<std::uint64_t> job_id, session_id;
         std::string decision;
         std::optional<std::string> mode;
         r.optional_u64("jobId", job_id);
         r.optional_u64("sessionId", session_id);
         r.text("decision", decision);
         r.optional_text("mode", mode);
         return call(b.helper_decide, name, r, job_id, session_id, decision, mode);
     }},
    {"helper_revoke", false, [](Bodies b, ArgReader& r, const char* name) { return call(b.helper_revoke, name, r); }},
    {"helper_activity", false,
     [](Bodies b, ArgReader& r, const char* name) { return call(b.helper_activity, name, r); }},
    {"helper_set_consents", false,
     [](Bodies b, ArgReader& r, const char* name) {
         bool fix = false, tasks = false, screen = false, auto_ = false, owner = false;
         r.boolean("fix", fix);
         r.boolean("tasks", tasks);
         r.boolean("screen", screen);
         r.boolean("auto", auto_);
         r.boolean("ownerApprovals", owner);
         return call(b.helper_set_consents, name, r, fix, tasks, screen, auto_, owner);
     }},
    {"helper_add_folder", false,
     [](Bodies b, ArgReader& r, const char* name) { return call(b.helper_add_folder, name, r); }},
    {"helper_remove_folder", false,
     [](Bodies b, ArgReader& r, const char* name) {
         std::string key;
         r.text("key", key);
         return call(b.helper_remove_folder, name, r, key);
     }},
    {"notes_start", false,
     [](Bodies b, ArgReader& r, const char* name) {
         // meetingId accepts only a whole number from zero up that fits in 64 bits.
         std::uint64_t meeting_id = 0;
         std::string token, title;
         r.u64("meetingId", meeting_id);
         r.text("token", token);
         r.text("title", title);
         return call(b.notes_start, name, r, meeting_id, token, title);
     }},
};

// Linear search over the sixteen names; an unknown name gives nullptr, and dispatch_command then
// returns false.
const Command* find_command(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Only std::exception and its subclasses are caught, and their message is not passed to the page.
Result<json> run_guarded(const Command& command, Bodies bodies, ArgReader& reader) {
    try {
        return command.run(bodies, reader, command.name);
    } catch (const std::exception&) {
        return fail(kCommandInternalError);
    }
}

}  // namespace

std::string command_not_found(const std::string& command) { return "Command " + command + " not found"; }

// Names the JSON type for argument errors; a string appears in its escaped JSON form, shortened by
// quoted().
std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string: return "string " + quoted(v.dump());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

ArgReader::ArgReader(std::string command, const json& args, bool bytes_payload)
    : command_(std::move(command)), args_(args), bytes_(bytes_payload) {}

// Returns the value for key or nullptr. After an earlier error it returns nullptr and keeps that
// error. A bytes payload fails every key, optional ones included. Args that are not an object,
// such as null from unparsable text, act as if every key were missing.
const json* ArgReader::find(const char* key, bool required) {
    if (!ok()) return nullptr;
    if (bytes_) {
        error_ = "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload";
        return nullptr;
    }
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return &*it;
    }
    if (required) error_ = "command " + command_ + " missing required key " + key;
    return nullptr;
}

// For key jobId holding -3 in helper_decide, this gives "invalid args `jobId` for command
// `helper_decide`: invalid value: integer `-3`, expected u64".
void ArgReader::type_error(const char* key, const json& found, const char* expected) {
    // A negative whole number is the right kind of value with the wrong sign.
    const bool negative = found.is_number_integer() && !found.is_number_unsigned();
    error_ = std::string("invalid args `") + key + "` for command `" + command_ +
             "`: " + (negative ? "invalid value: " : "invalid type: ") + describe_json_value(found) + ", expected " +
             expected;
}

bool ArgReader::text(const char* key, std::string& out) {
    const json* v = find(key, true);
    if (!v) return false;
    if (!v->is_string()) {
        type_error(key, *v, "a string");
        return false;
    }
    out = v->get<std::string>();
    return true;
}

bool ArgReader::boolean(const char* key, bool& out) {
    const json* v = find(key, true);
    if (!v) return false;
    if (!v->is_boolean()) {
        type_error(key, *v, "a boolean");
        return false;
    }
    out = v->get<bool>();
    return true;
}

// A value stored as signed is accepted when it is zero or above.
bool ArgReader::u64(const char* key, std::uint64_t& out) {
    const json* v = find(key, true);
    if (!v) return false;
    // nlohmann keeps non-negative integers that fit in 64 bits as unsigned; larger ones
    // become floating point and are refused here.
    if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
        return true;
    }
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v->get<std::int64_t>());
        return true;
    }
    type_error(key, *v, "u64");
    return false;
}

// Absent and null both leave out empty and succeed; only a present non-null value is checked, by
// the same rules as u64.
bool ArgReader::optional_u64(const char* key, std::optional<std::uint64_t>& out) {
    out.reset();
    const json* v = find(key, false);
    if (!ok()) return false;
    if (!v || v->is_null()) return true;
    std::uint64_t n = 0;
    if (v->is_number_unsigned()) {
        n = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    } else {
        type_error(key, *v, "u64");
        return false;
    }
    out = n;
    return true;
}

// Absent and null both leave out empty and succeed; any other non-string value is a type error.
bool ArgReader::optional_text(const char* key, std::optional<std::string>& out) {
    out.reset();
    const json* v = find(key, false);
    if (!ok()) return false;
    if (!v || v->is_null()) return true;
    if (!v->is_string()) {
        type_error(key, *v, "a string");
        return false;
    }
    out = v->get<std::string>();
    return true;
}

// Returns false only when the name is unknown; a synchronous command has replied by the time this
// returns.
bool dispatch_command(App& app, PageCall call) {
    const Command* command = find_command(call.command);
    if (!command) return false;
    if (command->sync) {
        ArgReader reader(call.command, call.args, call.bytes_payload);
        Result<json> result = run_guarded(*command, app.bodies, reader);
        if (call.reply) call.reply(std::move(result));
        return true;
    }
    // Without a runtime, a runtime command is answered as shutting down rather than run.
    auto runtime = app.services.runtime;
    if (!runtime) {
        if (call.reply) call.reply(fail(kCommandShuttingDown));
        return true;
    }
    // The call moves into shared ownership so that both the worker task and the main-thread
    // closure can reach it.
    auto shared = std::make_shared<PageCall>(std::move(call));
    // The task runs on the bodies as they are now: the wiring may change app.bodies meanwhile.
    runtime->spawn([runtime, shared, command, bodies = app.bodies] {
        ArgReader reader(shared->command, shared->args, shared->bytes_payload);
        // The result is kept in a shared_ptr for the posted closure, which moves it into the reply
        // on the main thread.
        auto result = std::make_shared<Result<json>>(run_guarded(*command, bodies, reader));
        runtime->post_to_main([shared, result] {
            // Taken out so the reply (and whatever window guard it holds) ends on the main thread.
            CommandReply reply = std::move(shared->reply);
            if (reply) reply(std::move(*result));
        });
    });
    return true;
}

}  // namespace kf::shell
