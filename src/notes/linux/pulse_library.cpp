#include "notes/linux/pulse_library.h"

#include <dlfcn.h>

#include <mutex>

#include "common/linux/library_calls.h"

#include "notes/linux/pulse_source.h"
#include "notes/sentences.h"

namespace kf::notes::pulse_detail {

namespace {

// libpulse's run-time name (the soname its packages install), not the development link.
std::string& library_file() {
    static std::string file = "libpulse.so.0";
    return file;
}

struct Loaded {
    PulseApi api;
    std::string error;  // empty once every function was found
};

Loaded open_library() {
    Loaded out;
    // Local: its symbols stay out of the program's namespace, so nothing else binds to them.
    void* lib = ::dlopen(library_file().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        out.error = kSoundLibraryMissing;
        return out;
    }
#define KF_PULSE_FIND(name)                                                      \
    if (!find_library_call(lib, "pa_" #name, out.api.name) && out.error.empty()) \
        out.error = sound_library_incomplete("pa_" #name);
    KF_PULSE_FUNCTIONS(KF_PULSE_FIND)
#undef KF_PULSE_FIND
    // A library missing a function is of no use; with nothing of it in use it can go. A
    // library that loaded stays for the program's life: its loop threads and callbacks may
    // outlive any one capture.
    if (!out.error.empty()) ::dlclose(lib);
    return out;
}

}  // namespace

Result<const PulseApi*> load_pulse() {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = open_library(); });
    if (!loaded.error.empty()) return fail(loaded.error);
    return &loaded.api;
}

void set_pulse_library_for_tests(std::string file) { library_file() = std::move(file); }

}  // namespace kf::notes::pulse_detail
