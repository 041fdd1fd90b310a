#include "routes.h"

#include "common/version.h"

namespace kf::devservice {

// The release feed names the version this build already is, so "Check for updates"
// answers that Kelpford is up to date.
void add_update_routes(httplib::Server& server, const DevOptions& opts) {
    const std::string version(kAppVersion);
    std::string manifest = R"({"version":")" + version +
                           R"(","notes":"Development build","pub_date":"2026-12-01T00:00:00Z",)"
                           R"("platforms":{"linux-x86_64":{"url":")" +
                           opts.base_url + "/desktop/kelpford-" + version +
                           R"(-linux-x86_64.tar.gz","signature":""}}})";
    server.Get("/desktop/latest.json", [manifest](const httplib::Request&, httplib::Response& res) {
        res.set_content(manifest, "application/json");
    });
}

}  // namespace kf::devservice
