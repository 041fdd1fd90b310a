#pragma once
// Lines for whoever runs the program (its standard error), about faults no person is shown:
// an exception that reached the edge of a task or a job. Give it what the program knows of
// its own state, never a token, a secret, a sign-in code or a meeting token.
#include <string>
#include <string_view>

namespace kf {

// Writes "Kelpford: <text>" as one line; control characters in `text` become spaces so a
// line stays one line.
void log_line(std::string_view text);

// What the exception in flight says (its what()), for a log line; call only inside a catch.
// A JSON error gives only its kind and number: its text may quote what was being read.
std::string current_exception_text();

}  // namespace kf
