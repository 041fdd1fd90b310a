/*
 * Builds gzip-compressed pax tar packages for update tests: each name and content pair becomes one
 * entry, written as a header and then its data through a single libarchive writer, which is closed
 * and then freed.
 */
#pragma once
// Release packages made in tests.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kf::update {

// Writes a .tar.gz with the given entries (name -> content; content "->target" makes a link).
inline void make_package(const std::filesystem::path& path,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (auto& [name, content] : entries) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // Content starting with "->" becomes a symbolic link to the rest of the string, so
        // "->bin/kelpford" links to bin/kelpford.
        if (content.rfind("->", 0) == 0) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, content.c_str() + 2);
            archive_entry_set_perm(e, 0777);
            archive_write_header(a, e);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0755);
            // The size must be set before the header is written, because the header records it and
            // the data that follows must match it.
            archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
            archive_write_header(a, e);
            archive_write_data(a, content.data(), content.size());
        }
        archive_entry_free(e);
    }
    // Closing flushes the gzip stream and the tar trailer before the writer is freed.
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace kf::update
