// The file tasks of Windows: the shareable folders are judged by the path rules alone (the
// profile folders are refused there), and the Recycle Bin is the shell's own.
#include "actions/files/tasks.h"

namespace kf::actions::files {

FileTaskEnv system_file_task_env() {
    FileTaskEnv env;
    env.fs = system_file_system().get();
    return env;
}

}  // namespace kf::actions::files
