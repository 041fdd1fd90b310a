// How fast the program runner drains a child that writes a lot, next to the plain shell
// pipeline `writer | cat > /dev/null` doing the same work.
//
//   kf_bench_runner [megabytes=200] [runs=7]
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
    const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (megabytes <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [megabytes] [runs]\n", argv[0]);
        return 2;
    }
    const std::string count = std::to_string(megabytes);
    const std::vector<std::string> writer_args{"if=/dev/zero", "bs=" + std::to_string(kBlock), "count=" + count,
                                               "status=none"};
    const std::string writer_cmd = "dd if=/dev/zero bs=" + std::to_string(kBlock) + " count=" + count + " status=none";
    const std::string pipeline = writer_cmd + " | cat > /dev/null";
    const std::string alone = writer_cmd + " > /dev/null";

    bench::print_machine();
    std::printf("child: %s (%lld MB to standard output), %d runs each, interleaved\n", writer_cmd.c_str(), megabytes,
                runs);

    std::vector<double> t_program, t_process, t_cat, t_alone;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        // The catalogue's entry: capture (16 MiB kept, the rest read and dropped), then the
        // lossy UTF-8 pass over what was kept.
        double t0 = bench::wall_seconds();
        auto r = actions::run_program("dd", writer_args, {}, 120);
        t_program.push_back(bench::wall_seconds() - t0);
        ok &= expect(r.ok() && r.value().exit_code == 0 && r.value().stdout_cut, "run_program result");

        // The platform runner alone.
        platform::ProcessSpec spec;
        spec.program = "dd";
        spec.args = writer_args;
        spec.time_limit = std::chrono::seconds(120);
        t0 = bench::wall_seconds();
        auto p = platform::run_process(spec);
        t_process.push_back(bench::wall_seconds() - t0);
        ok &= expect(p.exited() && p.exit_code == 0 && p.out_cut && p.out.size() == platform::kDefaultCaptureLimit,
                     "run_process result");

        t0 = bench::wall_seconds();
        ok &= expect(std::system(pipeline.c_str()) == 0, "cat pipeline");
        t_cat.push_back(bench::wall_seconds() - t0);

        t0 = bench::wall_seconds();
        ok &= expect(std::system(alone.c_str()) == 0, "writer alone");
        t_alone.push_back(bench::wall_seconds() - t0);
    }
    if (!ok) return 1;

    const auto program = bench::summarise(t_program), process = bench::summarise(t_process),
               cat = bench::summarise(t_cat), floor = bench::summarise(t_alone);
    const double mb = static_cast<double>(megabytes);
    auto row = [&](const char* name, const bench::Summary& s) {
        std::printf("  %-36s best %.3f s  median %.3f s  (%.0f MB/s at the median)\n", name, s.best, s.median,
                    mb / s.median);
    };
    row("actions::run_program (capture)", program);
    row("platform::run_process (capture)", process);
    row("sh: writer | cat > /dev/null", cat);
    row("sh: writer > /dev/null (no pipe)", floor);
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
    return 0;
}
