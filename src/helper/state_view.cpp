#include "helper/state_view.h"

#include <map>
#include <mutex>

#include "helper/activity.h"
#include "common/utf8.h"

namespace kf::helper {

namespace {

constexpr size_t kTrayWorkingChars = 48;

json folder_to_json(const Folder& f) { return json{{"key", f.key}, {"path", f.path}, {"label", f.label}}; }

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Emits of one Helper are delivered one at a time and the last delivery is always built
// after the last request, so a stale view never wins over a newer one. No lock is held
// while the shell is called: an emit that arrives during a delivery only marks the state
// changed, and the delivering thread builds and sends one more view.
struct EmitSlot {
    bool delivering = false;
    bool dirty = false;
    platform::Services app;
};
std::mutex g_emit_mu;
std::map<const Helper*, EmitSlot>& emit_slots() {
    static std::map<const Helper*, EmitSlot> slots;
    return slots;
}

void deliver(const json& view, const platform::Services& app) {
    if (!app.shell) return;
    app.shell->set_tray_item(kTrayHelperStatus, helper_tray_status_text(view), std::nullopt, std::nullopt);
    const bool paused = view.value("paused", false);
    const bool enrolled = view.value("enrolled", false);
    app.shell->set_tray_item(kTrayHelperPause, kTrayHelperPauseText, paused, enrolled);
    const bool is_working = string_member(view, "working").has_value();
    app.shell->set_tray_tooltip(is_working ? "Kelpford: your AI team is working" : "Kelpford");
    app.shell->emit_event(kHelperWindow, kHelperStateEvent, view);
}

}  // namespace

json consents_to_json(const Consents& c) {
    return json{{"fix", c.fix},
                {"tasks", c.tasks},
                {"screen", c.screen},
                {"auto", c.auto_},
                {"owner_approvals", c.owner_approvals}};
}

HelperStateView helper_state_view(Helper& h) {
    json view = json::object();
    {
        std::lock_guard lock(h.mu);
        if (!h.device) {
            view["enrolled"] = false;
            view["pending_code"] = optional_text(h.pending_code);
            view["error"] = optional_text(h.error);
            return view;
        }
        const Saved& d = *h.device;
        view["enrolled"] = true;
        view["name"] = d.name;
        view["workspace"] = d.workspace;
        view["consents"] = consents_to_json(d.consents);
        view["owner_hint"] = optional_text(d.owner_hint);
        view["show_banner"] = !d.banner_dismissed;
        json folders = json::array();
        for (const auto& f : d.folders) folders.push_back(folder_to_json(f));
        view["folders"] = std::move(folders);
        view["working"] = optional_text(h.working);
        view["error"] = optional_text(h.error);
        auto member = [&](const char* key, const json& absent) -> json {
            const json* m = find_member(h.server, key);
            return m ? *m : absent;
        };
        view["stop"] = member("stop", nullptr);
        for (const char* list : {"waiting_for_you", "sessions_waiting_for_you", "open_visits", "guides"})
            view[list] = member(list, json::array());
        view["online"] = !h.server.is_null();
        json log = json::array();
        for (const auto& e : h.log) log.push_back(activity_entry_to_json(e));
        view["log"] = std::move(log);
    }
    view["paused"] = h.paused.load();
    return view;
}

std::string helper_tray_status_text(const json& view) {
    if (member_or_null(view, "enrolled") != true) return "Remote Helper: not set up";
    if (auto working = string_member(view, "working"))
        return "Your AI team is working: " + utf8_prefix(*working, kTrayWorkingChars);
    if (member_or_null(view, "paused") == true) return "Remote Helper: paused";
    if (string_member(view, "stop")) return "Remote Helper: on hold";
    return "Remote Helper: ready";
}

void emit_helper_state(Helper& h, const platform::Services& app) {
    std::unique_lock lock(g_emit_mu);
    EmitSlot& slot = emit_slots()[&h];
    slot.dirty = true;
    slot.app = app;
    if (slot.delivering) return;
    slot.delivering = true;
    while (slot.dirty) {
        slot.dirty = false;
        platform::Services target = slot.app;
        lock.unlock();
        try {
            deliver(helper_state_view(h), target);
        } catch (...) {
            // Best effort: a failing tray or window never stops later emits.
        }
        lock.lock();
    }
    emit_slots().erase(&h);
}

void open_helper_window(const platform::Services& app) {
    if (app.shell) app.shell->open_window(kHelperWindow);
}

void open_helper_window(Helper& h, const platform::Services& app) {
    open_helper_window(app);
    // An open page repaints at once; a page still loading asks for helper_state itself.
    emit_helper_state(h, app);
}

}  // namespace kf::helper
