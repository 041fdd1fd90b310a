#include <gtest/gtest.h>

#include <string>

#include "notes/capture.h"

namespace kf::notes {
namespace {

// Linux has no one settings page for the microphone: the sentence sends the person to the
// desktop's sound settings.
TEST(CaptureSentence, PointsAtTheSystemsSoundSettings) {
    EXPECT_NE(std::string(kCaptureOpenFailed).find("Check your system's sound settings."), std::string::npos);
}

}  // namespace
}  // namespace kf::notes
