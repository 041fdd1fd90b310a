#pragma once
// The file tasks' names for the common result type.
#include <optional>
#include <string>

#include "common/result.h"

namespace kf::actions::files {

using Refusal = kf::Failure;
inline Refusal refuse(std::string sentence) { return kf::fail(std::move(sentence)); }

template <class T>
using Checked = kf::Result<T>;

// Nothing on success, otherwise the system's error text.
using Fault = std::optional<std::string>;

}  // namespace kf::actions::files
