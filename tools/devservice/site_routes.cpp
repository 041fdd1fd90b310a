/*
 * Serves the health check, a handful of fixed pages and a redirect from the root to the welcome
 * page. Each page's HTML is built once by wrapping its title and body in a shared template, and a
 * copy is captured by its route handler.
 */
#include <string>

#include "routes.h"

namespace kf::devservice {

namespace {
// The title goes into both the window title and the h1, followed by the body and the shared footer
// note.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           " — Kelpford (development)</title>"
           "<style>body{font-family:sans-serif;margin:2rem;color:#123}h1{color:#0b6b5a}"
           ".note{color:#666;font-size:.9rem}</style></head><body><h1>" +
           title + "</h1>" + body +
           "<p class=\"note\">This is the development service running on this computer.</p></body></html>";
}
}  // namespace

void add_site_routes(httplib::Server& server, const DevOptions&) {
    // Answers {"ok":true} for every request.
    server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    struct Page {
        const char* path;
        const char* title;
        const char* body;
    };
    static const Page pages[] = {
        {"/dashboard-welcome.html", "Welcome to Kelpford",
         "<p>Your team's dashboard. From here you look after the business's computers and meetings.</p>"
         "<ul><li><a href=\"/team-room.html\">Team room</a></li><li><a href=\"/audit.html\">Audit</a></li>"
         "<li><a href=\"/meetings.html\">Meetings</a></li></ul>"},
        {"/team-room.html", "Team room", "<p>Live help and the team's conversations.</p>"},
        {"/audit.html", "Audit", "<p>What was done on the business's computers.</p>"},
        {"/desktop-auth.html", "Signed in", "<p>This computer is now signed in.</p>"},
        {"/help/remote-helper.html", "Remote Helper help", "<p>How the Remote Helper works.</p>"},
        {"/privacy.html", "Privacy", "<p>What the service keeps.</p>"},
    };
    // The HTML is built once here and captured by value, so each request serves the stored string
    // without rebuilding it.
    for (const auto& p : pages) {
        std::string html = page(p.title, p.body);
        server.Get(p.path, [html](const httplib::Request&, httplib::Response& res) {
            res.set_content(html, "text/html; charset=utf-8");
        });
    }
    // The root only redirects, so opening the base URL lands on the welcome page.
    server.Get("/",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/dashboard-welcome.html"); });
}

}  // namespace kf::devservice
