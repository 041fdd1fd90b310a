#pragma once
// What an entry of a folder listing is, judged from its own attributes (links are never
// followed for this), and how sizes are written in messages.
#include <cstdint>
#include <string>

namespace kf::actions::files {

// What an entry is, whatever it is renamed to: device and inode (volume serial and file id
// on Windows). Zero when unknown.
struct EntryId {
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    bool operator==(const EntryId&) const = default;
};

// Attributes of one directory entry as the listing reports them, without following links.
struct EntryAttrs {
    bool directory = false;       // carries the directory attribute
    bool reparse = false;         // a reparse point: any kind of link, junction or cloud placeholder
    bool name_surrogate = false;  // the reparse point stands for another name (symbolic link, junction)
    bool special = false;         // a device, FIFO or socket: never read as a file
    std::uint64_t size = 0;       // length in bytes as the listing reports it
    std::int64_t modified = 0;    // last write, whole seconds since 1970 UTC; 0 before 1970
    std::uint64_t device = 0;     // file-system id (0 when unknown)
    std::uint64_t file_id = 0;    // the file's number on its file system (0 when unknown); hard links share it
};

inline EntryId id_of(const EntryAttrs& a) { return EntryId{a.device, a.file_id}; }

inline bool is_reparse_point(const EntryAttrs& a) { return a.reparse; }
inline bool is_symbolic_link(const EntryAttrs& a) { return a.reparse && a.name_surrogate; }
inline bool is_folder(const EntryAttrs& a) { return a.directory && !is_symbolic_link(a); }
// Only plain files: opening a FIFO would block and a device has no length worth counting.
inline bool is_regular_file(const EntryAttrs& a) { return !is_folder(a) && !is_symbolic_link(a) && !a.special; }

// "1023 bytes", "1.0 KB", "1024.0 KB", "1.0 MB" ... "1048576.0 TB".
std::string format_size(std::uint64_t bytes);

}  // namespace kf::actions::files
