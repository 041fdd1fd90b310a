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
    struct Node {
        Kind kind = Kind::Dir;
        std::string name;
        std::string short_name;
        std::string content;
        std::string target;  // links: absolute path
        std::int64_t modified = 1700000000;
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
        std::map<std::string, Node*> index;  // lower-cased names and short names
        // injected failures
        bool list_fails = false;
        bool attrs_fail = false;
        bool undelivered = false;
        bool rename_fails = false;
        bool copy_fails = false;
        long long read_fails_at = -1;
        std::uint64_t fake_size = 0;  // reported length when set (content stays small)
    };

    std::function<void(const std::string& op, const std::string& path)> before;
    int ops = 0;

    PathStyle style() const override { return PathStyle::Windows; }

    // --- building ---
    Node* add_dir(const std::string& path) { return add(path, Kind::Dir); }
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
    Node* node(const std::string& path) { return find(path, true, false); }
    void set_short_name(const std::string& path, const std::string& alias) {
        Node* n = node(path);
        n->short_name = alias;
        n->parent->index[lower(alias)] = n;
    }
    bool exists(const std::string& path) { return find(path, false, false) != nullptr; }

    // --- FileSystem ---
    Checked<std::string> canonical(const std::string& path) override {
        hook("canonical", path);
        Node* n = find(path, true, true);
        if (!n) return refuse(kNotFound);
        return full_path(n);
    }
    Checked<EntryAttrs> lstat(const std::string& path) override {
        hook("lstat", path);
        Node* n = find(path, true, false);
        if (!n) return refuse(kNotFound);
        if (n->attrs_fail) return refuse(kDenied);
        return attrs(n);
    }
    Checked<EntryAttrs> stat(const std::string& path) override {
        hook("stat", path);
        Node* n = find(path, true, true);
        if (!n) return refuse(kNotFound);
        if (n->attrs_fail) return refuse(kDenied);
        return attrs(n);
    }
    Checked<Listing> list(const std::string& dir, std::size_t max_delivered) override {
        hook("list", dir);
        Node* n = find(dir, true, true);
        if (!n) return refuse(kNotFound);
        if (n->kind != Kind::Dir) return refuse("The directory name is invalid.");
        if (n->list_fails) return refuse(kDenied);
        Listing out;
        std::size_t delivered = 0;
        for (auto& c : n->children) {
            if (delivered >= max_delivered) break;
            if (c->undelivered) {
                out.entries.emplace_back(std::nullopt);
                continue;
            }
            DirEntry e{c->name, std::nullopt};
            if (!c->attrs_fail) e.attrs = attrs(c.get());
            out.entries.emplace_back(std::move(e));
            ++delivered;
        }
        return out;
    }
    Fault make_folder(const std::string& path) override {
        hook("make_folder", path);
        auto [parent, name] = parent_and_name(path);
        if (!parent || parent->kind != Kind::Dir) return kNotFound;
        if (child(parent, name)) return kExists;
        insert(parent, name, Kind::Dir);
        return std::nullopt;
    }
    Fault rename_no_replace(const std::string& from, const std::string& to) override {
        hook("rename", from);
        Node* n = find(from, true, false);
        if (!n) return kNotFound;
        if (n->rename_fails) return kInUse;
        auto [parent, name] = parent_and_name(to);
        if (!parent || parent->kind != Kind::Dir) return kNotFound;
        if (child(parent, name)) return kExists;
        auto owned = detach(n);
        owned->name = name;
        owned->short_name.clear();
        owned->parent = parent;
        parent->index[lower(name)] = owned.get();
        parent->children.push_back(std::move(owned));
        return std::nullopt;
    }
    Fault copy_file_no_replace(const std::string& from, const std::string& to) override {
        hook("copy", from);
        Node* n = find(from, true, false);
        if (!n) return kNotFound;
        if (n->kind != Kind::File) return kDenied;
        auto [parent, name] = parent_and_name(to);
        if (!parent || parent->kind != Kind::Dir) return kNotFound;
        if (child(parent, name)) return kExists;
        if (n->copy_fails) return kInUse;
        Node* c = insert(parent, name, Kind::File);
        c->content = n->content;
        c->fake_size = n->fake_size;
        c->modified = n->modified;
        return std::nullopt;
    }
    Checked<std::unique_ptr<ReadHandle>> open_read(const std::string& path) override {
        hook("open_read", path);
        Node* n = find(path, true, false);
        if (!n) return refuse(kNotFound);
        if (n->kind != Kind::File) return refuse(kDenied);
        return std::unique_ptr<ReadHandle>(new Reader(n->content, n->read_fails_at));
    }
    Checked<std::unique_ptr<WriteHandle>> create_new_file(const std::string& path) override {
        hook("create", path);
        auto [parent, name] = parent_and_name(path);
        if (!parent || parent->kind != Kind::Dir) return refuse(kNotFound);
        if (child(parent, name)) return refuse(kExists);
        Node* n = insert(parent, name, Kind::File);
        return std::unique_ptr<WriteHandle>(new Writer(n));
    }
    Fault remove_file(const std::string& path) override {
        hook("remove_file", path);
        Node* n = find(path, true, false);
        if (!n) return kNotFound;
        if (n->kind == Kind::Dir) return kDenied;
        detach(n);
        return std::nullopt;
    }
    Fault remove_empty_folder(const std::string& path) override {
        hook("remove_folder", path);
        Node* n = find(path, true, false);
        if (!n) return kNotFound;
        if (n->kind != Kind::Dir) return "The directory name is invalid.";
        if (!n->children.empty()) return "The directory is not empty.";
        detach(n);
        return std::nullopt;
    }

    static constexpr const char* kNotFound = "The system cannot find the file specified.";
    static constexpr const char* kExists = "Cannot create a file when that file already exists.";
    static constexpr const char* kDenied = "Access is denied.";
    static constexpr const char* kInUse = "The process cannot access the file because it is being used by another process.";

private:
    struct Reader : ReadHandle {
        Reader(std::string c, long long fail_at) : content(std::move(c)), fail_at(fail_at) {}
        long long read(char* buf, std::size_t len) override {
            if (fail_at >= 0 && pos >= static_cast<std::size_t>(fail_at)) return -1;
            std::size_t n = std::min(len, content.size() - pos);
            if (fail_at >= 0) n = std::min(n, static_cast<std::size_t>(fail_at) - pos);
            std::copy_n(content.data() + pos, n, buf);
            pos += n;
            return static_cast<long long>(n);
        }
        std::string content;
        long long fail_at;
        std::size_t pos = 0;
    };
    struct Writer : WriteHandle {
        explicit Writer(Node* n) : node(n) {}
        Fault write(const char* d, std::size_t len) override {
            node->content.append(d, len);
            return std::nullopt;
        }
        Fault finish() override { return std::nullopt; }
        Node* node;
    };

    void hook(const std::string& op, const std::string& path) {
        ++ops;
        if (before) before(op, path);
    }

    static std::string lower(std::string s) { return lower_ascii(s); }

    static std::vector<std::string> split(const std::string& path, char& drive) {
        std::string p = path;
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
        auto& r = drives_[d];
        if (!r) {
            r = std::make_unique<Node>();
            r->name = std::string(1, d) + ":";
        }
        return r.get();
    }

    static Node* child(Node* dir, const std::string& name) {
        auto it = dir->index.find(lower(name));
        return it == dir->index.end() ? nullptr : it->second;
    }

    Node* insert(Node* parent, const std::string& name, Kind kind) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->name = name;
        n->parent = parent;
        parent->index[lower(name)] = n.get();
        parent->children.push_back(std::move(n));
        return parent->children.back().get();
    }

    std::unique_ptr<Node> detach(Node* n) {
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
            if (!c) c = insert(cur, parts[i], i + 1 == parts.size() ? kind : Kind::Dir);
            cur = c;
        }
        return cur;
    }

    // Walks a path; links in the middle are always followed, the last one when `follow_last`.
    Node* find(const std::string& path, bool, bool follow_last, int depth = 0) {
        if (depth > 40 || path.size() < 2) return nullptr;
        char d;
        auto parts = split(path, d);
        Node* cur = drive_root(d);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == ".") continue;
            if (parts[i] == "..") {
                if (cur->parent) cur = cur->parent;
                continue;
            }
            if (cur->kind != Kind::Dir) return nullptr;
            Node* c = child(cur, parts[i]);
            if (!c) return nullptr;
            bool last = i + 1 == parts.size();
            if ((c->kind == Kind::Junction || c->kind == Kind::FileLink) && (!last || follow_last)) {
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
            case Kind::Junction: a.directory = a.reparse = a.name_surrogate = true; break;
            case Kind::FileLink: a.reparse = a.name_surrogate = true; break;
            case Kind::Placeholder: a.reparse = true; a.size = n->content.size(); break;
        }
        return a;
    }

    std::map<char, std::unique_ptr<Node>> drives_;
};

// Wraps another file system and runs a hook before each operation (races on the real
// disk); a hook that answers a text makes that operation fail with it.
class HookedFs : public FileSystem {
public:
    using Hook = std::function<Fault(const std::string& op, const std::string& path)>;
    HookedFs(FileSystem& inner, Hook hook) : in_(inner), hook_(std::move(hook)) {}
    PathStyle style() const override { return in_.style(); }
    Checked<std::string> canonical(const std::string& p) override {
        if (auto e = hook_("canonical", p)) return refuse(*e);
        return in_.canonical(p);
    }
    Checked<EntryAttrs> lstat(const std::string& p) override {
        if (auto e = hook_("lstat", p)) return refuse(*e);
        return in_.lstat(p);
    }
    Checked<EntryAttrs> stat(const std::string& p) override {
        if (auto e = hook_("stat", p)) return refuse(*e);
        return in_.stat(p);
    }
    Checked<Listing> list(const std::string& p, std::size_t m) override {
        if (auto e = hook_("list", p)) return refuse(*e);
        return in_.list(p, m);
    }
    Fault make_folder(const std::string& p) override {
        if (auto e = hook_("make_folder", p)) return e;
        return in_.make_folder(p);
    }
    Fault rename_no_replace(const std::string& f, const std::string& t) override {
        if (auto e = hook_("rename", t)) return e;
        return in_.rename_no_replace(f, t);
    }
    Fault copy_file_no_replace(const std::string& f, const std::string& t) override {
        if (auto e = hook_("copy", t)) return e;
        return in_.copy_file_no_replace(f, t);
    }
    Checked<std::unique_ptr<ReadHandle>> open_read(const std::string& p) override {
        if (auto e = hook_("open_read", p)) return refuse(*e);
        return in_.open_read(p);
    }
    Checked<std::unique_ptr<WriteHandle>> create_new_file(const std::string& p) override {
        if (auto e = hook_("create", p)) return refuse(*e);
        return in_.create_new_file(p);
    }
    Fault remove_file(const std::string& p) override {
        if (auto e = hook_("remove_file", p)) return e;
        return in_.remove_file(p);
    }
    Fault remove_empty_folder(const std::string& p) override {
        if (auto e = hook_("remove_folder", p)) return e;
        return in_.remove_empty_folder(p);
    }

private:
    FileSystem& in_;
    Hook hook_;
};

}  // namespace kf::testing
