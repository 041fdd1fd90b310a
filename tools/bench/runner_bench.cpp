// How fast the program runner drains a child that writes a lot, next to the plain shell
// pipeline `writer | cat > /dev/null` doing the same work, and next to a minimal reader that
// does the runner's work in C: one pipe, the first 16 MiB kept in one buffer allocated once,
// the rest read and dropped. Without a size, both sizes the goals name: 200 MB (the drain)
// and 1 MB (fixed costs).
//
//   kf_bench_runner [megabytes (default: 200, then 1)] [runs=7]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "actions/runner.h"
#include "bench_util.h"
#include "common/utf8.h"
#include "platform/process.h"

using namespace kf;

namespace {

constexpr long long kBlock = 1'000'000;

bool expect(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "unexpected result: %s\n", what);
    return ok;
}

extern "C" char** environ;

// The reference: starts the writer with its standard output on a pipe, keeps the first
// 16 MiB in one buffer allocated once for the run (fresh memory, as the runner's is), reads
// the rest into a small buffer and drops it, and waits for the child. Returns the bytes
// kept, or -1.
long long reference_reader(const std::vector<std::string>& argv_text) {
    struct Freed {
        void operator()(char* p) const { std::free(p); }
    };
    const std::unique_ptr<char, Freed> buffer(static_cast<char*>(std::malloc(kf::platform::kDefaultCaptureLimit)));
    char* const kept = buffer.get();
    int fds[2];
    if (!kept || ::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return -1;
    }
    std::size_t have = 0;
    char rest[65536];
    for (;;) {
        const bool keeping = have < kf::platform::kDefaultCaptureLimit;
        const ssize_t n = keeping ? ::read(fds[0], kept + have, kf::platform::kDefaultCaptureLimit - have)
                                  : ::read(fds[0], rest, sizeof rest);
        if (n <= 0) break;
        if (keeping) have += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<long long>(have) : -1;
}

int bench_size(long long megabytes, int runs);

}  // namespace

int main(int argc, char** argv) {
    const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (megabytes < 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [megabytes] [runs]\n", argv[0]);
        return 2;
    }
    bench::print_machine();
    if (megabytes > 0) return bench_size(megabytes, runs);
    const int big = bench_size(200, runs);
    return big != 0 ? big : bench_size(1, runs);
}

namespace {

int bench_size(long long megabytes, int runs) {
    const std::string count = std::to_string(megabytes);
    const std::vector<std::string> writer_args{"if=/dev/zero", "bs=" + std::to_string(kBlock), "count=" + count,
                                               "status=none"};
    const std::string writer_cmd = "dd if=/dev/zero bs=" + std::to_string(kBlock) + " count=" + count + " status=none";
    const std::string pipeline = writer_cmd + " | cat > /dev/null";
    const std::string alone = writer_cmd + " > /dev/null";

    std::printf("\nchild: %s (%lld MB to standard output), %d runs each, interleaved\n", writer_cmd.c_str(), megabytes,
                runs);
    // What every reader keeps of the output, and whether it drops the rest.
    const std::size_t kept_bytes = std::min(static_cast<std::size_t>(megabytes * kBlock),
                                            platform::kDefaultCaptureLimit);
    const bool cut = static_cast<std::size_t>(megabytes * kBlock) > platform::kDefaultCaptureLimit;
    std::vector<std::string> reference_argv{"dd"};
    reference_argv.insert(reference_argv.end(), writer_args.begin(), writer_args.end());

    std::vector<double> t_program, t_process, t_cat, t_alone, t_reference;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        // The catalogue's entry: capture (16 MiB kept, the rest read and dropped), then the
        // lossy UTF-8 pass over what was kept.
        double t0 = bench::wall_seconds();
        auto r = actions::run_program("dd", writer_args, {}, 120);
        t_program.push_back(bench::wall_seconds() - t0);
        ok &= expect(r.ok() && r.value().exit_code == 0 && r.value().stdout_cut == cut, "run_program result");

        // The platform runner alone.
        platform::ProcessSpec spec;
        spec.program = "dd";
        spec.args = writer_args;
        spec.time_limit = std::chrono::seconds(120);
        t0 = bench::wall_seconds();
        auto p = platform::run_process(spec);
        t_process.push_back(bench::wall_seconds() - t0);
        ok &= expect(p.exited() && p.exit_code == 0 && p.out_cut == cut && p.out.size() == kept_bytes,
                     "run_process result");

        t0 = bench::wall_seconds();
        ok &= expect(std::system(pipeline.c_str()) == 0, "cat pipeline");
        t_cat.push_back(bench::wall_seconds() - t0);

        t0 = bench::wall_seconds();
        ok &= expect(std::system(alone.c_str()) == 0, "writer alone");
        t_alone.push_back(bench::wall_seconds() - t0);

        t0 = bench::wall_seconds();
        const long long kept = reference_reader(reference_argv);
        t_reference.push_back(bench::wall_seconds() - t0);
        ok &= expect(kept == static_cast<long long>(kept_bytes), "reference reader");
    }
    if (!ok) return 1;

    const auto program = bench::summarise(t_program), process = bench::summarise(t_process),
               cat = bench::summarise(t_cat), floor = bench::summarise(t_alone),
               reference = bench::summarise(t_reference);
    const double mb = static_cast<double>(megabytes);
    auto row = [&](const char* name, const bench::Summary& s) {
        std::printf("  %-36s best %.3f s  median %.3f s  (%.0f MB/s at the median)\n", name, s.best, s.median,
                    mb / s.median);
    };
    row("actions::run_program (capture)", program);
    row("platform::run_process (capture)", process);
    row("sh: writer | cat > /dev/null", cat);
    row("sh: writer > /dev/null (no pipe)", floor);
    row("reference C reader (16 MiB kept)", reference);
    // What run_program adds after the drain: the lossy UTF-8 pass over the 16 MiB it kept.
    const std::string kept(platform::kDefaultCaptureLimit, '\0');
    std::vector<double> t_decode;
    for (int i = 0; i < runs; ++i) {
        const double t0 = bench::wall_seconds();
        auto text = to_valid_utf8(kept);
        t_decode.push_back(bench::wall_seconds() - t0);
        if (text.size() != kept.size()) return 1;
    }
    const auto decode = bench::summarise(t_decode);
    std::printf("  %-36s best %.3f s  median %.3f s\n", "to_valid_utf8 of 16 MiB kept", decode.best, decode.median);
    std::printf("ratio run_program / cat: %.2f (medians), %.2f (bests)\n", program.median / cat.median,
                program.best / cat.best);
    std::printf("ratio run_process / cat: %.2f (medians), %.2f (bests)\n", process.median / cat.median,
                process.best / cat.best);
    std::printf("ratio run_program / reference reader: %.2f (medians), %.2f (bests)\n",
                program.median / reference.median, program.best / reference.best);
    return 0;
}

}  // namespace
