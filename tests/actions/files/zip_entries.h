// Reads back a zip archive a file task wrote: every entry's name and bytes, in archive order
// (a name that appears twice appears twice here too).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kf::file_test {

inline std::vector<std::pair<std::string, std::string>> zip_entries(const std::filesystem::path& p) {
    std::vector<std::pair<std::string, std::string>> out;
    // The reader hands names over in the locale's character set: read them in UTF-8.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    struct Restore {
        std::string locale;
        ~Restore() { std::setlocale(LC_CTYPE, locale.c_str()); }
    } restore{saved};
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, p.c_str(), 10240) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string data;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        const char* name = archive_entry_pathname(e);
        out.emplace_back(name ? name : "", std::move(data));
    }
    archive_read_free(a);
    return out;
}

}  // namespace kf::file_test
