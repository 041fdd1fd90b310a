#pragma once
// Each subsystem's routes of the development service live in their own file.
#include <httplib.h>

#include <string>

namespace kf::devservice {

struct DevOptions {
    std::string base_url;  // e.g. "http://127.0.0.1:8765"
    bool scenario = true;  // play the scripted scenario (enrolment code, a few jobs)
};

void add_site_routes(httplib::Server& server, const DevOptions& opts);    // health, dashboard pages
void add_helper_routes(httplib::Server& server, const DevOptions& opts);  // /api/remote/...
void add_notes_routes(httplib::Server& server, const DevOptions& opts);   // meetings page, capture, dev transcriber
void add_update_routes(httplib::Server& server, const DevOptions& opts);  // /desktop/latest.json

}  // namespace kf::devservice
