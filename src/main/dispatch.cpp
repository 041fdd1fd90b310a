#include "main/dispatch.h"

#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "common/runtime.h"

namespace kf::shell {

namespace {

// Values quoted in an error are cut short; a page may send megabytes.
constexpr std::size_t kQuotedLimit = 64;

std::string quoted(const std::string& dumped) {
    if (dumped.size() <= kQuotedLimit) return dumped;
    // Cut before a whole character: half of one would make the error text invalid UTF-8.
    std::size_t cut = kQuotedLimit;
    while (cut > 0 && (static_cast<unsigned char>(dumped[cut]) & 0xC0) == 0x80) --cut;
    return dumped.substr(0, cut) + "…";
}

using Body = std::function<CommandResult(ArgReader&)>;

struct CommandSpec {
    bool sync;
    // Reads the arguments and runs the body. Copies the body out of `app` first, so a task
    // does not read the bodies while the wiring might change them.
    std::function<Body(const CommandBodies&)> bind;
};

template <class F>
bool missing(const F& f) {
    return !static_cast<bool>(f);
}

const std::map<std::string, CommandSpec>& command_table() {
    static const std::map<std::string, CommandSpec> table = [] {
        std::map<std::string, CommandSpec> t;
        auto no_args = [](auto member, const char* name) {
            return [member, name](const CommandBodies& b) -> Body {
                auto f = b.*member;
                return [f, name](ArgReader&) { return missing(f) ? not_available(name) : f(); };
            };
        };
        t["helper_state"] = {true, no_args(&CommandBodies::helper_state, "helper_state")};
        t["helper_dismiss_banner"] = {true, no_args(&CommandBodies::helper_dismiss_banner, "helper_dismiss_banner")};
        t["helper_open_link"] = {true, [](const CommandBodies& b) -> Body {
                                     auto f = b.helper_open_link;
                                     return [f](ArgReader& r) {
                                         std::string which;
                                         if (!r.text("which", which)) return CommandResult::failure(r.error());
                                         return missing(f) ? not_available("helper_open_link") : f(which);
                                     };
                                 }};
        t["notes_status"] = {true, no_args(&CommandBodies::notes_status, "notes_status")};
        t["notes_stop"] = {true, no_args(&CommandBodies::notes_stop, "notes_stop")};
        t["notes_setup"] = {true, no_args(&CommandBodies::notes_setup, "notes_setup")};

        t["helper_preview"] = {false, [](const CommandBodies& b) -> Body {
                                   auto f = b.helper_preview;
                                   return [f](ArgReader& r) {
                                       std::string code;
                                       if (!r.text("code", code)) return CommandResult::failure(r.error());
                                       return missing(f) ? not_available("helper_preview") : f(code);
                                   };
                               }};
        t["helper_enroll"] = {false, [](const CommandBodies& b) -> Body {
                                  auto f = b.helper_enroll;
                                  return [f](ArgReader& r) {
                                      std::string code, device_name, workspace;
                                      bool owner_approvals = false;
                                      r.text("code", code);
                                      r.text("deviceName", device_name);
                                      r.text("confirmedWorkspace", workspace);
                                      r.boolean("ownerApprovals", owner_approvals);
                                      if (!r.ok()) return CommandResult::failure(r.error());
                                      return missing(f) ? not_available("helper_enroll")
                                                        : f(code, device_name, workspace, owner_approvals);
                                  };
                              }};
        t["helper_pause"] = {false, [](const CommandBodies& b) -> Body {
                                 auto f = b.helper_pause;
                                 return [f](ArgReader& r) {
                                     bool paused = false;
                                     if (!r.boolean("paused", paused)) return CommandResult::failure(r.error());
                                     return missing(f) ? not_available("helper_pause") : f(paused);
                                 };
                             }};
        t["helper_decide"] = {false, [](const CommandBodies& b) -> Body {
                                  auto f = b.helper_decide;
                                  return [f](ArgReader& r) {
                                      std::optional<std::uint64_t> job_id, session_id;
                                      std::string decision;
                                      std::optional<std::string> mode;
                                      r.optional_u64("jobId", job_id);
                                      r.optional_u64("sessionId", session_id);
                                      r.text("decision", decision);
                                      r.optional_text("mode", mode);
                                      if (!r.ok()) return CommandResult::failure(r.error());
                                      return missing(f) ? not_available("helper_decide")
                                                        : f(job_id, session_id, decision, mode);
                                  };
                              }};
        t["helper_revoke"] = {false, no_args(&CommandBodies::helper_revoke, "helper_revoke")};
        t["helper_activity"] = {false, no_args(&CommandBodies::helper_activity, "helper_activity")};
        t["helper_set_consents"] = {false, [](const CommandBodies& b) -> Body {
                                        auto f = b.helper_set_consents;
                                        return [f](ArgReader& r) {
                                            bool fix = false, tasks = false, screen = false, auto_ = false,
                                                 owner = false;
                                            r.boolean("fix", fix);
                                            r.boolean("tasks", tasks);
                                            r.boolean("screen", screen);
                                            r.boolean("auto", auto_);
                                            r.boolean("ownerApprovals", owner);
                                            if (!r.ok()) return CommandResult::failure(r.error());
                                            return missing(f) ? not_available("helper_set_consents")
                                                              : f(fix, tasks, screen, auto_, owner);
                                        };
                                    }};
        t["helper_add_folder"] = {false, no_args(&CommandBodies::helper_add_folder, "helper_add_folder")};
        t["helper_remove_folder"] = {false, [](const CommandBodies& b) -> Body {
                                         auto f = b.helper_remove_folder;
                                         return [f](ArgReader& r) {
                                             std::string key;
                                             if (!r.text("key", key)) return CommandResult::failure(r.error());
                                             return missing(f) ? not_available("helper_remove_folder") : f(key);
                                         };
                                     }};
        t["notes_start"] = {false, [](const CommandBodies& b) -> Body {
                                auto f = b.notes_start;
                                return [f](ArgReader& r) {
                                    std::uint64_t meeting_id = 0;
                                    std::string token, title;
                                    r.u64("meetingId", meeting_id);
                                    r.text("token", token);
                                    r.text("title", title);
                                    if (!r.ok()) return CommandResult::failure(r.error());
                                    return missing(f) ? not_available("notes_start") : f(meeting_id, token, title);
                                };
                            }};
        return t;
    }();
    return table;
}

CommandResult run_guarded(const Body& body, ArgReader& reader) {
    try {
        return body(reader);
    } catch (const std::exception&) {
        return CommandResult::failure("The command could not be completed because of an internal error.");
    }
}

}  // namespace

std::string command_not_found(const std::string& command) { return "Command " + command + " not found"; }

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

const json* ArgReader::find(const char* key, bool required) {
    if (!ok()) return nullptr;
    if (bytes_) {
        error_ = "command " + command_ + " expected a value for key " + key +
                 " but the IPC call used a bytes payload";
        return nullptr;
    }
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return &*it;
    }
    if (required) error_ = "command " + command_ + " missing required key " + key;
    return nullptr;
}

void ArgReader::type_error(const char* key, const json& found, const char* expected) {
    // A negative whole number is the right kind of value with the wrong sign.
    const bool negative = found.is_number_integer() && !found.is_number_unsigned();
    error_ = std::string("invalid args `") + key + "` for command `" + command_ + "`: " +
             (negative ? "invalid value: " : "invalid type: ") + describe_json_value(found) + ", expected " + expected;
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

bool dispatch_command(App& app, PageCall call) {
    const auto& table = command_table();
    auto it = table.find(call.command);
    if (it == table.end()) return false;
    Body body = it->second.bind(app.bodies);
    if (it->second.sync) {
        ArgReader reader(call.command, call.args, call.bytes_payload);
        CommandResult result = run_guarded(body, reader);
        if (call.reply) call.reply(std::move(result));
        return true;
    }
    auto runtime = app.services.runtime;
    if (!runtime) {
        if (call.reply)
            call.reply(CommandResult::failure("The command could not be started because the program is shutting down."));
        return true;
    }
    auto shared = std::make_shared<PageCall>(std::move(call));
    runtime->spawn([runtime, shared, body = std::move(body)] {
        ArgReader reader(shared->command, shared->args, shared->bytes_payload);
        auto result = std::make_shared<CommandResult>(run_guarded(body, reader));
        runtime->post_to_main([shared, result] {
            // Taken out so the reply (and whatever window guard it holds) ends on the main thread.
            CommandReply reply = std::move(shared->reply);
            if (reply) reply(std::move(*result));
        });
    });
    return true;
}

}  // namespace kf::shell
