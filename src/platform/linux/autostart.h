#pragma once
// Start at login through an XDG autostart entry (~/.config/autostart/<app-id>.desktop).
#include <filesystem>
#include <optional>
#include <string>

#include "platform/services.h"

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

private:
    std::string app_id_;
    std::string exe_;
};

}  // namespace kf::platform
