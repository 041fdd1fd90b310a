#include <gtest/gtest.h>

#include <string>

#include "notes/capture.h"

namespace kf::notes {
namespace {

// Windows keeps the microphone's permission on one settings page: the sentence names it.
TEST(CaptureSentence, PointsAtTheMicrophonePrivacySettings) {
    EXPECT_EQ(std::string(kCaptureOpenFailed),
              "Couldn't open the microphone or the computer's sound. Check Windows Settings > Privacy > Microphone.");
}

}  // namespace
}  // namespace kf::notes
