#pragma once
// The few file-system operations the file tasks need. Every operation that creates an
// entry fails rather than replace one that exists, also when another program races us.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/files/checked.h"
#include "actions/files/entry.h"
#include "actions/files/path_rules.h"

namespace kf::actions::files {

struct DirEntry {
    std::string name;                 // raw bytes as the file system gives them
    std::optional<EntryAttrs> attrs;  // nothing when the attributes cannot be read
};

// One folder's listing. A nothing element is an entry the listing failed to deliver.
struct Listing {
    std::vector<std::optional<DirEntry>> entries;
};

class ReadHandle {
public:
    virtual ~ReadHandle() = default;
    // Bytes read (0 at the end), or -1 on a read error.
    virtual long long read(char* buf, std::size_t len) = 0;
};

class WriteHandle {
public:
    virtual ~WriteHandle() = default;
    virtual Fault write(const char* data, std::size_t len) = 0;
    virtual Fault finish() = 0;  // flush to disk and close
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual PathStyle style() const = 0;

    // Canonical absolute form: every link, "." and ".." resolved, every component existing.
    virtual Checked<std::string> canonical(const std::string& path) = 0;
    virtual Checked<EntryAttrs> lstat(const std::string& path) = 0;  // links not followed
    virtual Checked<EntryAttrs> stat(const std::string& path) = 0;   // links followed
    // At most `max_delivered` delivered entries, "." and ".." left out.
    virtual Checked<Listing> list(const std::string& dir, std::size_t max_delivered) = 0;
    virtual Fault make_folder(const std::string& path) = 0;  // one level, fails when taken
    virtual Fault rename_no_replace(const std::string& from, const std::string& to) = 0;
    // Copies a regular file (a link is never followed); removes its own partial file on failure.
    virtual Fault copy_file_no_replace(const std::string& from, const std::string& to) = 0;
    // Opens a regular file for reading without following a final link; others may write meanwhile.
    virtual Checked<std::unique_ptr<ReadHandle>> open_read(const std::string& path) = 0;
    // Creates a new file that did not exist before (never opens an existing one).
    virtual Checked<std::unique_ptr<WriteHandle>> create_new_file(const std::string& path) = 0;
    virtual Fault remove_file(const std::string& path) = 0;
    virtual Fault remove_empty_folder(const std::string& path) = 0;
};

// The real file system of this computer.
std::shared_ptr<FileSystem> system_file_system();

}  // namespace kf::actions::files
