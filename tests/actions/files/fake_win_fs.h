/*
 * Entries form a tree for each drive letter, with each folder owning its children and indexing
 * them by lower-cased name and short alias. Directory handles hold a node pointer and an id;
 * removed nodes are moved to a graveyard, so a handle to one stays valid but every operation on it
 * fails as not found. Each FileSystem operation first calls hook(), which counts it in `ops` and
 * calls `before`, then answers with the Windows system sentences declared below. HookedFs wraps
 * any FileSystem and can fail an operation before it reaches the inner one.
 */
#pragma once
// An in-memory file system that behaves like Windows where it matters to the file tasks:
// drive letters, case-insensitive lookup that keeps the stored case, the extended-length
// canonical form, junctions and symbolic links, short 8.3 aliases, placeholder reparse
// points, injected failures, and a hook that runs before every operation (for races).
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "actions/files/fs.h"

namespace kf::testing {

using namespace kf::actions::files;

class FakeWinFs : public FileSystem {
public:
    enum class Kind { Dir, File, Junction, FileLink, Placeholder };
    // One entry of any kind. Folders use children and index; files use content; links use target.
    struct Node {
        Kind kind = Kind::Dir;
        std::string name;
        std::string short_name;
        std::string content;
        std::string target;  // links: absolute path
        std::int64_t modified = 1700000000;
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
        // Maps both the lower-cased long name and the lower-cased short alias to the same child,
        // which is how lookups ignore case and accept 8.3 names.
        std::map<std::string, Node*> index;  // lower-cased names and short names
        // injected failures
        bool list_fails = false;
        bool attrs_fail = false;
        // list() gives this entry an empty slot and does not count it toward its limit.
        bool undelivered = false;
        bool rename_fails = false;
        bool copy_fails = false;
        // Reads deliver bytes up to this offset and then fail; -1 turns the failure off.
        long long read_fails_at = -1;
        // When non-zero, sizes and the copy limit use this value instead of the content's length.
        std::uint64_t fake_size = 0;  // reported length when set (content stays small)
        // Each node gets the next number from serials_, so a removed name that is created again
        // has a new id.
        std::uint64_t serial = 0;     // the file id
        bool buried = false;          // removed; kept only for handles still held
    };

    // Runs before each FileSystem operation with the operation's name and path, for example to
    // change the tree mid-task.
    std::function<void(const std::string& op, const std::string& path)> before;
    int ops = 0;

    PathStyle style() const override { return PathStyle::Windows; }

    // --- building ---
    Node* add_dir(const std::string& path) { return add(path, Kind::Dir); }
    // Missing parent folders are created as plain folders on the way.
    Node* add_file(const std::string& path, std::string content = {}, std::int64_t modified = 1700000000) {
        Node* n = add(path, Kind::File);
        n->content = std::move(content);
        n->modified = modified;
        return n;
    }
    Node* add_junction(const std::string& path, const std::string& target) {
        Node* n = add(path, Kind::Junction);
        n->target = target;
        return n;
    }
    Node* add_file_link(const std::string& path, const std::string& target) {
        Node* n = add(path, Kind::FileLink);
        n->target = target;
        return n;
    }
    // Does not follow a link in the last place, so a junction's own path gives the junction node,
    // not its target.
    Node* node(const std::string& path) { return find(path, true, false); }
    void set_short_name(const std::string& path, const std::string& alias) {
        // The path must exist; the alias is added to the parent's index next to the long name.
        Node* n = node(path);
        n->short_name = alias;
        n->parent->index[lower(alias)] = n;
    }
    bool exists(const std::string& path) { return find(path, false, false) != nullptr; }

    // Removes an entry the way another program would (not through the tasks' interface).
    void remove(const std::string& path) {
        // Takes the entry out of its parent and keeps it buried, so handles to it see it as
        // removed.
        if (Node* n = node(path)) bury(n);
    }

    // --- FileSystem: like handles opened relative to their parent handle, with reparse
    // points never followed ---
    Result<std::string> canonical(const std::string& path) override {
        hook("canonical", path);
        Node* n = find(path, true, true);
        if (!n) return fail(kNotFound);
        return full_path(n);
    }
    Result<DirRef> open_root(const std::string& canonical_root) override {
        hook("open_root", canonical_root);
        Node* n = find(canonical_root, true, false);
        if (!n) return fail(kNotFound);
        if (n->kind != Kind::Dir) return fail(kCannotFollow);
        // Requires the exact canonical form: "\\?\C:\share" fails when the folder is stored as
        // "Share", as does a root that has moved since canonical() was asked.
        if (full_path(n) != canonical_root) return fail("The shared folder moved while it was being opened.");
        return handle(n);
    }
    Result<DirRef> open_own_folder(const std::string& path) override {
        hook("open_own", path);
        Node* n = find(path, true, true);
        // A missing own folder is created with its parents.
        if (!n) n = add_dir(path);
        if (n->kind != Kind::Dir) return fail("The directory name is invalid.");
        return handle(n);
    }
    Result<DirRef> open_dir(const DirHandle& base, const std::vector<std::string>& below) override {
        Node* cur = node_of(base);
        std::string joined;
        for (const auto& name : below) joined += (joined.empty() ? "" : "\\") + name;
        // The hook is given the joined names even when the handle's folder is gone, because at()
        // then returns just those names.
        hook("open_dir", at(cur, joined));
        if (!cur) return fail(kNotFound);
        for (const auto& name : below) {
            // Each step must be one plain name; a file answers with the invalid-directory sentence
            // and any link or placeholder with the cannot-access one.
            if (!plain(name)) return fail(kBadName);
            Node* c = child(cur, name);
            if (!c) return fail(kNotFound);
            if (c->kind == Kind::File) return fail("The directory name is invalid.");
            if (c->kind != Kind::Dir) return fail(kCannotFollow);
            cur = c;
        }
        return handle(cur);
    }
    Result<EntryAttrs> stat_at(const DirHandle& dir, const std::string& name) override {
        Node* d = node_of(dir);
        hook("lstat", at(d, name));
        if (!d) return fail(kNotFound);
        Node* n = d;
        // An empty name stats the directory the handle refers to.
        if (!name.empty()) {
            if (!plain(name)) return fail(kBadName);
            n = child(d, name);
        }
        if (!n) return fail(kNotFound);
        if (n->attrs_fail) return fail(kDenied);
        return attrs(n);
    }
    Result<Listing> list(const DirHandle& dir, std::size_t max_delivered) override {
        Node* n = node_of(dir);
        hook("list", at(n, ""));
        if (!n) return fail(kNotFound);
        if (n->list_fails) return fail(kDenied);
        Listing out;
        std::size_t delivered = 0;
        for (auto& c : n->children) {
            // With limit 2 and children [a, b undelivered, c, d] the result is a, an empty slot,
            // c: empty slots don't count and d is never reached.
            if (delivered >= max_delivered) break;
            if (c->undelivered) {
                out.entries.emplace_back(std::nullopt);
                continue;
            }
            DirEntry e{c->name, std::nullopt};
            // An entry whose attributes fail is still listed by name, just without attributes.
            if (!c->attrs_fail) e.attrs = attrs(c.get());
            out.entries.emplace_back(std::move(e));
            ++delivered;
        }
        return out;
    }
    Result<EntryId> make_folder_at(const DirHandle& dir, const std::string& name) override {
        Node* parent = node_of(dir);
        hook("make_folder", at(parent, name));
        if (!parent) return fail(kNotFound);
        if (!plain(name)) return fail(kBadName);
        if (child(parent, name)) return fail(kExists);
        return id_of(insert(parent, name, Kind::Dir));
    }
    Result<void> rename_at(const DirHandle& from_dir, const std::string& from_name, const DirHandle& to_dir,
                           const std::string& to_name) override {
        Node* from = node_of(from_dir);
        Node* parent = node_of(to_dir);
        hook("rename", at(from, from_name));
        if (!from || !parent) return fail(kNotFound);
        if (!plain(from_name) || !plain(to_name)) return fail(kBadName);
        Node* n = child(from, from_name);
        if (!n) return fail(kNotFound);
        if (n->rename_fails) return fail(kInUse);
        // Never replaces: an existing name in the target folder fails first.
        if (child(parent, to_name)) return fail(kExists);
        // Walks up from the target folder, refusing a move into the moved folder itself or
        // anything below it.
        for (Node* p = parent; p; p = p->parent)
            if (p == n) return fail("The process cannot move the folder into itself.");
        auto owned = detach(n);
        owned->name = to_name;
        // The alias belonged to the old name, so it is dropped; the serial stays, so the entry's
        // id survives the rename.
        owned->short_name.clear();
        owned->parent = parent;
        parent->index[lower(to_name)] = owned.get();
        parent->children.push_back(std::move(owned));
        return {};
    }
    Result<CopiedFile> copy_file_at(const DirHandle& from_dir, const std::string& from_name, const DirHandle& to_dir,
                                    const std::string& to_name, std::uint64_t max_bytes) override {
        Node* from = node_of(from_dir);
        Node* parent = node_of(to_dir);
        hook("copy", at(from, from_name));
        if (!from || !parent) return fail(kNotFound);
        if (!plain(from_name) || !plain(to_name)) return fail(kBadName);
        Node* n = child(from, from_name);
        if (!n) return fail(kNotFound);
        if (n->kind != Kind::File) return fail(kDenied);
        if (child(parent, to_name)) return fail(kExists);
        // The injected failure is checked only after the source, kind and target-name checks pass.
        if (n->copy_fails) return fail(kInUse);
        const std::uint64_t size = n->fake_size ? n->fake_size : n->content.size();
        // The size check uses fake_size when set and fails before anything is created.
        if (size > max_bytes) return fail(FailKind::OverLimit, kCopyOverLimit);
        Node* c = insert(parent, to_name, Kind::File);
        c->content = n->content;
        // The copy keeps the reported size and modified time but gets its own serial.
        c->fake_size = n->fake_size;
        c->modified = n->modified;
        return CopiedFile{id_of(c), size};
    }
    Result<std::unique_ptr<ReadHandle>> open_read_at(const DirHandle& dir, const std::string& name) override {
        Node* d = node_of(dir);
        hook("open_read", at(d, name));
        if (!d) return fail(kNotFound);
        if (!plain(name)) return fail(kBadName);
        Node* n = child(d, name);
        if (!n) return fail(kNotFound);
        if (n->kind != Kind::File) return fail(kDenied);
        // The reader takes a copy of the content at open time, so later writes to the node are not
        // visible through it.
        return std::unique_ptr<ReadHandle>(new Reader(n->content, n->read_fails_at, id_of(n)));
    }
    Result<std::unique_ptr<WriteHandle>> create_file_at(const DirHandle& dir, const std::string& name) override {
        Node* parent = node_of(dir);
        hook("create", at(parent, name));
        if (!parent) return fail(kNotFound);
        if (!plain(name)) return fail(kBadName);
        if (child(parent, name)) return fail(kExists);
        Node* n = insert(parent, name, Kind::File);
        // Writes go straight into the new node's content.
        return std::unique_ptr<WriteHandle>(new Writer(n, id_of(n)));
    }
    Result<void> remove_file_at(const DirHandle& dir, const std::string& name, const EntryId& expected) override {
        Node* d = node_of(dir);
        hook("remove_file", at(d, name));
        if (!d) return fail(kNotFound);
        Node* n = plain(name) ? child(d, name) : nullptr;
        if (!n) return fail(kNotFound);
        // The name must still be the entry the caller saw; an entry recreated under it has a new
        // serial and is refused.
        if (id_of(n) != expected) return fail(kDenied);
        // Only folders are refused here; files, links and placeholders can be removed through this
        // call.
        if (n->kind == Kind::Dir) return fail(kDenied);
        bury(n);
        return {};
    }
    Result<void> remove_empty_folder_at(const DirHandle& dir, const std::string& name,
                                        const EntryId& expected) override {
        Node* d = node_of(dir);
        hook("remove_folder", at(d, name));
        if (!d) return fail(kNotFound);
        Node* n = plain(name) ? child(d, name) : nullptr;
        if (!n) return fail(kNotFound);
        if (id_of(n) != expected) return fail(kDenied);
        if (n->kind != Kind::Dir) return fail("The directory name is invalid.");
        // Only empty folders go; the contents are not removed along with them.
        if (!n->children.empty()) return fail("The directory is not empty.");
        bury(n);
        return {};
    }

    // Failure sentences in the wording Windows gives for these errors.
    static constexpr const char* kNotFound = "The system cannot find the file specified.";
    static constexpr const char* kExists = "Cannot create a file when that file already exists.";
    static constexpr const char* kDenied = "Access is denied.";
    static constexpr const char* kInUse =
        "The process cannot access the file because it is being used by another process.";
    static constexpr const char* kCannotFollow = "The file cannot be accessed by the system.";
    static constexpr const char* kBadName = "The filename, directory name, or volume label syntax is incorrect.";

private:
    struct Reader : ReadHandle {
        Reader(std::string c, long long fail_at, EntryId i) : content(std::move(c)), fail_at(fail_at), ident(i) {}
        EntryId id() const override { return ident; }
        long long read(char* buf, std::size_t len) override {
            // Once the position reaches fail_at every read fails; before that, reads stop at it.
            // With 10 bytes, fail_at 4 and len 8 the first read returns 4 and the next -1.
            if (fail_at >= 0 && pos >= static_cast<std::size_t>(fail_at)) return -1;
            std::size_t n = std::min(len, content.size() - pos);
            if (fail_at >= 0) n = std::min(n, static_cast<std::size_t>(fail_at) - pos);
            std::copy_n(content.data() + pos, n, buf);
            pos += n;
            return static_cast<long long>(n);
        }
        std::string content;
        long long fail_at;
        EntryId ident;
        std::size_t pos = 0;
    };
    struct Writer : WriteHandle {
        Writer(Node* n, EntryId id) : node(n), made(id) {}
        Result<void> write(const char* d, std::size_t len) override {
            // Appends to the node in the tree, which stays alive in the graveyard if the file is
            // removed meanwhile.
            node->content.append(d, len);
            return {};
        }
        Result<void> finish() override { return {}; }
        EntryId id() const override { return made; }
        Node* node;
        EntryId made;
    };
    // A handle holds its node; removed nodes are kept (buried), so a handle never dangles.
    struct FakeDir : DirHandle {
        FakeDir(Node* n, EntryId i) : node(n), ident(i) {}
        EntryId id() const override { return ident; }
        // The current place, so it follows renames; nothing once the folder has been removed.
        std::optional<std::string> where() const override {
            if (node->buried) return std::nullopt;
            return full_path(node);
        }
        Node* node;
        EntryId ident;
    };

    DirRef handle(Node* n) { return std::make_shared<FakeDir>(n, id_of(n)); }
    static Node* node_of(const DirHandle& d) {
        // The handle must come from this class; dynamic_cast on a reference throws std::bad_cast
        // otherwise.
        Node* n = dynamic_cast<const FakeDir&>(d).node;
        // A removed node reads as null, so callers answer not found.
        return n->buried ? nullptr : n;
    }
    static bool plain(const std::string& name) {
        // One name with no separators and not "." or "..".
        return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string::npos;
    }
    // Device 1 and the serial: the same pair attrs() reports, so ids and stat results can be
    // compared.
    static EntryId id_of(const Node* n) { return EntryId{1, n->serial}; }
    static std::string at(Node* dir, const std::string& name) {
        if (!dir) return name;
        std::string out = full_path(dir);
        // Avoids a doubled separator after a drive root: "\\?\C:\" plus "a" gives "\\?\C:\a".
        if (!name.empty()) out += (out.back() == '\\' ? "" : "\\") + name;
        return out;
    }
    void bury(Node* n) {
        n->buried = true;
        graveyard_.push_back(detach(n));
    }

    void hook(const std::string& op, const std::string& path) {
        // Counted even when no `before` is set.
        ++ops;
        if (before) before(op, path);
    }

    static std::string lower(std::string s) { return lower_ascii(s); }

    static std::vector<std::string> split(const std::string& path, char& drive) {
        std::string p = path;
        // Drops the extended-length prefix, takes the first character as the drive (upper-cased)
        // and skips the three characters of "C:\". Repeated separators give no empty parts:
        // "\\?\c:/x//y" gives drive C and parts [x, y]. The path must not be empty.
        if (p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
        std::replace(p.begin(), p.end(), '/', '\\');
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        std::vector<std::string> parts;
        std::string cur;
        for (std::size_t i = 3; i <= p.size(); ++i) {
            if (i == p.size() || p[i] == '\\') {
                if (!cur.empty()) parts.push_back(cur);
                cur.clear();
            } else {
                cur += p[i];
            }
        }
        return parts;
    }

    Node* drive_root(char d) {
        // Created on first use by any lookup or build step, named like "C:" with its own serial.
        auto& r = drives_[d];
        if (!r) {
            r = std::make_unique<Node>();
            r->name = std::string(1, d) + ":";
            r->serial = ++serials_;
        }
        return r.get();
    }

    static Node* child(Node* dir, const std::string& name) {
        // Looked up in lower case, so long names and aliases match in any case.
        auto it = dir->index.find(lower(name));
        return it == dir->index.end() ? nullptr : it->second;
    }

    Node* insert(Node* parent, const std::string& name, Kind kind) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->name = name;
        n->serial = ++serials_;
        n->parent = parent;
        parent->index[lower(name)] = n.get();
        parent->children.push_back(std::move(n));
        return parent->children.back().get();
    }

    std::unique_ptr<Node> detach(Node* n) {
        // Both index entries go, the long name and any alias, before ownership passes to the
        // caller.
        n->parent->index.erase(lower(n->name));
        if (!n->short_name.empty()) n->parent->index.erase(lower(n->short_name));
        auto& sib = n->parent->children;
        auto it = std::find_if(sib.begin(), sib.end(), [&](auto& p) { return p.get() == n; });
        auto owned = std::move(*it);
        sib.erase(it);
        return owned;
    }

    Node* add(const std::string& path, Kind kind) {
        char d;
        auto parts = split(path, d);
        Node* cur = drive_root(d);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            Node* c = child(cur, parts[i]);
            // Missing folders on the way are made plain folders and only the last part gets
            // `kind`; an existing entry is reused as it is, whatever its kind.
            if (!c) c = insert(cur, parts[i], i + 1 == parts.size() ? kind : Kind::Dir);
            cur = c;
        }
        return cur;
    }

    // Walks a path; links in the middle are always followed, the last one when `follow_last`.
    Node* find(const std::string& path, bool, bool follow_last, int depth = 0) {
        // The depth cap stops link cycles, which then give null like a missing entry; paths
        // shorter than two characters are rejected before split.
        if (depth > 40 || path.size() < 2) return nullptr;
        char d;
        auto parts = split(path, d);
        Node* cur = drive_root(d);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == ".") continue;
            if (parts[i] == "..") {
                // ".." at a drive root stays at the root.
                if (cur->parent) cur = cur->parent;
                continue;
            }
            // A file or a link reached without following it cannot be walked through.
            if (cur->kind != Kind::Dir) return nullptr;
            Node* c = child(cur, parts[i]);
            if (!c) return nullptr;
            bool last = i + 1 == parts.size();
            if ((c->kind == Kind::Junction || c->kind == Kind::FileLink) && (!last || follow_last)) {
                // A link's target is resolved from the start as a full path, following its own
                // last link too, one level deeper.
                c = find(c->target, true, true, depth + 1);
                if (!c) return nullptr;
            }
            cur = c;
        }
        return cur;
    }

    std::pair<Node*, std::string> parent_and_name(const std::string& path) {
        char d;
        auto parts = split(path, d);
        // A path naming only a drive has no parent or name.
        if (parts.empty()) return {nullptr, ""};
        std::string prefix = std::string(1, d) + ":\\";
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) prefix += parts[i] + "\\";
        return {find(prefix, true, true), parts.back()};
    }

    static std::string full_path(Node* n) {
        std::vector<std::string> names;
        while (n->parent) {
            names.push_back(n->name);
            n = n->parent;
        }
        // Climbs to the drive root, then joins the stored names after "\\?\C:\", so C:\a\b comes
        // out as "\\?\C:\a\b" and a root alone as "\\?\C:\".
        std::string out = "\\\\?\\" + n->name + "\\";
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (out.back() != '\\') out += "\\";
            out += *it;
        }
        return out;
    }

    static EntryAttrs attrs(Node* n) {
        EntryAttrs a;
        a.modified = n->modified;
        switch (n->kind) {
            case Kind::Dir: a.directory = true; break;
            case Kind::File: a.size = n->fake_size ? n->fake_size : n->content.size(); break;
            // Junctions report as directory, reparse point and name surrogate; file links the same
            // but not directory; placeholders as reparse only, with a size.
            case Kind::Junction: a.directory = a.reparse = a.name_surrogate = true; break;
            case Kind::FileLink: a.reparse = a.name_surrogate = true; break;
            case Kind::Placeholder:
                a.reparse = true;
                a.size = n->content.size();
                break;
        }
        a.device = 1;
        a.file_id = n->serial;
        return a;
    }

    // Keyed by the upper-cased drive letter that split() returns.
    std::map<char, std::unique_ptr<Node>> drives_;
    // Owns removed nodes so handles and writers that still point at them stay valid.
    std::vector<std::unique_ptr<Node>> graveyard_;
    // Starts at 0, so the first serial handed out is 1.
    std::uint64_t serials_ = 0;
};

// Wraps another file system and runs a hook before each operation (races on the real
// disk); a hook that answers a failure makes that operation fail with its sentence. The hook is told the
// operation and where it acts (the folder's current place and the name).
class HookedFs : public FileSystem {
public:
    using Hook = std::function<Result<void>(const std::string& op, const std::string& path)>;
    // Holds the inner file system by reference; it must outlive this wrapper.
    HookedFs(FileSystem& inner, Hook hook) : in_(inner), hook_(std::move(hook)) {}
    PathStyle style() const override { return in_.style(); }
    Result<std::string> canonical(const std::string& p) override {
        // A failing hook result is returned as the operation's failure and the inner file system
        // is not called.
        if (auto e = hook_("canonical", p); !e) return e.failure();
        return in_.canonical(p);
    }
    Result<DirRef> open_root(const std::string& p) override {
        if (auto e = hook_("open_root", p); !e) return e.failure();
        return in_.open_root(p);
    }
    Result<DirRef> open_own_folder(const std::string& p) override {
        if (auto e = hook_("open_own", p); !e) return e.failure();
        return in_.open_own_folder(p);
    }
    Result<DirRef> open_dir(const DirHandle& base, const std::vector<std::string>& below) override {
        std::string joined;
        // Names below the handle are joined with '/' for the hook.
        for (const auto& n : below) joined += (joined.empty() ? "" : "/") + n;
        if (auto e = hook_("open_dir", at(base, joined)); !e) return e.failure();
        return in_.open_dir(base, below);
    }
    Result<EntryAttrs> stat_at(const DirHandle& d, const std::string& n) override {
        if (auto e = hook_("lstat", at(d, n)); !e) return e.failure();
        return in_.stat_at(d, n);
    }
    Result<Listing> list(const DirHandle& d, std::size_t m) override {
        if (auto e = hook_("list", at(d, "")); !e) return e.failure();
        return in_.list(d, m);
    }
    Result<EntryId> make_folder_at(const DirHandle& d, const std::string& n) override {
        if (auto e = hook_("make_folder", at(d, n)); !e) return e.failure();
        return in_.make_folder_at(d, n);
    }
    Result<void> rename_at(const DirHandle& fd, const std::string& f, const DirHandle& td,
                           const std::string& t) override {
        // The hook sees the target folder and the new name, not the source.
        if (auto e = hook_("rename", at(td, t)); !e) return e;
        return in_.rename_at(fd, f, td, t);
    }
    Result<CopiedFile> copy_file_at(const DirHandle& fd, const std::string& f, const DirHandle& td,
                                    const std::string& t, std::uint64_t max) override {
        if (auto e = hook_("copy", at(td, t)); !e) return e.failure();
        return in_.copy_file_at(fd, f, td, t, max);
    }
    Result<std::unique_ptr<ReadHandle>> open_read_at(const DirHandle& d, const std::string& n) override {
        if (auto e = hook_("open_read", at(d, n)); !e) return e.failure();
        return in_.open_read_at(d, n);
    }
    Result<std::unique_ptr<WriteHandle>> create_file_at(const DirHandle& d, const std::string& n) override {
        if (auto e = hook_("create", at(d, n)); !e) return e.failure();
        return in_.create_file_at(d, n);
    }
    Result<void> remove_file_at(const DirHandle& d, const std::string& n, const EntryId& id) override {
        if (auto e = hook_("remove_file", at(d, n)); !e) return e;
        return in_.remove_file_at(d, n, id);
    }
    Result<void> remove_empty_folder_at(const DirHandle& d, const std::string& n, const EntryId& id) override {
        if (auto e = hook_("remove_folder", at(d, n)); !e) return e;
        return in_.remove_empty_folder_at(d, n, id);
    }

private:
    std::string at(const DirHandle& d, const std::string& name) const {
        // A removed folder has no place, so the hook gets just the separator and name.
        std::string out = d.where().value_or("");
        if (!name.empty()) out += std::string(1, separator(style())) + name;
        return out;
    }
    FileSystem& in_;
    Hook hook_;
};

}  // namespace kf::testing
