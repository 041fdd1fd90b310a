#pragma once
// Stand-ins for the platform's services that only record what they were asked.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"

namespace kf::testing {

// Records every notification (title, body) instead of showing it; safe from any thread.
class FakeNotifier : public platform::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mu);
        shown.emplace_back(title, body);
    }
    std::vector<std::pair<std::string, std::string>> all() const {
        std::lock_guard lock(mu);
        return shown;
    }
    mutable std::mutex mu;
    std::vector<std::pair<std::string, std::string>> shown;
};

}  // namespace kf::testing
