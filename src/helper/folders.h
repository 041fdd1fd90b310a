#pragma once
// The folders the person shares with their helpers. Every change is sent to the service
// and stored here only once the service has confirmed exactly the same set of folders.
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "helper/helper_state.h"
#include "helper/sentences.h"
#include "platform/services.h"

namespace kf::helper {

// "{path} cannot be shared. …" for a folder the path rules refuse.
std::string folder_refused_sentence(const std::string& path);

// Checks and normalises `wanted` (keys recomputed, first of a key wins, empty labels named
// after the folder), sends it to the service and stores it when the service answers with
// the same keys. Answers the new state view. Blocking: run on a task.
Result<json> sync_folders(Helper& h, const platform::Services& app, const std::vector<Folder>& wanted);

// Asks the person for a folder (on the blocking pool) and shares it.
Result<json> helper_add_folder(Helper& h, const platform::Services& app);

// Stops sharing the folder with this key.
Result<json> helper_remove_folder(Helper& h, const platform::Services& app, const std::string& key);

}  // namespace kf::helper
