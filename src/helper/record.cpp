#include "helper/record.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/utf8_path.h"
#include "helper/checkin.h"
#include "helper/state_view.h"
#include "common/utf8.h"

namespace kf::helper {

namespace {

// Each reader gives nothing for a value of the wrong type.
std::optional<std::uint64_t> as_u64(const json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
}
std::optional<std::string> as_string(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}
std::optional<bool> as_bool(const json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

// A record given either as an object (keys in any order, unknown keys skipped) or as an
// array of its values in field order (optional trailing fields may be left out). Both
// forms are turned into one value per field, nothing for an absent field.
std::optional<std::vector<const json*>> fields_of(const json& v, const std::vector<const char*>& names,
                                                  size_t required) {
    std::vector<const json*> out(names.size(), nullptr);
    if (v.is_object()) {
        for (size_t i = 0; i < names.size(); ++i) {
            auto it = v.find(names[i]);
            if (it != v.end()) out[i] = &*it;
        }
        for (size_t i = 0; i < required; ++i)
            if (!out[i]) return std::nullopt;
        return out;
    }
    if (v.is_array()) {
        if (v.size() < required || v.size() > names.size()) return std::nullopt;
        for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
        return out;
    }
    return std::nullopt;
}

std::optional<Consents> consents_from(const json& v) {
    auto f = fields_of(v, {"fix", "tasks", "screen", "auto", "owner_approvals"}, 4);
    if (!f) return std::nullopt;
    Consents c;
    bool* dest[] = {&c.fix, &c.tasks, &c.screen, &c.auto_, &c.owner_approvals};
    for (size_t i = 0; i < 5; ++i) {
        if (!(*f)[i]) continue;
        auto b = as_bool(*(*f)[i]);
        if (!b) return std::nullopt;
        *dest[i] = *b;
    }
    return c;
}

std::optional<Folder> folder_from(const json& v) {
    auto f = fields_of(v, {"key", "path", "label"}, 3);
    if (!f) return std::nullopt;
    auto key = as_string(*(*f)[0]);
    auto path = as_string(*(*f)[1]);
    auto label = as_string(*(*f)[2]);
    if (!key || !path || !label) return std::nullopt;
    return Folder{*key, *path, *label};
}

std::optional<Saved> saved_from(const json& v) {
    auto f = fields_of(v,
                       {"device_id", "name", "workspace", "token", "secret", "paused", "consents", "folders",
                        "executed", "owner_hint", "banner_dismissed"},
                       9);
    if (!f) return std::nullopt;
    const auto& x = *f;
    Saved s;
    auto id = as_u64(*x[0]);
    auto name = as_string(*x[1]);
    auto workspace = as_string(*x[2]);
    auto token = as_string(*x[3]);
    auto secret = as_string(*x[4]);
    auto paused = as_bool(*x[5]);
    auto consents = consents_from(*x[6]);
    if (!id || !name || !workspace || !token || !secret || !paused || !consents) return std::nullopt;
    if (!x[7]->is_array() || !x[8]->is_array()) return std::nullopt;
    for (const auto& e : *x[7]) {
        auto folder = folder_from(e);
        if (!folder) return std::nullopt;
        s.folders.push_back(std::move(*folder));
    }
    for (const auto& e : *x[8]) {
        auto n = as_u64(e);
        if (!n) return std::nullopt;
        s.executed.push_back(*n);
    }
    if (x[9] && !x[9]->is_null()) {
        auto hint = as_string(*x[9]);
        if (!hint) return std::nullopt;
        s.owner_hint = std::move(*hint);
    }
    if (x[10]) {
        auto b = as_bool(*x[10]);
        if (!b) return std::nullopt;
        s.banner_dismissed = *b;
    }
    s.device_id = *id;
    s.name = std::move(*name);
    s.workspace = std::move(*workspace);
    s.token = std::move(*token);
    s.secret = std::move(*secret);
    s.paused = *paused;
    s.consents = *consents;
    return s;
}

}  // namespace

std::optional<std::filesystem::path> helper_state_path(const Helper& h) {
    if (!h.data_dir || h.data_dir->empty()) return std::nullopt;
    return *h.data_dir / kRecordFileName;
}

std::string record_to_text(const Saved& r) {
    ordered_json consents = ordered_json::object();
    consents["fix"] = r.consents.fix;
    consents["tasks"] = r.consents.tasks;
    consents["screen"] = r.consents.screen;
    consents["auto"] = r.consents.auto_;
    consents["owner_approvals"] = r.consents.owner_approvals;
    ordered_json folders = ordered_json::array();
    for (const auto& f : r.folders) {
        ordered_json o = ordered_json::object();
        o["key"] = f.key;
        o["path"] = f.path;
        o["label"] = f.label;
        folders.push_back(std::move(o));
    }
    ordered_json executed = ordered_json::array();
    for (auto id : r.executed) executed.push_back(id);
    ordered_json o = ordered_json::object();
    o["device_id"] = r.device_id;
    o["name"] = r.name;
    o["workspace"] = r.workspace;
    o["token"] = r.token;
    o["secret"] = r.secret;
    o["paused"] = r.paused;
    o["consents"] = std::move(consents);
    o["folders"] = std::move(folders);
    o["executed"] = std::move(executed);
    o["owner_hint"] = r.owner_hint ? ordered_json(*r.owner_hint) : ordered_json(nullptr);
    o["banner_dismissed"] = r.banner_dismissed;
    return to_pretty(o);
}

std::optional<Saved> record_from_text(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    // Refuses a byte-order mark, a repeated key at any depth and anything after the value
    // other than white space.
    auto v = parse_json_strict(text, StrictJsonOptions{});
    if (!v) return std::nullopt;
    return saved_from(*v);
}

std::optional<Saved> load_helper_state(const Helper& h) {
    auto path = helper_state_path(h);
    if (!path) return std::nullopt;
    auto text = read_file(*path);
    if (!text.ok()) return std::nullopt;
    return record_from_text(*text);
}

void save_helper_state(Helper& h) {
    auto path = helper_state_path(h);
    if (!path) return;
    // Held from the copy to the rename, so a save that copied an older record can never
    // land after one that copied a newer record.
    std::lock_guard save(h.save_mu);
    std::optional<Saved> copy;
    {
        std::lock_guard lk(h.mu);
        copy = h.device;
    }
    if (!copy) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);  // a missing file is what we want anyway
        return;
    }
    ensure_private_dir(path->parent_path());
    // A save that fails keeps the record before it; the next change saves again.
    static_cast<void>(atomic_write_file(*path, record_to_text(*copy)));
}

std::optional<std::string> protect_secret(const platform::Services& app, const std::string& plain) {
    if (!app.protection) return std::nullopt;
    auto blob = app.protection->protect(plain);
    if (!blob) return std::nullopt;
    return base64_encode(*blob);
}

std::optional<std::string> unprotect_secret(const platform::Services& app, std::string_view protected_text) {
    if (!app.protection) return std::nullopt;
    auto blob = base64_decode(protected_text);
    if (!blob) return std::nullopt;
    auto plain = app.protection->unprotect(*blob);
    if (!plain || !valid_utf8(*plain)) return std::nullopt;
    return plain;
}

std::optional<DeviceCredentials> device_credentials(const Helper& h, const platform::Services& app) {
    std::optional<Saved> copy;
    {
        std::lock_guard lk(h.mu);
        copy = h.device;
    }
    if (!copy) return std::nullopt;
    auto token = unprotect_secret(app, copy->token);
    if (!token) return std::nullopt;
    auto secret = unprotect_secret(app, copy->secret);
    if (!secret) return std::nullopt;
    return DeviceCredentials{std::move(*copy), std::move(*token), std::move(*secret)};
}

void remove_stale_record_copies(const Helper& h) {
    if (!h.data_dir) return;
    // A save interrupted by a crash leaves its temporary copy, sealed credentials and all.
    // Only this process saves the record, and it has not saved yet.
    const std::string prefix = std::string(".") + kRecordFileName + ".tmp-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*h.data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        std::error_code type_ec;
        if (name.rfind(prefix, 0) == 0 && it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) {
            std::error_code rm_ec;
            std::filesystem::remove(it->path(), rm_ec);
        }
    }
}

void init_helper(Helper& h, const platform::Services& app) {
    remove_stale_record_copies(h);
    auto record = load_helper_state(h);
    {
        // The switch and the record change together, so no reader sees one without the other.
        std::lock_guard lk(h.mu);
        if (record) h.paused.store(record->paused);
        h.device = std::move(record);
    }
    emit_helper_state(h, app);
    auto services = app;
    app.runtime->spawn([&h, services] { check_in_loop(h, services); });
}

}  // namespace kf::helper
