// files.find_duplicates next to jdupes and rmlint on one generated tree: thousands of
// files of unique lengths, many files that share a length but not their content (some
// differing in their first block, some only in their last byte), small duplicate sets and
// a few large duplicates. Every tool must report the same number of sets.
//
//   kf_bench_duplicates [runs=5] [--keep] [--ours-only]   (the tree goes under $TMPDIR or /tmp)
// --ours-only leaves the other tools out (for a profiler).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "actions/action.h"
#include "actions/files/path_rules.h"
#include "actions/files/tasks.h"
#include "bench_util.h"

using namespace kf;
namespace files = kf::actions::files;

namespace {

// A small fast generator; the content only has to differ between files.
struct SplitMix {
    // The generator's whole state; next() adds a fixed step to it before mixing, so two generators
    // seeded alike give the same stream, and build_tree's seed of 42 makes the tree identical on
    // every run.
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Fills eight bytes per call to next(); the last call copies only what is left, so n = 10
    // takes two values, 8 bytes and then 2, and drops the other 6 bytes of the second.
    std::string bytes(std::size_t n) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; i += 8) {
            auto v = next();
            std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
        }
        return out;
    }
};

// What has been written so far, plus what a correct tool must report; only build_tree's duplicate
// sections raise expected_sets and expected_waste.
struct Tree {
    std::string root;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t expected_sets = 0;
    std::uint64_t expected_waste = 0;
    std::size_t folder_turn = 0;

    // Cycles through the 100 folders a0..a19/b0..b4: turn 7 gives a1/b2, and so does turn 107, so
    // files written one after another, such as the copies of a set, land in different folders.
    std::string next_folder() {
        const auto i = folder_turn++ % 100;
        return root + "/a" + std::to_string(i / 5) + "/b" + std::to_string(i % 5);
    }
    void write(const std::string& content) {
        // The running file count makes every name unique; O_EXCL makes an existing file an error
        // rather than something silently overwritten.
        const auto path = next_folder() + "/f" + std::to_string(files) + ".bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        std::size_t done = 0;
        // write may write less than asked, so the loop continues from where the last call stopped.
        while (done < content.size()) {
            auto n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("cannot write " + path);
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        ++files;
        bytes += content.size();
    }
};

// write creates no folders, so all 100 must exist first. The tree holds 5658 files: 3000 + 1200 +
// 1200 + 100 + 149 in the small sets + 9 large copies, in 54 expected sets.
void build_tree(Tree& t) {
    for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 5; ++b)
            std::filesystem::create_directories(t.root + "/a" + std::to_string(a) + "/b" + std::to_string(b));
    SplitMix rng{42};
    // Lengths met once: no tool needs to open these.
    for (std::size_t i = 0; i < 3000; ++i) t.write(rng.bytes(10'000 + i));
    // Shared lengths, one block long, different content.
    for (std::size_t k = 0; k < 100; ++k)
        for (int j = 0; j < 12; ++j) t.write(rng.bytes(20'000 + k * 13));
    // Shared lengths past the first block, different from the first byte on.
    for (std::size_t k = 0; k < 100; ++k)
        for (int j = 0; j < 12; ++j) t.write(rng.bytes(100'000 + k * 101));
    // Shared lengths whose content differs only in the last byte: only a whole read tells.
    for (std::size_t k = 0; k < 10; ++k) {
        // One buffer reused for all ten files of this length; each gets j = 0..9 as its last byte,
        // so they differ only there and none forms a set.
        auto base = rng.bytes(1'000'000 + k * 17);
        for (int j = 0; j < 10; ++j) {
            base.back() = static_cast<char>(j);
            t.write(base);
        }
    }
    // Small duplicate sets of two to four copies.
    for (std::size_t i = 0; i < 50; ++i) {
        const auto content = rng.bytes(30'000 + i * 11);
        // Copies cycle 2, 3, 4 with i (i = 0 gives 2, i = 1 gives 3); each set adds its length
        // times the extra copies to the waste, e.g. 30000 for i = 0.
        const std::size_t copies = 2 + i % 3;
        for (std::size_t c = 0; c < copies; ++c) t.write(content);
        ++t.expected_sets;
        t.expected_waste += content.size() * (copies - 1);
    }
    // A few large duplicates.
    const std::size_t large[][2] = {{48'000'000, 2}, {48'000'001, 2}, {48'000'002, 2}, {16'000'000, 3}};
    for (const auto& [size, copies] : large) {
        const auto content = rng.bytes(size);
        for (std::size_t c = 0; c < copies; ++c) t.write(content);
        ++t.expected_sets;
        t.expected_waste += size * (copies - 1);
    }
}

// Standard output of a shell command, or nothing when it failed.
std::optional<std::string> capture(const std::string& cmd) {
    // Reads to end of output; any nonzero status from pclose yields nothing, even when output was
    // read.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (rc != 0) return std::nullopt;
    return out;
}

// Sets in fdupes-style output: runs of non-empty lines separated by empty lines.
std::size_t count_blocks(const std::string& text) {
    std::size_t sets = 0;
    bool in_set = false;
    std::size_t pos = 0;
    // Running to pos == size also handles text after the last newline. "a\nb\n\nc\n" counts 2: a
    // opens a set, b continues it, the empty line closes it, c opens the second, and the final
    // empty piece only ends the loop when pos passes size.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const bool empty = end == pos;
        if (!empty && !in_set) ++sets;
        in_set = !empty;
        pos = end + 1;
    }
    return sets;
}

bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    bool keep = false, ours_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) keep = true;
        else if (std::strcmp(argv[i], "--ours-only") == 0) ours_only = true;
        else runs = std::max(1, std::atoi(argv[i]));
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kf-bench-dups-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so templ then holds the created folder's real path.
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    Tree tree;
    tree.root = templ;
    // The destructor removes the tree on each return below, including the error returns; the
    // error_code keeps a failed removal quiet; --keep leaves the tree in place.
    struct Cleanup {
        const Tree& t;
        bool keep;
        ~Cleanup() {
            if (keep) return;
            std::error_code ec;
            std::filesystem::remove_all(t.root, ec);
        }
    } cleanup{tree, keep};

    bench::print_machine();
    const double g0 = bench::wall_seconds();
    build_tree(tree);
    std::printf("tree: %s, %zu files, %.0f MB, %zu duplicate sets expected (built in %.1f s)\n", tree.root.c_str(),
                tree.files, static_cast<double>(tree.bytes) / 1e6, tree.expected_sets, bench::wall_seconds() - g0);

    // The shared folder as the Remote Helper would hold it.
    const auto env = files::system_file_task_env();
    const auto normalised = files::check_shareable_folder(tree.root, files::native_style(), env.home);
    if (!normalised) {
        std::fprintf(stderr, "the tree's folder cannot be shared\n");
        return 1;
    }
    // The action is given the folder by its key, and the folder list it may use holds only this
    // one.
    const actions::Folder folder{files::folder_key(*normalised), *normalised, "Bench", std::nullopt};
    const json args{{"folder", folder.key}};

    // sets starts as the warm-up pass's count and is cleared if a later run differs, so a tool
    // with an unstable answer prints "failed".
    struct Tool {
        std::string name;
        std::function<std::optional<std::size_t>()> run;  // sets found
        std::vector<double> times;
        std::optional<std::size_t> sets;
    };
    std::vector<Tool> tools;
    tools.push_back({"files.find_duplicates",
                     [&]() -> std::optional<std::size_t> {
                         auto r = files::run_file_action_in(env, "files.find_duplicates", args, {folder});
                         if (!r.ok()) {
                             std::fprintf(stderr, "find_duplicates: %s\n", r.error().c_str());
                             return std::nullopt;
                         }
                         const auto& data = r.value().data;
                         // A waste mismatch only prints the action's message; the exit code turns
                         // on the set count alone.
                         if (data.value("wasted_bytes", std::uint64_t{0}) != tree.expected_waste)
                             std::fprintf(stderr, "find_duplicates: %s\n", r.value().message.c_str());
                         return data["groups"].size();
                     },
                     {},
                     {}});
    // The empty branch keeps --ours-only from also printing the "not installed" line.
    if (ours_only) {
    } else if (have_program("jdupes")) {
        tools.push_back({"jdupes -r",
                         [&]() -> std::optional<std::size_t> {
                             auto out = capture("jdupes -r -q '" + tree.root + "'");
                             if (!out) return std::nullopt;
                             return count_blocks(*out);
                         },
                         {},
                         {}});
        tools.push_back({"jdupes -r -Q (hash only)",
                         [&]() -> std::optional<std::size_t> {
                             auto out = capture("jdupes -r -q -Q '" + tree.root + "' 2>/dev/null");
                             if (!out) return std::nullopt;
                             return count_blocks(*out);
                         },
                         {},
                         {}});
    } else {
        std::printf("jdupes not installed: skipped\n");
    }
    if (ours_only) {
    } else if (have_program("rmlint")) {
        tools.push_back({"rmlint -T df",
                         [&]() -> std::optional<std::size_t> {
                             auto out = capture("rmlint -T df -o fdupes '" + tree.root + "' 2>/dev/null");
                             if (!out) return std::nullopt;
                             return count_blocks(*out);
                         },
                         {},
                         {}});
        tools.push_back({"rmlint -T df -a sha256",
                         [&]() -> std::optional<std::size_t> {
                             auto out = capture("rmlint -T df -a sha256 -o fdupes '" + tree.root + "' 2>/dev/null");
                             if (!out) return std::nullopt;
                             return count_blocks(*out);
                         },
                         {},
                         {}});
    } else {
        std::printf("rmlint not installed: skipped\n");
    }

    // One unmeasured pass each so every tool reads from a warm page cache.
    for (auto& t : tools) t.sets = t.run();
    // Each round runs every tool once, so a change in machine load spreads over all tools rather
    // than one.
    for (int i = 0; i < runs; ++i) {
        for (auto& t : tools) {
            const double t0 = bench::wall_seconds();
            auto sets = t.run();
            t.times.push_back(bench::wall_seconds() - t0);
            // Once reset, sets stays empty: a later value differs from nothing and resets it
            // again, and a later failure leaves it empty.
            if (sets != t.sets) t.sets.reset();
        }
    }

    bool agree = true;
    // files.find_duplicates is always first in tools, so its own row shows 1.00, and a ratio below
    // 1 means it was faster than that tool.
    const auto ours = bench::summarise(tools.front().times);
    std::printf("warm page cache, %d runs each, interleaved:\n", runs);
    for (auto& t : tools) {
        const auto s = bench::summarise(t.times);
        // A tool counts as right only with a stable count equal to the expected 54.
        const bool right = t.sets && *t.sets == tree.expected_sets;
        agree &= right;
        std::printf("  %-28s best %.3f s  median %.3f s  sets %s  ours/this %.2f\n", t.name.c_str(), s.best, s.median,
                    t.sets ? std::to_string(*t.sets).c_str() : "failed", ours.median / s.median);
    }
    // Any tool's disagreement, including an outside tool's, makes the program exit with 1.
    if (!agree) {
        std::printf("the tools did not all find the %zu expected sets\n", tree.expected_sets);
        return 1;
    }
    return 0;
}
