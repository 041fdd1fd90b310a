// kelpford-devservice: answers the service's requests on loopback so Kelpford can be
// run and tried by hand without the real service.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "routes.h"

namespace {
// Set to the server in main before the handlers are installed, so SIGINT or SIGTERM stops it and
// listen_after_bind returns; the null check covers a signal arriving earlier.
httplib::Server* g_server = nullptr;
void on_signal(int) {
    if (g_server) g_server->stop();
}
}  // namespace

int main(int argc, char** argv) {
    int port = 8765;
    bool scenario = true;
    // Unknown arguments are skipped, and a trailing --port with no value is ignored, which leaves
    // the port at 8765.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--quiet-scenario") {
            scenario = false;
        } else if (a == "--help") {
            std::printf("usage: kelpford-devservice [--port N] [--quiet-scenario]\n");
            return 0;
        }
    }
    // std::atoi yields 0 for a non-numeric value, so "--port abc" ends here with exit code 2.
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "invalid port\n");
        return 2;
    }
    httplib::Server server;
    kf::devservice::DevOptions opts{"http://127.0.0.1:" + std::to_string(port), scenario};
    kf::devservice::add_site_routes(server, opts);
    kf::devservice::add_helper_routes(server, opts);
    kf::devservice::add_notes_routes(server, opts);
    kf::devservice::add_update_routes(server, opts);
    // Prints one line per finished request, e.g. "GET /api/health -> 200".
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::printf("%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
        std::fflush(stdout);
    });
    g_server = &server;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Loopback only: this service has no authentication worth the name.
    if (!server.bind_to_port("127.0.0.1", port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("Kelpford development service on http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
