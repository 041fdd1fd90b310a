#pragma once
// This program as the system sees it: its own path and process, its environment, the end
// that is asked of it, and the start-up work that needs a large stack.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kf::platform {

// The path of the running program's executable; `argv0` (or "kelpford") when the system
// cannot tell.
std::string own_program_path(const char* argv0);

long long current_process_id();

// Sets the variable in this program's environment (and so its children's); nothing removes it.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// True when `path` names a file this user may run.
bool is_runnable_file(const std::string& path);

// Runs `program` in place of this one with `argv` (argv[0] included, the list ending in a null
// pointer). Linux: the process itself becomes it. Windows: it is started and this process ends
// with its exit code. Returns only when it could not be started.
void replace_program(const std::string& program, char** argv);

// Runs `fn` on a new thread whose stack holds `stack_bytes` and waits for it to end; false
// when no such thread could be made.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// From now on, each time the system or a person asks the program to end (Linux: SIGTERM,
// SIGHUP, SIGINT, SIGQUIT; Windows: the console's Ctrl+C, Ctrl+Break and close, a log-off
// and a shut-down), `handler` runs on a thread of its own. Call once.
void on_end_request(std::function<void()> handler);

}  // namespace kf::platform
