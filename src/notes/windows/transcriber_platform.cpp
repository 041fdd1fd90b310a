#include "notes/transcriber_files.h"

namespace kf::notes {

const char* const kTranscriberProgram = "whisper-cli.exe";

bool transcriber_file_allowed(const std::string& name) {
    // The Windows package: the program and the DLLs it loads from its own folder (the ggml
    // core, base and CPU back ends for each processor family).
    if (name == "whisper-cli.exe" || name == "whisper.dll" || name == "ggml.dll" || name == "ggml-base.dll")
        return true;
    return name.starts_with("ggml-cpu-") && name.ends_with(".dll");
}

std::vector<std::pair<std::string, std::string>> transcriber_environment(const std::filesystem::path&) { return {}; }

}  // namespace kf::notes
