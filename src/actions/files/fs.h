#pragma once
// The file-system layer the file tasks stand on. A task opens the shared folder once (a
// handle that is then checked to be the shared folder), and from there on reaches every
// entry *through handles*: a folder is opened beneath the handle of a folder already proven
// to lie inside the share, never by a full path, and a change acts on a name directly inside
// an open folder. A link, junction or other reparse point is never followed by any call
// here, so whatever another program swaps in between two calls, no call can lead outside
// the shared folder: at worst it fails. Creating calls never replace an existing entry.
//
// What every implementation guarantees (this platform: openat2 beneath the root descriptor
// with links refused, or a component walk with O_NOFOLLOW where openat2 is missing, then the
// *at calls; Windows: handles opened relative to their parent handle, reparse points never
// followed):
// - A `name` is one plain entry name: not empty, not "." or "..", without separators.
//   Anything else is refused, never interpreted.
// - A DirHandle stays bound to the folder it opened, wherever that folder is renamed or
//   moved meanwhile; calls given it act inside that very folder.
// - No call follows a link or reparse point, neither in the middle nor at the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/files/entry.h"
#include "actions/files/path_rules.h"
#include "actions/files/sentences.h"
#include "common/result.h"

namespace kf::actions::files {

struct DirEntry {
    std::string name;                 // raw bytes as the file system gives them
    std::optional<EntryAttrs> attrs;  // nothing when the attributes cannot be read
};

// One folder's listing. A nothing element is an entry the listing failed to deliver.
struct Listing {
    std::vector<std::optional<DirEntry>> entries;
};

// An open folder. Handles are cheap to share; the folder stays open while one is held.
class DirHandle {
public:
    virtual ~DirHandle() = default;
    // Identity of the folder (device and inode; volume serial and file id on Windows).
    virtual EntryId id() const = 0;
    // Where the folder lies now, as the system reports it for the open handle. Used to
    // prove that a freshly opened root is the shared folder; never used to act.
    virtual std::optional<std::string> where() const = 0;
};
using DirRef = std::shared_ptr<const DirHandle>;

class ReadHandle {
public:
    virtual ~ReadHandle() = default;
    // Bytes read (0 at the end), or -1 on a read error.
    virtual long long read(char* buf, std::size_t len) = 0;
    // Identity of the file that was opened (to tell whether it is the one listed before).
    virtual EntryId id() const = 0;
};

class WriteHandle {
public:
    virtual ~WriteHandle() = default;
    virtual Result<void> write(const char* data, std::size_t len) = 0;
    virtual Result<void> finish() = 0;  // flush to disk and close
    // Identity of the new file, recorded when it was created.
    virtual EntryId id() const = 0;
};

struct CopiedFile {
    EntryId id;               // the new file, recorded when it was created
    std::uint64_t bytes = 0;  // bytes written to it
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual PathStyle style() const = 0;

    // Canonical absolute form of a path: every link, "." and ".." resolved, every component
    // existing. Text only: it decides whether a path named by a job lies inside the share;
    // nothing is ever opened or changed through its answer.
    virtual Result<std::string> canonical(const std::string& path) = 0;

    // Opens the shared folder for one task. `canonical_root` is the answer of `canonical`;
    // the folder is opened without following a link at its end, and the handle is refused
    // unless the folder it holds lies exactly at `canonical_root` (another program may have
    // swapped a link into the path meanwhile).
    virtual Result<DirRef> open_root(const std::string& canonical_root) = 0;

    // Opens a folder of this program's own user outside any share (the Trash), making the
    // missing folders of the path; links in that path are followed (the user's own choice).
    virtual Result<DirRef> open_own_folder(const std::string& path) = 0;

    // Opens the folder that `below` names beneath `base`, each name looked up inside the
    // folder before it. Fails when any of them is a link, reparse point, not a folder, or
    // missing; an empty `below` opens `base` itself again.
    virtual Result<DirRef> open_dir(const DirHandle& base, const std::vector<std::string>& below) = 0;

    // Attributes of `name` inside `dir`, the entry itself (a link is not followed); the
    // empty name gives the attributes of `dir`.
    virtual Result<EntryAttrs> stat_at(const DirHandle& dir, const std::string& name) = 0;

    // At most `max_delivered` delivered entries of `dir`, "." and ".." left out.
    virtual Result<Listing> list(const DirHandle& dir, std::size_t max_delivered) = 0;

    // Makes the folder `name` inside `dir`; fails when the name is taken. Answers the new
    // folder's identity.
    virtual Result<EntryId> make_folder_at(const DirHandle& dir, const std::string& name) = 0;

    // Moves `from_name` inside `from_dir` to `to_name` inside `to_dir`; fails rather than
    // replace an entry (also one that appears meanwhile). The entry itself moves: a link is
    // moved as a link.
    virtual Result<void> rename_at(const DirHandle& from_dir, const std::string& from_name, const DirHandle& to_dir,
                                   const std::string& to_name) = 0;

    // Copies the regular file `from_name` (a link is never followed) to the new file
    // `to_name`, which must not exist. Bytes are counted as they are written: once the copy
    // would write more than `max_bytes` (the file may grow meanwhile) it stops with
    // `kCopyOverLimit`. On any failure the partial new file is removed again.
    virtual Result<CopiedFile> copy_file_at(const DirHandle& from_dir, const std::string& from_name,
                                            const DirHandle& to_dir, const std::string& to_name,
                                            std::uint64_t max_bytes) = 0;

    // Opens the regular file `name` for reading (a link is never followed, a device or FIFO
    // is refused without blocking); others may write to it meanwhile.
    virtual Result<std::unique_ptr<ReadHandle>> open_read_at(const DirHandle& dir, const std::string& name) = 0;

    // Creates the new file `name` inside `dir`; never opens an existing entry.
    virtual Result<std::unique_ptr<WriteHandle>> create_file_at(const DirHandle& dir, const std::string& name) = 0;

    // Remove `name` inside `dir` only when it is still the entry with identity `expected`
    // (one this task made); otherwise nothing is removed and the call fails.
    virtual Result<void> remove_file_at(const DirHandle& dir, const std::string& name, const EntryId& expected) = 0;
    virtual Result<void> remove_empty_folder_at(const DirHandle& dir, const std::string& name,
                                                const EntryId& expected) = 0;
};

// The real file system of this computer.
std::shared_ptr<FileSystem> system_file_system();

}  // namespace kf::actions::files
