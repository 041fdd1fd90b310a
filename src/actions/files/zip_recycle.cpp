// Zip and recycle: a new archive in the shared folder, and items sent to the Recycle Bin
// (on this platform the freedesktop Trash, which the desktop offers to restore from).
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "actions/files/tasks.h"

#ifdef _WIN32
#include "actions/runner.h"
#endif

namespace kf::actions::files {

const char* const kZipScript =
    "Compress-Archive -LiteralPath ($env:KP_PATHS -split \"`n\") -DestinationPath $env:KP_DEST";
const char* const kRecycleScript =
    "Add-Type -AssemblyName Microsoft.VisualBasic; foreach($p in ($env:KP_PATHS -split \"`n\")){ "
    "if(Test-Path -LiteralPath $p -PathType Container){ "
    "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteDirectory($p,'OnlyErrorDialogs','SendToRecycleBin') } else { "
    "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($p,'OnlyErrorDialogs','SendToRecycleBin') } }";

namespace {

const char* const kTooLong = "It took too long and was stopped.";

std::vector<std::string> text_paths(const json& args) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Proves each item and opens the folder holding it; the first refusal ends the task.
// `root_sentence` refuses the shared folder itself.
Checked<std::vector<Place>> resolve_items(const SharedRoot& shared, const std::vector<std::string>& paths,
                                          const std::string& root_sentence, bool check_risk) {
    std::vector<Place> items;
    for (const auto& p : paths) {
        auto parts = split_relative_path(p);
        if (!parts) return refuse(parts.error());
        if (parts->empty()) return refuse(root_sentence);
        auto rel = resolve_below(shared, p);
        if (!rel) return refuse(rel.error());
        // A link inside the folder may lead back to the shared folder itself.
        if (rel->empty()) return refuse(root_sentence);
        auto item = open_parent(shared, *rel);
        if (!item) return refuse(item.error());
        if (check_risk) {
            auto a = shared.fs->stat_at(*item->dir, item->name);
            if (a && is_folder(*a)) {
                auto folder = shared.fs->open_dir(*item->dir, {item->name});
                if (!folder || folder_holds_hidden_risk(*shared.fs, *folder, 0))
                    return refuse("\"" + p + "\" holds keys, passwords, app data or shortcuts to other folders, so it is not zipped.");
            }
        }
        items.push_back(std::move(*item));
    }
    return items;
}

std::string cut_tail(const std::string& text, std::size_t n) {
    auto cps = to_code_points(text);
    if (cps.size() <= n) return text;
    return from_code_points(cps.substr(cps.size() - n));
}

#ifndef _WIN32

// Writes the zip through libarchive into a file we created ourselves.
class ZipWriter {
public:
    ZipWriter(FileSystem& fs, WriteHandle& out, std::chrono::steady_clock::time_point deadline)
        : fs_(fs), out_(out), deadline_(deadline), archive_id_(out.id()) {}

    Fault run(const std::vector<Place>& items) {
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        archive_write_set_options(a, "zip:hdrcharset=UTF-8");
        archive_write_set_bytes_in_last_block(a, 1);
        if (archive_write_open2(a, this, nullptr, &ZipWriter::write_cb, nullptr, nullptr) != ARCHIVE_OK) {
            Fault err = std::string(archive_error_string(a) ? archive_error_string(a) : "zip error");
            archive_write_free(a);
            return err;
        }
        a_ = a;
        Fault err;
        for (const auto& item : items) {
            err = add_tree(item.dir, item.name, lossy_utf8(item.name));
            if (err) break;
        }
        if (!err && archive_write_close(a) != ARCHIVE_OK) err = failure_text();
        archive_write_free(a);
        a_ = nullptr;
        if (!err && write_error_) err = write_error_;
        return err;
    }

private:
    static la_ssize_t write_cb(archive*, void* self, const void* buf, size_t len) {
        auto* z = static_cast<ZipWriter*>(self);
        if (auto e = z->out_.write(static_cast<const char*>(buf), len)) {
            z->write_error_ = e;
            return -1;
        }
        return static_cast<la_ssize_t>(len);
    }

    std::string failure_text() {
        if (write_error_) return *write_error_;
        const char* s = archive_error_string(a_);
        return s ? s : "The archive could not be written.";
    }

    bool late() const { return std::chrono::steady_clock::now() >= deadline_; }

    // Every entry is read through the handle of the folder holding it, never by a path.
    Fault add_tree(const DirRef& start_dir, const std::string& start, const std::string& start_name) {
        struct Work {
            DirRef dir;
            std::string entry, name;
            int depth;
        };
        std::vector<Work> stack{{start_dir, start, start_name, 0}};
        while (!stack.empty()) {
            if (late()) return std::string(kTooLong);
            Work w = std::move(stack.back());
            stack.pop_back();
            auto attrs = fs_.stat_at(*w.dir, w.entry);
            if (!attrs) return attrs.error();
            // The archive being made may lie inside a zipped folder.
            if (id_of(*attrs) == archive_id_) continue;
            if (is_reparse_point(*attrs) || attrs->special) continue;
            if (attrs->directory) {
                if (w.depth > kZipMaxNesting + 1) return std::string("The folder lies too deep to be zipped.");
                if (auto e = add_header(w.name + "/", AE_IFDIR, 0, attrs->modified)) return e;
                auto folder = fs_.open_dir(*w.dir, {w.entry});
                if (!folder) return folder.error();
                auto listing = fs_.list(**folder, SIZE_MAX);
                if (!listing) return listing.error();
                auto& entries = listing->entries;
                for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                    if (!*it || is_sensitive_name((*it)->name)) continue;
                    stack.push_back({*folder, (*it)->name, w.name + "/" + lossy_utf8((*it)->name), w.depth + 1});
                }
                continue;
            }
            if (auto e = add_file(*w.dir, w.entry, w.name, *attrs)) return e;
        }
        return std::nullopt;
    }

    Fault add_header(const std::string& name, unsigned type, std::uint64_t size, std::int64_t mtime) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_entry_set_mtime(e, static_cast<time_t>(mtime), 0);
        int r = archive_write_header(a_, e);
        archive_entry_free(e);
        if (r < ARCHIVE_WARN) return failure_text();
        return std::nullopt;
    }

    Fault add_file(const DirHandle& dir, const std::string& entry, const std::string& name, const EntryAttrs& attrs) {
        auto in = fs_.open_read_at(dir, entry);
        if (!in) return in.error();
        // Another file put in its place since it was looked at would be stored under its name.
        if ((*in)->id() != id_of(attrs)) return "\"" + name + "\" changed while it was being zipped.";
        if (auto e = add_header(name, AE_IFREG, attrs.size, attrs.modified)) return e;
        std::vector<char> buf(kDigestReadSize);
        std::uint64_t left = attrs.size;
        while (left > 0) {
            if (late()) return std::string(kTooLong);
            auto n = (*in)->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
            if (n < 0) return std::system_category().message(EIO);
            if (n == 0) return "\"" + name + "\" changed while it was being zipped.";
            if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) return failure_text();
            left -= static_cast<std::uint64_t>(n);
        }
        return std::nullopt;
    }

    FileSystem& fs_;
    WriteHandle& out_;
    std::chrono::steady_clock::time_point deadline_;
    EntryId archive_id_;
    archive* a_ = nullptr;
    Fault write_error_;
};

// Percent-encodes a path for the Trash's info file.
std::string uri_path(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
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

// A folder of the Trash inside `trash`: made when missing, and never a link.
Checked<DirRef> trash_folder(FileSystem& fs, const DirHandle& trash, const std::string& name) {
    // Whether this made it or something else did meanwhile, the open below decides.
    if (!fs.stat_at(trash, name)) (void)fs.make_folder_at(trash, name);
    auto dir = fs.open_dir(trash, {name});
    if (!dir) return refuse("The Trash folder " + name + " is not a folder.");
    return dir;
}

// Moves one item into the home Trash, from the folder holding it straight into the Trash's
// folder. Never deletes: an item that cannot be moved there stays where it is.
Fault trash_one(FileSystem& fs, const std::string& trash_path, const Place& item, const std::string& original) {
    if (trash_path.empty()) return std::string("There is no Trash folder for this user.");
    auto trash = fs.open_own_folder(trash_path);
    if (!trash) return trash.error();
    auto files = trash_folder(fs, **trash, "files");
    if (!files) return files.error();
    auto infos = trash_folder(fs, **trash, "info");
    if (!infos) return infos.error();
    auto item_attrs = fs.stat_at(*item.dir, item.name);
    if (!item_attrs) return item_attrs.error();
    auto files_attrs = fs.stat_at(**files, "");
    if (!files_attrs) return files_attrs.error();
    const auto& base = item.name;
    if (item_attrs->device != files_attrs->device)
        return lossy_utf8(base) + " lies on another drive than the Trash, so it was left where it is.";
    const auto info_text = "[Trash Info]\nPath=" + uri_path(original) + "\nDeletionDate=" + local_time_now() + "\n";
    for (int n = 1; n <= 1000; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        std::string info_name = name + ".trashinfo";
        auto info = fs.create_file_at(**infos, info_name);
        if (!info) {
            if (fs.stat_at(**infos, info_name)) continue;  // that name is taken in the Trash
            return info.error();
        }
        const EntryId info_id = (*info)->id();
        Fault err = (*info)->write(info_text.data(), info_text.size());
        if (!err) err = (*info)->finish();
        if (!err) {
            if (fs.stat_at(**files, name)) {
                fs.remove_file_at(**infos, info_name, info_id);
                continue;
            }
            err = fs.rename_at(*item.dir, item.name, **files, name);
            if (err && fs.stat_at(**files, name) && fs.stat_at(*item.dir, item.name)) {
                fs.remove_file_at(**infos, info_name, info_id);
                continue;  // someone took the name meanwhile
            }
        }
        if (err) {
            fs.remove_file_at(**infos, info_name, info_id);
            return err;
        }
        return std::nullopt;
    }
    return std::string("The Trash has too many items called " + lossy_utf8(base) + ".");
}

#endif

}  // namespace

bool folder_holds_hidden_risk(FileSystem& fs, const DirRef& folder, int depth) {
    struct Work {
        DirRef parent;  // nothing for the folder itself
        std::string name;
        int depth;
    };
    std::vector<Work> stack{{nullptr, {}, depth}};
    while (!stack.empty()) {
        Work w = std::move(stack.back());
        stack.pop_back();
        if (w.depth > kZipMaxNesting) return true;
        DirRef dir = folder;
        if (w.parent) {
            auto opened = fs.open_dir(*w.parent, {w.name});
            if (!opened) return true;
            dir = *opened;
        }
        auto listing = fs.list(*dir, SIZE_MAX);
        if (!listing) return true;
        for (const auto& entry : listing->entries) {
            if (!entry) continue;
            if (is_sensitive_name(entry->name) || !entry->attrs || is_reparse_point(*entry->attrs)) return true;
            if (entry->attrs->directory) stack.push_back({dir, entry->name, w.depth + 1});
        }
    }
    return false;
}

ActionResult task_zip(const SharedRoot& shared, const FileTaskEnv& env, const json& args) {
    auto paths = text_paths(args);
    if (paths.empty() || paths.size() > kItemLimit) return action_error("Name 1 to 100 things to zip.");
    auto items = resolve_items(shared, paths, "Name files or folders inside the shared folder.", true);
    if (!items) return action_error(items.error());
    auto zip_name = arg_string(args, "zip_name");
    auto lower = lower_ascii(zip_name);
    if (!(lower.size() > 3 && lower.compare(lower.size() - 4, 4, ".zip") == 0)) zip_name += ".zip";
    auto dest = check_new_entry(shared, arg_string(args, "to_dir"), zip_name);
    if (!dest) return action_error(dest.error());
    FileSystem& fs = *shared.fs;
#ifdef _WIN32
    std::string joined;
    for (const auto& item : *items) {
        if (!joined.empty()) joined += "\n";
        joined += display_path(rel_absolute(shared, item.rel), shared.style());
    }
    auto run = run_powershell(kZipScript,
                              {{"KP_PATHS", joined}, {"KP_DEST", display_path(rel_absolute(shared, dest->rel), shared.style())}},
                              600);
    if (!run.ok()) return action_error(run.error());
    if (run.output().exit_code != 0)
        return action_error("Could not make the zip. " + output_tail(run.output().stderr_text, 200));
#else
    auto out = fs.create_file_at(*dest->dir, dest->name);
    if (!out) return action_error("Could not make the zip. " + out.error());
    const EntryId made = (*out)->id();
    ZipWriter writer(fs, **out, std::chrono::steady_clock::now() + env.zip_time_limit);
    Fault err = writer.run(*items);
    if (!err) err = (*out)->finish();
    if (err) {
        // We made this file under a name we had just proved free: remove it (only if it is
        // still ours), so a retry can use the name.
        out->reset();
        fs.remove_file_at(*dest->dir, dest->name, made);
        if (*err == kTooLong) return action_error(kTooLong);
        return action_error("Could not make the zip. " + cut_tail(*err, 200));
    }
#endif
    auto attrs = fs.stat_at(*dest->dir, dest->name);
    const std::uint64_t size = attrs ? attrs->size : 0;
    const auto shown = rel_display(shared, dest->rel);
    ActionOutput o;
    o.message = "Made " + shown + " (" + format_size(size) + ") with " + std::to_string(paths.size()) + " item" +
                plural(paths.size(), "s") + ".";
    o.data = json{{"zip", shown}, {"size", size}};
    return ActionResult::success(std::move(o));
}

ActionResult task_recycle(const SharedRoot& shared, const FileTaskEnv& env, const json& args) {
    auto paths = text_paths(args);
    if (paths.empty() || paths.size() > kItemLimit) return action_error("Name 1 to 100 things to move to the Recycle Bin.");
    auto items = resolve_items(shared, paths, "The shared folder itself cannot be deleted.", false);
    if (!items) return action_error(items.error());
#ifdef _WIN32
    std::string joined;
    for (const auto& item : *items) {
        if (!joined.empty()) joined += "\n";
        joined += display_path(rel_absolute(shared, item.rel), shared.style());
    }
    auto run = run_powershell(kRecycleScript, {{"KP_PATHS", joined}}, 300);
    if (!run.ok()) return action_error(run.error());
    if (run.output().exit_code != 0)
        return action_error("Could not move everything to the Recycle Bin. " +
                            output_tail(run.output().stderr_text, 200));
#else
    for (const auto& item : *items) {
        if (auto err = trash_one(*shared.fs, env.trash_dir, item, rel_absolute(shared, item.rel)))
            return action_error("Could not move everything to the Recycle Bin. " + cut_tail(*err, 200));
    }
#endif
    ActionOutput o;
    o.message = "Moved " + std::to_string(paths.size()) + " item" + plural(paths.size(), "s") +
                " to the Recycle Bin (you can restore them from there).";
    o.data = json{{"recycled", paths}};
    return ActionResult::success(std::move(o));
}

}  // namespace kf::actions::files
