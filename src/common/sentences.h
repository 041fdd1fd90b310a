#pragma once
// Why the common layer could not read a document, make a request or use a file, in one place, so the same
// fault always reads the same way. The callers pass these on or put them after their own
// sentence.
#include <string>
#include <string_view>

namespace kf {

// A JSON document that was refused.
inline constexpr const char* kJsonNestedTooDeeply = "nested too deeply";
inline constexpr const char* kJsonByteOrderMark = "byte-order mark";
inline constexpr const char* kJsonDuplicateKey = "duplicate key";
inline constexpr const char* kJsonMalformed = "malformed JSON";

// Why an HTTP request had no answer, where the transfer library has no words of its own.
inline constexpr const char* kHttpCannotStart = "cannot start an HTTP request";
inline constexpr const char* kHttpNoLibrary = "cannot load libcurl, the library that makes HTTP requests";
inline constexpr const char* kHttpClosedAfterRequest =
    "the connection closed without an answer after the request was sent";
inline constexpr const char* kHttpReplyTooLarge = "the reply was too large";
inline constexpr const char* kHttpTransferStopped = "the transfer was stopped";

// What could not be done to a file: "<what> <path>: <the system's reason>".
inline constexpr std::string_view kCannotCreate = "cannot create";
inline constexpr std::string_view kCannotOpen = "cannot open";
inline constexpr std::string_view kCannotRead = "cannot read";
inline constexpr std::string_view kCannotWrite = "cannot write";
inline constexpr std::string_view kCannotClose = "cannot close";
inline constexpr std::string_view kCannotReplace = "cannot replace";
inline constexpr std::string_view kNotAFile = "not a file:";
inline std::string file_failure(std::string_view what, std::string_view path, std::string_view reason) {
    std::string s(what);
    s += ' ';
    s += path;
    s += ": ";
    s += reason;
    return s;
}

}  // namespace kf
