// remote-helper.json comes from disk, where anything may have been written to it: the
// reader must refuse what it cannot take without crashing, and whatever it accepts must
// survive a write and a read unchanged (or a restart would lose or alter the record).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "helper/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kf::helper;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = record_from_text(text);
    if (!record) return 0;
    if (record->executed.size() > kMaxExecuted * 4) return 0;  // keep each run short
    const std::string written = record_to_text(*record);
    auto again = record_from_text(written);
    if (!again || !(*again == *record)) {
        std::fprintf(stderr, "record changed across a write and a read:\n%s\n", written.c_str());
        std::abort();
    }
    if (record_to_text(*again) != written) {
        std::fprintf(stderr, "record's file form is not stable:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
