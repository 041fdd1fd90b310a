// A GoogleTest program whose tests end in every way a test can end, for the check of the
// verdict that scripts/wine-gtest gives. Not a test of the program: ctest never runs it as one.
// KF_PROBE_EXIT_CODE, when set, replaces the exit code GoogleTest asked for, the way Wine's
// exit code may disagree with the result.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

void page_fault() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

TEST(Probe, Passes) { EXPECT_EQ(std::string("same"), "same"); }

TEST(Probe, Skips) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Probe, Fails) { EXPECT_EQ(1, 2) << "failed on purpose"; }

TEST(Probe, FailsThenCrashes) {
    EXPECT_EQ(1, 2) << "failed on purpose";
    page_fault();
}

TEST(Probe, CrashesAtOnce) { page_fault(); }

TEST(Probe, EndsTheProgramMidway) { std::_Exit(0); }

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    if (const char* forced = std::getenv("KF_PROBE_EXIT_CODE")) return std::atoi(forced);
    return code;
}
