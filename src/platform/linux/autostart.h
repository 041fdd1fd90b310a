#pragma once
// Start at login through an XDG autostart entry (~/.config/autostart/<app-id>.desktop).
#include <filesystem>
#include <optional>
#include <string>

#include "platform/autostart.h"

namespace kf::platform {

class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::string app_id, std::string exe_path);
    bool enable() override;
    bool disable() override;
    bool is_enabled() override;
    std::optional<bool> state() override;
    bool has_choice() override;
    std::optional<std::filesystem::path> entry_path() const;
    // Names `exe_path` from now on; an entry already written is rewritten to name it too,
    // keeping its on or off.
    void point_at(const std::string& exe_path) override;

private:
    std::string app_id_;
    std::string exe_;
};

}  // namespace kf::platform
