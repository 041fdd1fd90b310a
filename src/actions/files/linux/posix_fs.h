#pragma once
// This platform's own form of the file-system layer, beside the one `system_file_system`
// answers.
#include <memory>

#include "actions/files/fs.h"

namespace kf::actions::files {

// The same file system as on a kernel without openat2: folders are opened by a walk from
// the base, one O_NOFOLLOW|O_DIRECTORY open per name.
std::shared_ptr<FileSystem> walking_file_system();

}  // namespace kf::actions::files
