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

// Proves each item; the first refusal ends the task. `root_sentence` refuses the shared folder itself.
Checked<std::vector<std::string>> resolve_items(const SharedRoot& shared, const std::vector<std::string>& paths,
                                                const std::string& root_sentence, bool check_risk) {
    std::vector<std::string> items;
    for (const auto& p : paths) {
        auto parts = split_relative_path(p);
        if (!parts) return refuse(parts.error());
        if (parts->empty()) return refuse(root_sentence);
        auto item = resolve_in_folder(shared, p);
        if (!item) return refuse(item.error());
        // A link inside the folder may lead back to the shared folder itself.
        if (components_below(shared.root, *item, shared.style())->empty()) return refuse(root_sentence);
        if (check_risk) {
            auto a = shared.fs->lstat(*item);
            if (a && is_folder(*a) && folder_holds_hidden_risk(*shared.fs, *item, 0))
                return refuse("\"" + p + "\" holds keys, passwords, app data or shortcuts to other folders, so it is not zipped.");
        }
        items.push_back(*item);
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
    ZipWriter(FileSystem& fs, WriteHandle& out, std::chrono::steady_clock::time_point deadline,
              std::string archive_path)
        : fs_(fs), out_(out), deadline_(deadline), archive_path_(std::move(archive_path)) {}

    Fault run(const std::vector<std::string>& items) {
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
        const auto style = fs_.style();
        for (const auto& item : items) {
            err = add_tree(item, lossy_utf8(*last_component(item, style)));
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

    Fault add_tree(const std::string& start, const std::string& start_name) {
        struct Work {
            std::string path, name;
            int depth;
        };
        const auto style = fs_.style();
        std::vector<Work> stack{{start, start_name, 0}};
        while (!stack.empty()) {
            if (late()) return std::string(kTooLong);
            Work w = std::move(stack.back());
            stack.pop_back();
            if (w.path == archive_path_) continue;  // the archive being made may lie inside a zipped folder
            auto attrs = fs_.lstat(w.path);
            if (!attrs) return attrs.error();
            if (is_reparse_point(*attrs) || attrs->special) continue;
            if (attrs->directory) {
                if (w.depth > kZipMaxNesting + 1) return std::string("The folder lies too deep to be zipped.");
                if (auto e = add_header(w.name + "/", AE_IFDIR, 0, attrs->modified)) return e;
                auto listing = fs_.list(w.path, SIZE_MAX);
                if (!listing) return listing.error();
                auto& entries = listing->entries;
                for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                    if (!*it || is_sensitive_name((*it)->name)) continue;
                    stack.push_back({join_path(w.path, (*it)->name, style), w.name + "/" + lossy_utf8((*it)->name),
                                     w.depth + 1});
                }
                continue;
            }
            if (auto e = add_file(w.path, w.name, *attrs)) return e;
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

    Fault add_file(const std::string& path, const std::string& name, const EntryAttrs& attrs) {
        auto in = fs_.open_read(path);
        if (!in) return in.error();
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
    std::string archive_path_;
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

// A usable folder of the Trash: made when missing, and never a link.
Fault ensure_trash_folder(FileSystem& fs, const std::string& path) {
    auto a = fs.lstat(path);
    if (!a) {
        if (auto err = fs.make_folder(path); err && !fs.lstat(path)) return err;
        a = fs.lstat(path);
        if (!a) return a.error();
    }
    if (!is_folder(*a) || is_reparse_point(*a)) return std::string("The Trash folder " + path + " is not a folder.");
    return std::nullopt;
}

// Moves one item into the home Trash. Never deletes: an item that cannot be moved there
// stays where it is.
Fault trash_one(FileSystem& fs, const std::string& trash, const std::string& item) {
    const auto style = fs.style();
    if (trash.empty()) return std::string("There is no Trash folder for this user.");
    if (auto parent = parent_path(trash, style)) {
        if (!fs.lstat(*parent)) fs.make_folder(*parent);
    }
    for (const auto& dir : {trash, trash + "/files", trash + "/info"})
        if (auto err = ensure_trash_folder(fs, dir)) return err;
    auto item_attrs = fs.lstat(item);
    if (!item_attrs) return item_attrs.error();
    auto files_attrs = fs.lstat(trash + "/files");
    if (!files_attrs) return files_attrs.error();
    const auto base = *last_component(item, style);
    if (item_attrs->device != files_attrs->device)
        return lossy_utf8(base) + " lies on another drive than the Trash, so it was left where it is.";
    const auto info_text = "[Trash Info]\nPath=" + uri_path(item) + "\nDeletionDate=" + local_time_now() + "\n";
    for (int n = 1; n <= 1000; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        std::string info_path = trash + "/info/" + name + ".trashinfo";
        auto info = fs.create_new_file(info_path);
        if (!info) {
            if (fs.lstat(info_path)) continue;  // that name is taken in the Trash
            return info.error();
        }
        Fault err = (*info)->write(info_text.data(), info_text.size());
        if (!err) err = (*info)->finish();
        if (!err) {
            std::string target = trash + "/files/" + name;
            if (fs.lstat(target)) {
                fs.remove_file(info_path);
                continue;
            }
            err = fs.rename_no_replace(item, target);
            if (err && fs.lstat(target) && fs.lstat(item)) {
                fs.remove_file(info_path);
                continue;  // someone took the name meanwhile
            }
        }
        if (err) {
            fs.remove_file(info_path);
            return err;
        }
        return std::nullopt;
    }
    return std::string("The Trash has too many items called " + lossy_utf8(base) + ".");
}

#endif

}  // namespace

bool folder_holds_hidden_risk(FileSystem& fs, const std::string& folder, int depth) {
    struct Work {
        std::string path;
        int depth;
    };
    std::vector<Work> stack{{folder, depth}};
    const auto style = fs.style();
    while (!stack.empty()) {
        Work w = std::move(stack.back());
        stack.pop_back();
        if (w.depth > kZipMaxNesting) return true;
        auto listing = fs.list(w.path, SIZE_MAX);
        if (!listing) return true;
        for (const auto& entry : listing->entries) {
            if (!entry) continue;
            if (is_sensitive_name(entry->name) || !entry->attrs || is_reparse_point(*entry->attrs)) return true;
            if (entry->attrs->directory) stack.push_back({join_path(w.path, entry->name, style), w.depth + 1});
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
        joined += display_path(item, shared.style());
    }
    auto run = run_powershell(kZipScript, {{"KP_PATHS", joined}, {"KP_DEST", display_path(*dest, shared.style())}}, 600);
    if (!run.ok()) return action_error(run.error());
    if (run.output().exit_code != 0)
        return action_error("Could not make the zip. " + output_tail(run.output().stderr_text, 200));
#else
    auto out = fs.create_new_file(*dest);
    if (!out) return action_error("Could not make the zip. " + out.error());
    ZipWriter writer(fs, **out, std::chrono::steady_clock::now() + env.zip_time_limit, *dest);
    Fault err = writer.run(*items);
    if (!err) err = (*out)->finish();
    if (err) {
        // We made this file under a name we had just proved free: remove it, so a retry can use it.
        out->reset();
        fs.remove_file(*dest);
        if (*err == kTooLong) return action_error(kTooLong);
        return action_error("Could not make the zip. " + cut_tail(*err, 200));
    }
#endif
    auto attrs = fs.lstat(*dest);
    const std::uint64_t size = attrs ? attrs->size : 0;
    const auto shown = relative_display(shared, *dest);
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
        joined += display_path(item, shared.style());
    }
    auto run = run_powershell(kRecycleScript, {{"KP_PATHS", joined}}, 300);
    if (!run.ok()) return action_error(run.error());
    if (run.output().exit_code != 0)
        return action_error("Could not move everything to the Recycle Bin. " +
                            output_tail(run.output().stderr_text, 200));
#else
    for (const auto& item : *items) {
        if (auto err = trash_one(*shared.fs, env.trash_dir, item))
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
