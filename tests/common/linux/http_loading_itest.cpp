// libcurl and the libraries it brings are loaded at the client's first request, not when the
// program starts or makes a client: a start with nothing to ask the service pays nothing for
// them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/http.h"
#include "support/child_process.h"
#include "support/raw_service.h"

namespace kf {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildMark = "KF_HTTP_LOADING_CHILD";

TEST(HttpLoading, LibcurlIsLoadedAtTheFirstRequestAndNotBefore) {
    if (std::getenv(kChildMark)) {
        // A fresh process: nothing before this test has made a request.
        EXPECT_FALSE(testing::library_mapped("libcurl")) << "loaded at start";
        const HttpClient client({"Kelpford-Helper/1.2.0", 20s});
        EXPECT_FALSE(testing::library_mapped("libcurl")) << "loaded when a client was made";
        testing::RawService svc;
        HttpRequest req;
        req.url = svc.base_url() + "/api/health";
        const auto res = client.send(req);
        ASSERT_TRUE(res.transport_ok()) << res.error_text;
        EXPECT_EQ(res.status, 200);
        EXPECT_TRUE(testing::library_mapped("libcurl")) << "answered without libcurl?";
        return;
    }
    // Run in a process of its own, which no earlier test of this program has touched.
    const auto run = testing::run_test_freshly("HttpLoading.LibcurlIsLoadedAtTheFirstRequestAndNotBefore", kChildMark);
    EXPECT_EQ(run.exit_code, 0) << run.text;
    EXPECT_NE(run.text.find("[  PASSED  ] 1 test"), std::string::npos) << run.text;
}

}  // namespace
}  // namespace kf
