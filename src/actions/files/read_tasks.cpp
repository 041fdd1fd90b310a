// The tasks that only read: listing, search and duplicate finding.

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <unordered_map>

#include "actions/files/tasks.h"
#include "common/crypto.h"

namespace kf::actions::files {

namespace {

// Only compared with other digests, never shown.
struct Digest {
    void update(const char* p, std::size_t n) { h_.update(p, n); }
    std::string final() { return h_.final_hex(); }

private:
    kf::Sha256 h_;
};

}  // namespace

void walk_folder(FileSystem& fs, const DirRef& start, const RelPath& start_rel, std::size_t max_entries,
                 const WalkVisitor& visit) {
    // A folder waiting to be listed: opened only then, beneath its parent's handle, so the
    // walk holds few descriptors however wide the tree is.
    struct Pending {
        DirRef parent;  // nothing for the start itself
        std::string name;
        RelPath rel;
        int depth;
    };
    std::vector<Pending> stack{{nullptr, {}, start_rel, 0}};
    std::size_t count = 0;
    while (!stack.empty()) {
        auto w = std::move(stack.back());
        stack.pop_back();
        DirRef dir = start;
        if (w.parent) {
            auto opened = fs.open_dir(*w.parent, {w.name});
            if (!opened) continue;
            dir = *opened;
        }
        auto listing = fs.list(*dir, max_entries - count + 1);
        if (!listing) continue;
        for (auto& entry : listing->entries) {
            if (!entry) continue;
            if (++count > max_entries) return;
            if (!entry->attrs || is_reparse_point(*entry->attrs) || is_sensitive_name(entry->name)) continue;
            RelPath rel = w.rel;
            rel.push_back(entry->name);
            visit(rel, entry->name, *entry->attrs);
            if (entry->attrs->directory && w.depth < kWalkMaxDepth)
                stack.push_back(Pending{dir, entry->name, std::move(rel), w.depth + 1});
        }
    }
}

ActionResult task_list(const SharedRoot& shared, const json& args) {
    const auto path_arg = arg_string(args, "path");
    auto rel = resolve_below(shared, path_arg);
    if (!rel) return fail(rel.error());
    auto dir = open_below(shared, *rel);
    if (!dir) return fail(dir.error());
    auto listing = shared.fs->list(**dir, kListLimit);
    if (!listing) return fail(listing.error());
    json items = json::array();
    for (const auto& entry : listing->entries) {
        if (!entry || !entry->attrs || is_sensitive_name(entry->name)) continue;
        const auto& a = *entry->attrs;
        items.push_back(json{{"name", to_valid_utf8(entry->name)},
                             {"folder", is_folder(a)},
                             {"size", is_regular_file(a) ? a.size : 0},
                             {"modified", a.modified},
                             {"link", is_reparse_point(a)}});
    }
    const auto n = items.size();
    auto message = folder_has_items(path_arg.empty() ? shared.label : path_arg, n);
    return task_done(std::move(message), json{{"items", std::move(items)}});
}

ActionResult task_search(const SharedRoot& shared, const json& args) {
    auto rel = resolve_below(shared, arg_string(args, "path"));
    if (!rel) return fail(rel.error());
    auto dir = open_below(shared, *rel);
    if (!dir) return fail(dir.error());
    const auto query_arg = arg_string(args, "query");
    const auto query = unicode_lower(query_arg);
    json matches = json::array();
    walk_folder(*shared.fs, *dir, *rel, kSearchWalkLimit,
                [&](const RelPath& path, const std::string& name, const EntryAttrs& a) {
                    if (matches.size() >= kSearchMatchLimit) return;
                    auto lowered = unicode_lower(to_valid_utf8(name));
                    if (lowered.find(query) == std::string::npos || is_secret_file_name(lowered)) return;
                    matches.push_back(json{{"path", rel_display(shared, path)},
                                           {"folder", is_folder(a)},
                                           {"size", a.size},
                                           {"modified", a.modified}});
                });
    const auto n = matches.size();
    auto message = found_matches(n, query_arg);
    return task_done(std::move(message), json{{"matches", std::move(matches)}});
}

namespace {

// How much of each file the first pass compares. Files of one length that are not copies
// nearly always differ within their first few KiB, so a small block keeps the digest work
// on them small; the whole-file pass still reads in pieces of kDigestReadSize.
constexpr std::uint64_t kFirstBlockSize = 4096;

struct Candidate {
    RelPath path;
    std::string prefix_digest;  // digest of the first block
    std::string digest;         // digest of the whole content, once known
    bool dropped = false;
};

// Reads up to `limit` bytes (all when zero) from an open file into the digest.
// The total count of bytes read, or -1 on a read error.
long long digest_from(ReadHandle& in, Digest& d, std::vector<char>& buf, std::uint64_t limit) {
    std::uint64_t total = 0;
    while (limit == 0 || total < limit) {
        std::size_t want = buf.size();
        if (limit != 0 && limit - total < want) want = static_cast<std::size_t>(limit - total);
        auto n = in.read(buf.data(), want);
        if (n < 0) return -1;
        if (n == 0) break;
        d.update(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    return static_cast<long long>(total);
}

// The regular files below the folder, by length: lengths in the order the walk first met
// each, files in the order it met them.
struct LengthGroups {
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, std::vector<RelPath>> by_length;
};

LengthGroups group_by_length(FileSystem& fs, const DirRef& dir, const RelPath& rel) {
    LengthGroups groups;
    // Hard links are one file under several names: only the first name found takes part, so
    // no space is counted as wasted that is not.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen_files;
    walk_folder(fs, dir, rel, kDuplicateWalkLimit, [&](const RelPath& path, const std::string&, const EntryAttrs& a) {
        if (!is_regular_file(a) || a.size < 1 || a.size > kDuplicateMaxLength) return;
        if (a.file_id != 0 && !seen_files.insert({a.device, a.file_id}).second) return;
        auto& group = groups.by_length[a.size];
        if (group.empty()) groups.order.push_back(a.size);
        group.push_back(path);
    });
    return groups;
}

// Opens and digests the files of the search, counting the files it has tried.
class DigestReader {
public:
    explicit DigestReader(const SharedRoot& shared) : shared_(shared), buf_(kDigestReadSize) {}

    bool may_try_more() const { return tried_ < kDuplicateOpenLimit; }

    // First pass over one length group: the first block of each file. Files of the same
    // length rarely share it unless they are copies, so most never need a second read.
    std::vector<Candidate> first_blocks(const std::vector<RelPath>& paths, std::uint64_t length) {
        std::vector<Candidate> cands;
        for (const auto& p : paths) {
            if (!may_try_more()) break;
            ++tried_;
            auto in = open(p);
            if (!in) continue;
            Digest d;
            const std::uint64_t first = std::min<std::uint64_t>(length, kFirstBlockSize);
            auto got = digest_from(**in, d, buf_, first);
            // A failed read or a file that changed length is never reported as a copy.
            if (got < 0 || static_cast<std::uint64_t>(got) != first) continue;
            Candidate c{p, d.final(), {}, false};
            if (length <= kFirstBlockSize) {
                // The block was the whole file; make sure nothing follows it.
                if ((*in)->read(buf_.data(), 1) != 0) continue;
                c.digest = c.prefix_digest;
            }
            cands.push_back(std::move(c));
        }
        return cands;
    }

    // Second pass: the whole content of the files whose first block another file shares.
    void whole_files(std::vector<Candidate>& cands, std::uint64_t length) {
        std::map<std::string, int> prefix_count;
        for (const auto& c : cands) ++prefix_count[c.prefix_digest];
        for (auto& c : cands) {
            c.dropped = true;
            if (prefix_count[c.prefix_digest] < 2) continue;
            auto in = open(c.path);
            if (!in) continue;
            Digest d;
            auto got = digest_from(**in, d, buf_, 0);
            if (got < 0 || static_cast<std::uint64_t>(got) != length) continue;
            c.digest = d.final();
            c.dropped = false;
        }
    }

private:
    // Each file is opened through its folder, itself opened beneath the root with no link on the way.
    Result<std::unique_ptr<ReadHandle>> open(const RelPath& path) {
        auto place = open_parent(shared_, path);
        if (!place) return place.failure();
        return shared_.fs->open_read_at(*place->dir, place->name);
    }

    const SharedRoot& shared_;
    std::vector<char> buf_;
    std::size_t tried_ = 0;
};

struct DuplicateGroup {
    std::uint64_t size;
    std::vector<RelPath> files;
};

// The sets of equal content among one length's candidates: sets in the order of their first
// file, files in the order they were read.
void collect_sets(const std::vector<Candidate>& cands, std::uint64_t length, std::vector<DuplicateGroup>& sets) {
    std::vector<std::pair<std::string, std::vector<RelPath>>> groups;
    for (const auto& c : cands) {
        if (c.dropped) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == c.digest; });
        if (it == groups.end()) groups.push_back({c.digest, {c.path}});
        else it->second.push_back(c.path);
    }
    for (auto& g : groups)
        if (g.second.size() >= 2) sets.push_back(DuplicateGroup{length, std::move(g.second)});
}

// The answer: the sets that waste the most first (ties in the order found), at most
// kDuplicateSetsShown of them, and the total wasted over all sets.
ActionResult duplicates_answer(const SharedRoot& shared, std::vector<DuplicateGroup> sets) {
    auto waste = [](const DuplicateGroup& s) { return s.size * (s.files.size() - 1); };
    std::uint64_t wasted = 0;
    for (const auto& s : sets) wasted += waste(s);
    std::stable_sort(sets.begin(), sets.end(),
                     [&](const DuplicateGroup& a, const DuplicateGroup& b) { return waste(a) > waste(b); });
    json groups = json::array();
    for (std::size_t i = 0; i < sets.size() && i < kDuplicateSetsShown; ++i) {
        json files = json::array();
        for (const auto& f : sets[i].files) files.push_back(rel_display(shared, f));
        groups.push_back(json{{"size", sets[i].size}, {"files", std::move(files)}});
    }
    const auto n = sets.size();
    auto message = found_duplicate_sets(n, format_size(wasted));
    return task_done(std::move(message), json{{"groups", std::move(groups)}, {"wasted_bytes", wasted}});
}

}  // namespace

ActionResult task_find_duplicates(const SharedRoot& shared, const json& args) {
    auto rel = resolve_below(shared, arg_string(args, "path"));
    if (!rel) return rel.failure();
    auto dir = open_below(shared, *rel);
    if (!dir) return dir.failure();
    const auto groups = group_by_length(*shared.fs, *dir, *rel);
    DigestReader reader(shared);
    std::vector<DuplicateGroup> sets;
    for (auto length : groups.order) {
        const auto& paths = groups.by_length.at(length);
        if (paths.size() < 2) continue;
        if (!reader.may_try_more()) break;
        auto cands = reader.first_blocks(paths, length);
        if (length > kFirstBlockSize) reader.whole_files(cands, length);
        collect_sets(cands, length, sets);
    }
    return duplicates_answer(shared, std::move(sets));
}

}  // namespace kf::actions::files
