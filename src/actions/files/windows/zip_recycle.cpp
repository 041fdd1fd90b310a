// Zip and recycle on Windows: PowerShell's Compress-Archive makes the archive and the
// shell's own Recycle Bin takes the items (from where Explorer restores them), both given
// the proved paths through the environment, never through the command line.
//
// PowerShell opens those paths itself, so a proof made through handles would not bind it: a
// folder on the way renamed and replaced between the proof and the script's own open would
// send it elsewhere. So while the script runs, every folder from the drive down to the items
// (and the items themselves when zipping) is held open without delete sharing, which makes
// the system refuse to rename, move or delete any of them. Once held, each is checked again
// to be the very entry the handles reach, not a reparse point, and a zipped folder to still
// hold nothing that is not zipped. After the zip script the zipped folders are looked at once
// more: what was added inside them meanwhile is not held, and an archive that may hold it
// goes again.
#include <windows.h>

#include "actions/files/tasks.h"
#include "actions/runner.h"
#include "common/utf8_path.h"
#include "common/windows/win32.h"

namespace kf::actions::files {

namespace {

using kf::win::Handle;

constexpr int kZipSeconds = 600;
constexpr int kRecycleSeconds = 300;
constexpr std::size_t kErrorTextShown = 200;

// The items' full paths as PowerShell reads them, one a line.
std::string joined_paths(const SharedRoot& shared, const std::vector<Place>& items) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) joined += "\n";
        joined += display_path(rel_absolute(shared, item.rel), shared.style());
    }
    return joined;
}

// The script's run as the person reads it: the runner's sentence when it could not run,
// `failed` and the end of what it wrote when it failed.
Result<void> script_outcome(const ProgramResult& run, const char* failed) {
    if (!run.ok()) return fail(run.error());
    if (run.value().exit_code != 0) return fail(failed + output_tail(run.value().stderr_text, kErrorTextShown));
    return {};
}

struct Held {
    Handle handle;
    EntryId id;
    bool reparse = false;
};

// Opens the entry at `path` itself (a reparse point is not followed) with data access and
// without delete sharing, so the system refuses to rename, move or delete it while it is
// held; others may still read and write it. (An open for attributes alone would not count
// in the system's sharing checks.)
Result<Held> hold(const std::wstring& path) {
    Handle h(::CreateFileW(path.c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(kf::win::error_text(::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return fail(kf::win::error_text(::GetLastError()));
    Held held;
    held.id = EntryId{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    held.reparse = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    held.handle = std::move(h);
    return held;
}

// Entries held open for the length of one script.
class Holds {
public:
    explicit Holds(const SharedRoot& shared) : shared_(shared) {}

    // Holds the folders above the shared folder and the shared folder itself, which must be
    // the one the task opened.
    Result<void> hold_root() {
        const std::wstring root = path_from_utf8(shared_.root).wstring();
        // Folders above it: held, so the path to it stays; they were proved by the root's own
        // check below, which runs after they are held.
        // The first folder that can be held comes after the drive ("\\?\C:\") or the
        // network share ("\\?\UNC\server\share\").
        const bool unc = root.rfind(L"\\\\?\\UNC\\", 0) == 0;
        std::size_t at = unc ? 7 : root.rfind(L"\\\\?\\", 0) == 0 ? 4 : 0;
        for (int skip = unc ? 3 : 2; skip > 0 && at != std::wstring::npos; --skip) at = root.find(L'\\', at + 1);
        for (; at != std::wstring::npos; at = root.find(L'\\', at + 1)) {
            auto above = hold(root.substr(0, at));
            if (!above) return above.failure();
            held_.push_back(std::move(above->handle));
        }
        return hold_checked(root, shared_.handle->id());
    }

    // Holds every folder from the shared folder down to the one holding `place` (which must
    // be `place.dir`), and `place` itself when `with_entry`; answers what the entry is now.
    Result<EntryAttrs> hold_place(const Place& place, bool with_entry) {
        RelPath prefix;
        for (std::size_t i = 0; i + 1 < place.rel.size(); ++i) {
            prefix.push_back(place.rel[i]);
            auto dir = open_below(shared_, prefix);
            if (!dir) return dir.failure();
            const EntryId expected = i + 2 == place.rel.size() ? place.dir->id() : (*dir)->id();
            if (!((*dir)->id() == expected)) return fail(kEntryReplaced);
            if (auto held = hold_checked(path_of(prefix), expected); !held) return held.failure();
        }
        auto attrs = shared_.fs->stat_at(*place.dir, place.name);
        if (!attrs) return attrs.failure();
        if (is_reparse_point(*attrs)) return fail(kLinkNotFollowed);
        if (with_entry) {
            if (auto held = hold_checked(path_of(place.rel), id_of(*attrs)); !held) return held.failure();
        }
        return attrs;
    }

private:
    std::wstring path_of(const RelPath& rel) const { return path_from_utf8(rel_absolute(shared_, rel)).wstring(); }

    Result<void> hold_checked(const std::wstring& path, const EntryId& expected) {
        auto held = hold(path);
        if (!held) return held.failure();
        if (held->reparse) return fail(kLinkNotFollowed);
        if (!(held->id == expected)) return fail(kEntryReplaced);
        held_.push_back(std::move(held->handle));
        return {};
    }

    const SharedRoot& shared_;
    std::vector<Handle> held_;
};

// Whether the folder item still holds nothing that is never zipped (reached through handles).
bool folder_still_clean(const SharedRoot& shared, const Place& item) {
    auto folder = shared.fs->open_dir(*item.dir, {item.name});
    return folder && !folder_holds_hidden_risk(*shared.fs, *folder, 0);
}

// Holds what the zip script will read and write, each checked again once held; the
// sentence that refuses the zip otherwise. `folders` gets the zipped folders.
Result<void> hold_for_zip(Holds& holds, const SharedRoot& shared, const std::vector<Place>& items, const Place& dest,
                          std::vector<const Place*>& folders) {
    if (auto root = holds.hold_root(); !root) return fail(kCouldNotZip + root.error());
    for (const auto& item : items) {
        const auto shown = rel_display(shared, item.rel);
        auto attrs = holds.hold_place(item, true);
        if (!attrs) return fail(changed_while_zipped(shown));
        if (!attrs->directory) continue;
        if (!folder_still_clean(shared, item)) return fail(hidden_risk_not_zipped(shown));
        folders.push_back(&item);
    }
    // The archive's folder; the archive's name is new, and Compress-Archive makes it or fails.
    if (dest.rel.size() < 2) return {};
    const RelPath folder_rel(dest.rel.begin(), dest.rel.end() - 1);
    auto parent = open_below(shared, RelPath(folder_rel.begin(), folder_rel.end() - 1));
    if (!parent) return fail(kCouldNotZip + parent.error());
    auto attrs = holds.hold_place(Place{*parent, folder_rel.back(), folder_rel}, true);
    if (!attrs || !(id_of(*attrs) == dest.dir->id()))
        return fail(changed_while_zipped(rel_display(shared, folder_rel)));
    return {};
}

}  // namespace

// Compress-Archive stores every name: none a Windows folder holds can be unfit for an archive.
Result<void> write_zip(const SharedRoot& shared, const FileTaskEnv&, const std::vector<Place>& items, const Place& dest,
                       std::vector<std::string>&) {
    Holds holds(shared);
    std::vector<const Place*> folders;
    if (auto held = hold_for_zip(holds, shared, items, dest, folders); !held) return held;
    const auto to = display_path(rel_absolute(shared, dest.rel), shared.style());
    auto made = script_outcome(run_powershell(kZipScript, {{"KP_PATHS", joined_paths(shared, items)}, {"KP_DEST", to}},
                                              kZipSeconds),
                               kCouldNotZip);
    if (!made) return made;
    for (const Place* folder : folders) {
        if (folder_still_clean(shared, *folder)) continue;
        // Something that is never zipped came into the folder while the script read it: the
        // archive may hold it, so it does not stay.
        if (auto archive = shared.fs->stat_at(*dest.dir, dest.name))
            (void)shared.fs->remove_file_at(*dest.dir, dest.name, id_of(*archive));
        return fail(changed_while_zipped(rel_display(shared, folder->rel)));
    }
    return {};
}

Result<void> send_to_recycle_bin(const SharedRoot& shared, const FileTaskEnv&, const std::vector<Place>& items) {
    // The items themselves cannot be held: the Recycle Bin has to move them. The folders
    // holding them are.
    Holds holds(shared);
    auto held = holds.hold_root();
    for (const auto& item : items) {
        if (!held) break;
        if (auto attrs = holds.hold_place(item, false); !attrs) held = attrs.failure();
    }
    if (!held) return fail(kCouldNotRecycle + held.error());
    return script_outcome(run_powershell(kRecycleScript, {{"KP_PATHS", joined_paths(shared, items)}}, kRecycleSeconds),
                          kCouldNotRecycle);
}

}  // namespace kf::actions::files
