// WASAPI capture against the sound server Wine talks to: the private PulseAudio server of
// scripts/ci-audio (PULSE_SERVER), whose default source stands in for the microphone.
#include "platform/windows/wasapi_capture.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/windows/win32.h"
#include "platform/windows/wine.h"
#include "support/sound.h"

namespace kf::platform::win {
namespace {

using namespace std::chrono_literals;

TEST(WindowsCapture, OpensTheDefaultMicrophoneAndDeliversWholeFrames) {
    if (std::getenv("KF_EXPECT_NO_SOUND")) GTEST_SKIP() << "a run without a sound server";
    KF_SKIP_WITHOUT_SOUND(std::getenv("PULSE_SERVER") != nullptr,
                          "no private sound server: run eval \"$(scripts/ci-audio)\" first");
    auto format = default_capture_format(CaptureEndpoint::Microphone);
    ASSERT_TRUE(format) << format.error();
    EXPECT_GT(format->rate, 0u);
    EXPECT_GT(format->channels, 0u);
    EXPECT_NE(format->sample, CaptureSample::Other);
    EXPECT_EQ(format->bytes_per_frame % format->channels, 0u);

    std::atomic<std::size_t> bytes{0}, odd{0};
    std::atomic<int> errors{0};
    auto stream = start_capture(
        CaptureEndpoint::Microphone,
        [&](const void*, std::size_t n) {
            bytes += n;
            if (n % format->bytes_per_frame) ++odd;
        },
        [&] { ++errors; });
    ASSERT_TRUE(stream) << stream.error();
    // About half a second of sound (the null sink's monitor delivers silence in real time).
    const std::size_t want = format->rate / 4 * format->bytes_per_frame;
    for (int i = 0; i < 100 && bytes < want; ++i) std::this_thread::sleep_for(50ms);
    (*stream).reset();  // stops the capture
    const std::size_t after_stop = bytes;
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(bytes.load(), want);
    EXPECT_EQ(bytes.load(), after_stop) << "data came after the stream was destroyed";
    EXPECT_EQ(odd.load(), 0u);
    EXPECT_EQ(errors.load(), 0);
}

// Run by ctest with PULSE_SERVER pointing nowhere (see tests/CMakeLists.txt).
TEST(WindowsCapture, NoSoundServerMeansNoMicrophone) {
    if (!std::getenv("KF_EXPECT_NO_SOUND")) GTEST_SKIP() << "only with KF_EXPECT_NO_SOUND=1 and no sound server";
    auto format = default_capture_format(CaptureEndpoint::Microphone);
    EXPECT_FALSE(format);
    EXPECT_EQ(format.error(), "No microphone");
    auto stream = start_capture(
        CaptureEndpoint::Microphone, [](const void*, std::size_t) {}, [] {});
    EXPECT_FALSE(stream);
    EXPECT_EQ(stream.error(), "No microphone");
}

TEST(WindowsCapture, LoopbackOfTheDefaultOutput) {
    if (test::under_wine()) GTEST_SKIP() << "needs a real Windows machine: Wine does not implement loopback capture";
    auto format = default_capture_format(CaptureEndpoint::Loopback);
    ASSERT_TRUE(format) << format.error();
    std::atomic<std::size_t> bytes{0};
    auto stream = start_capture(
        CaptureEndpoint::Loopback, [&](const void*, std::size_t n) { bytes += n; }, [] {});
    ASSERT_TRUE(stream) << stream.error();
    // Silence is captured too: the stream is drained on a timer when nothing plays.
    for (int i = 0; i < 100 && bytes == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(bytes.load(), 0u);
}

}  // namespace
}  // namespace kf::platform::win
