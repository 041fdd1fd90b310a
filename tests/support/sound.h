#pragma once
// Tests that need a sound server (the private one scripts/ci-audio starts) skip without one on a
// developer's machine. A run that sets KF_REQUIRE_SOUND (CI does) counts a missing server as a
// failure instead: a quiet skip there would pass the run with the sound paths never tried.
#include <gtest/gtest.h>

#include <cstdlib>

#define KF_SKIP_WITHOUT_SOUND(available, reason)                                               \
    do {                                                                                       \
        if (!(available)) {                                                                    \
            if (std::getenv("KF_REQUIRE_SOUND") != nullptr)                                    \
                FAIL() << "this run requires a sound server, and there is none: " << (reason); \
            GTEST_SKIP() << (reason);                                                          \
        }                                                                                      \
    } while (false)
