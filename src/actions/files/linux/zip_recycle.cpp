// Zip and recycle on this platform: the archive is written by libarchive into a file the
// task created itself, and items go to the freedesktop home Trash, which the desktop
// offers to restore from. Every entry is reached through the handle of its folder.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>
#include <string_view>
#include <system_error>

#include "actions/files/tasks.h"
#include "common/utf8.h"

namespace kf::actions::files {

namespace {

// The last `n` characters of a system's error text, which may be long.
std::string cut_tail(const std::string& text, std::size_t n) {
    auto cps = decode_utf8(text);
    if (cps.size() <= n) return text;
    return encode_utf8(cps.substr(cps.size() - n));
}

constexpr std::size_t kErrorTextShown = 200;

// Writes the zip through libarchive into a file we created ourselves.
class ZipWriter {
public:
    ZipWriter(FileSystem& fs, WriteHandle& out, std::chrono::steady_clock::time_point deadline,
              std::vector<std::string>& left_out)
        : fs_(fs), out_(out), deadline_(deadline), archive_id_(out.id()), left_out_(left_out) {}

    Result<void> run(const std::vector<Place>& items) {
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        archive_write_set_options(a, "zip:hdrcharset=UTF-8");
        archive_write_set_bytes_in_last_block(a, 1);
        if (archive_write_open2(a, this, nullptr, &ZipWriter::write_cb, nullptr, nullptr) != ARCHIVE_OK) {
            Result<void> opened = fail(archive_error_string(a) ? archive_error_string(a) : "zip error");
            archive_write_free(a);
            return opened;
        }
        a_ = a;
        Result<void> written;
        for (const auto& item : items) {
            written = add_tree(item.dir, item.name, to_valid_utf8(item.name));
            if (!written) break;
        }
        if (written && archive_write_close(a) != ARCHIVE_OK) written = fail(failure_text());
        archive_write_free(a);
        a_ = nullptr;
        if (written && !write_result_) written = write_result_;
        return written;
    }

private:
    static la_ssize_t write_cb(archive*, void* self, const void* buf, size_t len) {
        auto* z = static_cast<ZipWriter*>(self);
        if (auto w = z->out_.write(static_cast<const char*>(buf), len); !w) {
            z->write_result_ = w;
            return -1;
        }
        return static_cast<la_ssize_t>(len);
    }

    std::string failure_text() {
        if (!write_result_) return write_result_.error();
        const char* s = archive_error_string(a_);
        return s ? s : kArchiveNotWritten;
    }

    bool late() const { return std::chrono::steady_clock::now() >= deadline_; }

    // One entry waiting to be added: the folder holding it is an open handle.
    struct Work {
        DirRef dir;
        std::string entry, name;
        int depth;
    };

    // Every entry is read through the handle of the folder holding it, never by a path.
    Result<void> add_tree(const DirRef& start_dir, const std::string& start, const std::string& start_name) {
        std::vector<Work> stack{{start_dir, start, start_name, 0}};
        while (!stack.empty()) {
            if (late()) return fail(FailKind::TookTooLong, kTookTooLong);
            Work w = std::move(stack.back());
            stack.pop_back();
            auto attrs = fs_.stat_at(*w.dir, w.entry);
            if (!attrs) return attrs.failure();
            // The archive being made may lie inside a zipped folder.
            if (id_of(*attrs) == archive_id_) continue;
            if (is_reparse_point(*attrs) || attrs->special) {
                // Inside a folder such entries are left out; an item the job named that is
                // one (or was swapped for one) cannot be zipped, and the archive would lie.
                if (w.depth > 0) continue;
                return fail(not_file_or_folder(w.name, "zipped"));
            }
            // Every extractor must find one plain place for each entry: a name that Windows
            // reads as a path (a backslash, a drive colon) could land outside the folder it
            // is unpacked into, and two entries of one name (two raw names that decode
            // alike) would overwrite each other.
            const bool unfit = w.entry.find_first_of("\\:") != std::string::npos;
            if (unfit || !stored_.insert(w.name).second) {
                if (w.depth == 0) return fail(unfit ? unfit_zip_name(w.name) : zip_name_twice(w.name));
                left_out_.push_back(w.name);
                continue;
            }
            auto added = attrs->directory ? add_folder(w, *attrs, stack) : add_file(*w.dir, w.entry, w.name, *attrs);
            if (!added) return added;
        }
        return {};
    }

    // Adds the folder's own entry and queues what it holds, in the listing's order.
    Result<void> add_folder(const Work& w, const EntryAttrs& attrs, std::vector<Work>& stack) {
        if (w.depth > kZipMaxNesting + 1) return fail(kZipTooDeep);
        if (auto h = add_header(w.name + "/", AE_IFDIR, 0, attrs.modified); !h) return h;
        auto folder = fs_.open_dir(*w.dir, {w.entry});
        if (!folder) return folder.failure();
        auto listing = fs_.list(**folder, SIZE_MAX);
        if (!listing) return listing.failure();
        auto& entries = listing->entries;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (!*it || is_sensitive_name((*it)->name)) continue;
            stack.push_back({*folder, (*it)->name, w.name + "/" + to_valid_utf8((*it)->name), w.depth + 1});
        }
        return {};
    }

    Result<void> add_header(const std::string& name, unsigned type, std::uint64_t size, std::int64_t mtime) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_entry_set_mtime(e, static_cast<time_t>(mtime), 0);
        int r = archive_write_header(a_, e);
        archive_entry_free(e);
        if (r < ARCHIVE_WARN) return fail(failure_text());
        return {};
    }

    Result<void> add_file(const DirHandle& dir, const std::string& entry, const std::string& name,
                          const EntryAttrs& attrs) {
        auto in = fs_.open_read_at(dir, entry);
        if (!in) return in.failure();
        // Another file put in its place since it was looked at would be stored under its name.
        if ((*in)->id() != id_of(attrs)) return fail(changed_while_zipped(name));
        if (auto h = add_header(name, AE_IFREG, attrs.size, attrs.modified); !h) return h;
        std::vector<char> buf(kDigestReadSize);
        std::uint64_t left = attrs.size;
        while (left > 0) {
            if (late()) return fail(FailKind::TookTooLong, kTookTooLong);
            auto n = (*in)->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
            if (n < 0) return fail(std::system_category().message(EIO));
            if (n == 0) return fail(changed_while_zipped(name));
            if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) return fail(failure_text());
            left -= static_cast<std::uint64_t>(n);
        }
        return {};
    }

    FileSystem& fs_;
    WriteHandle& out_;
    std::chrono::steady_clock::time_point deadline_;
    EntryId archive_id_;
    std::vector<std::string>& left_out_;
    std::set<std::string> stored_;  // the entries' names, a folder's without its closing slash
    archive* a_ = nullptr;
    Result<void> write_result_;
};

// Percent-encodes a path for the Trash's info file.
std::string uri_path(const std::string& path) {
    static constexpr const char* kHexDigits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        }
    }
    return out;
}

std::string local_time_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// How many names the Trash tries for one item ("a", "a.2", ... ) before it gives up.
constexpr int kTrashNameTries = 1000;

// The longest name one folder entry may have (NAME_MAX of the usual Linux file systems).
constexpr std::size_t kNameMaxBytes = 255;
constexpr std::string_view kTrashInfoExtension = ".trashinfo";

// The item's name in the Trash on the `n`th try: its own name, then with ".n" after it. The
// info file adds ".trashinfo" to it, so a long name is cut (at a character's start, when it
// is UTF-8) until both fit: the Trash keeps the original path in the info file, and the
// name in the Trash need only be unique.
std::string trash_name(const std::string& base, int n) {
    const std::string suffix = n == 1 ? std::string() : "." + std::to_string(n);
    const std::size_t room = kNameMaxBytes - kTrashInfoExtension.size() - suffix.size();
    std::size_t keep = std::min(base.size(), room);
    if (keep < base.size() && valid_utf8(base))
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    return base.substr(0, keep) + suffix;
}

// The Trash's two folders, each made when missing and never a link.
struct TrashFolders {
    DirRef files;
    DirRef info;
};

// One of the Trash's folders. Only an entry that is there and is no folder (a file, a link)
// is "not a folder"; any other failure is the system's own reason (no space, no inodes left).
Result<DirRef> trash_folder(FileSystem& fs, const DirHandle& trash, const std::string& name) {
    auto opened = open_or_make_folder(fs, trash, name);
    if (opened) return opened;
    auto attrs = fs.stat_at(trash, name);
    if (attrs && !is_folder(*attrs)) return fail(trash_folder_not_a_folder(name));
    return opened.failure();
}

Result<TrashFolders> open_trash(FileSystem& fs, const std::string& trash_path) {
    if (trash_path.empty()) return fail(kNoTrash);
    auto trash = fs.open_own_folder(trash_path);
    if (!trash) return trash.failure();
    auto files = trash_folder(fs, **trash, "files");
    if (!files) return files.failure();
    auto infos = trash_folder(fs, **trash, "info");
    if (!infos) return infos.failure();
    return TrashFolders{*files, *infos};
}

// The outcome of one try to put an item into the Trash under one name.
enum class TrashTry { Moved, NameTaken };

// Writes the info file `name`.trashinfo, then moves the item to `name`; the info file goes
// again unless the item went too.
Result<TrashTry> trash_as(FileSystem& fs, const TrashFolders& trash, const Place& item, const std::string& name,
                          const std::string& info_text) {
    const std::string info_name = name + std::string(kTrashInfoExtension);
    auto info = fs.create_file_at(*trash.info, info_name);
    if (!info) {
        if (fs.stat_at(*trash.info, info_name)) return TrashTry::NameTaken;
        return info.failure();
    }
    const EntryId info_id = (*info)->id();
    auto forget_info = [&] { (void)fs.remove_file_at(*trash.info, info_name, info_id); };
    Result<void> step = (*info)->write(info_text.data(), info_text.size());
    if (step) step = (*info)->finish();
    if (step && fs.stat_at(*trash.files, name)) {
        forget_info();
        return TrashTry::NameTaken;
    }
    if (step) {
        step = fs.rename_at(*item.dir, item.name, *trash.files, name);
        if (!step && fs.stat_at(*trash.files, name) && fs.stat_at(*item.dir, item.name)) {
            forget_info();
            return TrashTry::NameTaken;  // someone took the name meanwhile
        }
    }
    if (!step) {
        forget_info();
        return step.failure();
    }
    return TrashTry::Moved;
}

// Moves one item into the home Trash, from the folder holding it straight into the Trash's
// folder. Never deletes: an item that cannot be moved there stays where it is.
Result<void> trash_one(FileSystem& fs, const std::string& trash_path, const Place& item, const std::string& original) {
    auto trash = open_trash(fs, trash_path);
    if (!trash) return trash.failure();
    auto item_attrs = fs.stat_at(*item.dir, item.name);
    if (!item_attrs) return item_attrs.failure();
    auto files_attrs = fs.stat_at(*trash->files, "");
    if (!files_attrs) return files_attrs.failure();
    const auto& base = item.name;
    if (item_attrs->device != files_attrs->device) return fail(left_on_another_drive(to_valid_utf8(base)));
    const auto info_text = "[Trash Info]\nPath=" + uri_path(original) + "\nDeletionDate=" + local_time_now() + "\n";
    for (int n = 1; n <= kTrashNameTries; ++n) {
        auto tried = trash_as(fs, *trash, item, trash_name(base, n), info_text);
        if (!tried) return tried.failure();
        if (*tried == TrashTry::Moved) return {};
    }
    return fail(too_many_in_trash(to_valid_utf8(base)));
}

}  // namespace

Result<void> write_zip(const SharedRoot& shared, const FileTaskEnv& env, const std::vector<Place>& items,
                       const Place& dest, std::vector<std::string>& left_out) {
    FileSystem& fs = *shared.fs;
    auto out = fs.create_file_at(*dest.dir, dest.name);
    if (!out) return fail(kCouldNotZip + out.error());
    const EntryId made = (*out)->id();
    ZipWriter writer(fs, **out, std::chrono::steady_clock::now() + env.zip_time_limit, left_out);
    Result<void> written = writer.run(items);
    if (written) written = (*out)->finish();
    if (written) return {};
    // We made this file under a name we had just proved free: remove it (only if it is
    // still ours), so a retry can use the name.
    out->reset();
    (void)fs.remove_file_at(*dest.dir, dest.name, made);
    if (written.kind() == FailKind::TookTooLong) return written;
    return fail(kCouldNotZip + cut_tail(written.error(), kErrorTextShown));
}

Result<void> send_to_recycle_bin(const SharedRoot& shared, const FileTaskEnv& env, const std::vector<Place>& items) {
    for (const auto& item : items) {
        auto sent = trash_one(*shared.fs, env.trash_dir, item, rel_absolute(shared, item.rel));
        if (!sent) return fail(kCouldNotRecycle + cut_tail(sent.error(), kErrorTextShown));
    }
    return {};
}

}  // namespace kf::actions::files
