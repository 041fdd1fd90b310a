#include "helper/record.h"

#include <array>
#include <cerrno>
#include <set>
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

// The names the reader knows, in field order.
constexpr std::array kRecordNames = {"device_id", "name",    "workspace", "token",      "secret",          "paused",
                                     "consents",  "folders", "executed",  "owner_hint", "banner_dismissed"};
constexpr std::array kConsentNames = {"fix", "tasks", "screen", "auto", "owner_approvals"};
constexpr std::array kFolderNames = {"key", "path", "label", "real_path", "volume", "file_id"};
constexpr size_t kConsentsField = 6;
constexpr size_t kFoldersField = 7;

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
        for (size_t i = 0; i < names.size(); ++i) out[i] = find_member(v, names[i]);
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
    auto f = fields_of(v, {kFolderNames.begin(), kFolderNames.end()}, 3);
    if (!f) return std::nullopt;
    const auto& x = *f;
    auto key = as_string(*x[0]);
    auto path = as_string(*x[1]);
    auto label = as_string(*x[2]);
    if (!key || !path || !label) return std::nullopt;
    Folder folder{*key, *path, *label, std::nullopt};
    // What the folder was when shared: the three together, or none (a record from before).
    if (x[3] || x[4] || x[5]) {
        if (!x[3] || !x[4] || !x[5]) return std::nullopt;
        auto real = as_string(*x[3]);
        auto volume = as_u64(*x[4]);
        auto file_id = as_u64(*x[5]);
        if (!real || !volume || !file_id) return std::nullopt;
        folder.identity = FolderIdentity{*real, *volume, *file_id};
    }
    return folder;
}

// Where a value sits in the record, which decides whether the reader keeps it.
enum class Place { Record, Consents, FolderList, Folder, Kept, Skipped };

template <size_t N>
std::optional<size_t> name_index(const std::array<const char*, N>& names, std::string_view key) {
    for (size_t i = 0; i < N; ++i)
        if (key == names[i]) return i;
    return std::nullopt;
}

// Builds the record's JSON value from the parser's events, keeping only what the reader
// knows: the value of an unknown key is passed over unbuilt, however deep it nests, so
// nothing in it can exhaust the stack or refuse the record. Repeated keys are refused at
// every depth, passed-over values included.
class RecordBuilder : public nlohmann::json_sax<json> {
public:
    json result;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object(), true); }
    bool start_array(std::size_t) override { return open(json::array(), false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (!f.keys.insert(k).second) return false;
        f.key = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        Frame(Place p, json* v, bool o) : place(p), value(v), object(o) {}
        Place place;
        json* value;  // nothing while passing over a value
        bool object;
        size_t elements = 0;
        std::string key;
        std::set<std::string, std::less<>> keys;
    };

    // Where the next value inside the innermost open frame sits.
    Place next_place() const {
        if (frames_.empty()) return Place::Record;
        const Frame& f = frames_.back();
        const std::string_view key = f.key;
        switch (f.place) {
            case Place::Record: {
                auto i = f.object ? name_index(kRecordNames, key) : std::optional<size_t>(f.elements);
                if (!i) return Place::Skipped;
                if (*i == kConsentsField) return Place::Consents;
                if (*i == kFoldersField) return Place::FolderList;
                return Place::Kept;
            }
            case Place::Consents: return !f.object || name_index(kConsentNames, key) ? Place::Kept : Place::Skipped;
            case Place::FolderList: return f.object ? Place::Skipped : Place::Folder;
            case Place::Folder: return !f.object || name_index(kFolderNames, key) ? Place::Kept : Place::Skipped;
            case Place::Kept: return Place::Kept;
            case Place::Skipped: return Place::Skipped;
        }
        return Place::Skipped;
    }

    // Stores `v` where the next value goes; answers where it now lives (nothing when passed over).
    json* store(json v, Place place) {
        if (frames_.empty()) {
            result = std::move(v);
            return &result;
        }
        Frame& f = frames_.back();
        ++f.elements;
        if (place == Place::Skipped || !f.value) return nullptr;
        if (f.object) return &((*f.value)[f.key] = std::move(v));
        f.value->push_back(std::move(v));
        return &f.value->back();
    }

    bool put(json v) {
        store(std::move(v), next_place());
        return true;
    }

    bool open(json v, bool object) {
        const Place place = next_place();
        json* where = store(std::move(v), place);
        // Kept values are copied and destroyed recursively later: their depth stays bounded.
        if (where) ++kept_depth_;
        if (kept_depth_ > kMaxJsonDepth) return false;
        frames_.emplace_back(place, where, object);
        return true;
    }

    bool close() {
        if (frames_.back().value) --kept_depth_;
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
    size_t kept_depth_ = 0;
};

// Exactly one JSON value, nothing but white space after it.
std::optional<json> parse_record_json(std::string_view text) {
    RecordBuilder builder;
    try {
        if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(builder.result);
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
        if (f.identity) {
            o["real_path"] = f.identity->real_path;
            o["volume"] = f.identity->volume;
            o["file_id"] = f.identity->file_id;
        }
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
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto v = parse_record_json(text);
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
