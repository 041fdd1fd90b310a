/*
 * Gives back a system program's name unchanged, leaving the PATH lookup to the process runner.
 */
#include "platform/system_programs.h"

namespace kf::platform {

std::string system_program_path(const std::string& program) { return program; }

}  // namespace kf::platform
