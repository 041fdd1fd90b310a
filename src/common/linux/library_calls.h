#pragma once
// Libraries the program loads when a part of it first needs them rather than at start-up
// (libcurl, libsecret, libpulse): their functions are found by name into a table of pointers.
#include <dlfcn.h>

namespace kf {

// Sets `out` to the function `name` of the opened library `lib`; false when it has none.
template <typename F>
bool find_library_call(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

}  // namespace kf
