/*
 * Writes prefixed one-line messages to standard error and turns the exception in flight into a
 * short text for them. log_line assembles the whole line first and writes it in a single call,
 * then flushes.
 */
#include "common/log.h"

#include <cstdio>
#include <exception>

#include "common/json.h"

namespace kf {

void log_line(std::string_view text) {
    std::string line = "Kelpford: ";
    line.reserve(line.size() + text.size() + 1);
    // Bytes below 0x20 and DEL become spaces, so a line feed in `text` cannot start a new line;
    // bytes from 0x80 up pass unchanged.
    for (char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
    line += '\n';
    // One write, so lines of two threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string current_exception_text() {
    try {
        // Rethrows the exception in flight so the catch clauses can sort it by type; with none in
        // flight this calls std::terminate.
        throw;
    } catch (const json::exception& e) {
        // Only the numeric id, so none of the text being read reaches the log.
        return "JSON error " + std::to_string(e.id);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of no standard type";
    }
}

}  // namespace kf
