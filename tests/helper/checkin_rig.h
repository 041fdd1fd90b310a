#pragma once
// A connected Remote Helper against the fake service, on virtual time.
#include <chrono>
#include <functional>
#include <thread>

#include "fake_service/fake_service.h"
#include "helper/jobs.h"
#include "helper/record.h"
#include "helper/requests.h"
#include "record_fakes.h"

namespace kf::helper::coretest {

inline constexpr const char* kTestSecret = "test-signing-secret";
inline constexpr const char* kTestToken = "device-token-1";

class FakeOpener : public platform::Opener {
public:
    bool open_url(const std::string& url) override {
        std::lock_guard lk(mu);
        opened.push_back(url);
        return true;
    }
    std::mutex mu;
    std::vector<std::string> opened;
};

// Member order matters: the fakes (and their runtime) go first, so any loop has ended
// before the Helper it uses is destroyed.
struct Rig {
    kf::testing::FakeService svc;
    TempDir dir;
    Helper h;
    Fakes f;
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();

    // `timeout`: each request's limit; replies of tens of megabytes need room on a busy machine.
    explicit Rig(std::chrono::seconds timeout = std::chrono::seconds(5))
        : h(HttpClient({"Kelpford-Helper/test", timeout}), svc.base_url(), dir.path / "cfg") {
        f.app.opener = opener;
    }

    std::filesystem::path record_path() const { return *helper_state_path(h); }

    // Stores a record with protected credentials, as an enrolment would, and saves it.
    void connect(std::uint64_t device_id, Consents consents = {true, true, true, false, false}, bool paused = false) {
        Saved s;
        s.device_id = device_id;
        s.name = "Front desk";
        s.workspace = "Harbour Bakery";
        s.token = *protect_secret(f.app, kTestToken);
        s.secret = *protect_secret(f.app, kTestSecret);
        s.paused = paused;
        s.consents = consents;
        {
            std::lock_guard lk(h.mu);
            h.device = s;
        }
        h.paused.store(paused);
        save_helper_state(h);
    }

    // A job for `device_id`, signed with the test secret after `extra` is merged in.
    static json signed_job(std::uint64_t job_id, std::uint64_t device_id, const std::string& action,
                           const json& extra = json::object()) {
        json job{{"job_id", job_id},
                 {"device_id", device_id},
                 {"client_id", 3u},
                 {"action", action},
                 {"args_json", "{}"},
                 {"nonce", "n-" + std::to_string(job_id)},
                 {"expires_at", "2030-01-01 00:00:00"},
                 {"what", "Job " + std::to_string(job_id)}};
        for (auto& [k, v] : extra.items()) job[k] = v;
        job["sig"] = job_signature(job, kTestSecret);
        return job;
    }

    // Bodies of the requests that reached the device route with the given action.
    std::vector<json> sent(const std::string& action) const {
        std::vector<json> out;
        for (const auto& r : svc.requests_to(kDevicePath)) {
            auto j = json::parse(r.body, nullptr, false);
            if (j.is_object() && j.value("action", "") == action) out.push_back(j);
        }
        return out;
    }

    std::optional<std::string> error() {
        std::lock_guard lk(h.mu);
        return h.error;
    }
};

// Polls `pred` in real time until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace kf::helper::coretest
