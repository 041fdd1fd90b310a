#pragma once
// The sixteen page commands: matching by name, reading their arguments, and running their
// bodies on the main thread (synchronous ones) or as runtime tasks (asynchronous ones).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/json.h"
#include "main/app.h"

namespace kf::shell {

// Answers a call; always invoked on the main thread, exactly once.
using CommandReply = std::function<void(Result<json>)>;

struct PageCall {
    std::string command;
    json args;                   // what the page sent; normally an object
    bool bytes_payload = false;  // the page sent binary data instead of a JSON object
    CommandReply reply;
};

// Runs a call that has passed the permission check. Returns false (and does nothing) when
// the name is not one of the sixteen commands.
bool dispatch_command(App& app, PageCall call);

// The text a page receives for a name that is not a command.
std::string command_not_found(const std::string& command);

// Reads a command's arguments in order; the first failure is kept and later reads do nothing.
class ArgReader {
public:
    ArgReader(std::string command, const json& args, bool bytes_payload);

    bool text(const char* key, std::string& out);
    bool boolean(const char* key, bool& out);
    bool u64(const char* key, std::uint64_t& out);
    bool optional_u64(const char* key, std::optional<std::uint64_t>& out);
    bool optional_text(const char* key, std::optional<std::string>& out);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    const json* find(const char* key, bool required);
    void type_error(const char* key, const json& found, const char* expected);

    std::string command_;
    const json& args_;
    bool bytes_;
    std::string error_;
};

// How the reader names a JSON value it did not expect ("string \"12\"", "integer `-1`", ...).
std::string describe_json_value(const json& value);

}  // namespace kf::shell
