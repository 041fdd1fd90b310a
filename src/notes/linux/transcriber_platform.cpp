#include <cstring>

#include "notes/transcriber_files.h"

namespace kf::notes {

const char* const kTranscriberProgram = "whisper-cli";

bool transcriber_file_allowed(const std::string& name) {
    // The Linux package: the program and the shared libraries it loads from its own folder
    // (libwhisper under its versioned name, the ggml core, base and CPU back ends).
    if (name == "whisper-cli") return true;
    if (name.starts_with("libwhisper.so")) {
        std::string rest = name.substr(std::strlen("libwhisper.so"));
        return rest.empty() || (rest[0] == '.' && rest.find_first_not_of("0123456789.") == std::string::npos);
    }
    if (name == "libggml.so" || name == "libggml-base.so" || name == "libggml-cpu.so") return true;
    return name.starts_with("libggml-cpu-") && name.ends_with(".so");
}

std::vector<std::pair<std::string, std::string>> transcriber_environment(const std::filesystem::path& whisper_folder) {
    return {{"LD_LIBRARY_PATH", transcriber_library_path(whisper_folder)}};
}

}  // namespace kf::notes
