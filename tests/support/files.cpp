#include "support/files.h"

#include <fstream>
#include <sstream>

#include "common/utf8_path.h"

namespace kf::testing {

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_fixture(std::string_view relative) {
    std::string dir = KF_FIXTURES_DIR;
#ifdef _WIN32
    // The build names the folder by its Linux path; Wine shows the Linux root as drive Z:.
    if (dir.starts_with('/')) dir = "Z:" + dir;
#endif
    return read_bytes(path_from_utf8(dir) / path_from_utf8(relative));
}

}  // namespace kf::testing
