/*
 * Holds every fixed sentence the file tasks report to the person and the service, as string
 * constants, plus small builders for sentences that carry a path, a name or a count. The constants
 * are passed straight to fail() by the tasks and by the file-system layer, so the exact text is
 * what the person reads. The longer builders are composed from counted, plural and quoted, so a
 * change to how counts or names are written reaches every sentence that uses them. Every builder
 * takes string_views and returns a fresh std::string, so temporaries may be passed in.
 */
#pragma once
// What the file tasks say to the person and to the service, in one place: a sentence is
// changed here once and every task and platform that says it changes with it. Sentences
// that name a path or a count are built by the small functions below.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kf::actions::files {

// --- the shared folder a job names ---
inline constexpr const char* kNoFolderNamed = "No folder was named.";
// Given both when the job names a folder key that is not among the shared folders and when the
// stored path, normalised again, no longer yields that same key.
inline constexpr const char* kFolderNotShared = "That folder is not shared on this computer (any more).";
// Given when check_shareable_folder rejects the path stored for a shared folder.
inline constexpr const char* kFolderCannotBeShared = "That folder cannot be shared.";
inline constexpr const char* kFolderLeadsElsewhere = "That folder leads somewhere that cannot be shared.";
// The Windows file system gives this when the opened root's final path differs from the canonical
// path it was asked to open.
inline constexpr const char* kRootMoved = "The shared folder moved while it was being opened.";

// --- paths inside it ---
inline constexpr const char* kLeadsOutside = "That path leads outside the shared folder.";
// Sorting gives kNotAFolder whenever open_below fails, whatever the system's reason was.
inline constexpr const char* kRootHasNoParent = "The shared folder itself has no folder here.";
inline constexpr const char* kNotAFolder = "That is not a folder.";

// --- new folder, rename, move, copy ---
inline constexpr const char* kNameTheFolder = "Name the folder to create.";
inline constexpr const char* kRootCannotBeRenamed = "The shared folder itself cannot be renamed.";
inline constexpr const char* kNewNameNotAllowed = "That new name is not allowed.";
inline constexpr const char* kNoProgramNames =
    "A file cannot be renamed to a program or shortcut (.exe, .bat, .lnk, ...).";
inline constexpr const char* kRootCannotBeMoved = "The shared folder itself cannot be moved or copied.";
inline constexpr const char* kFolderIntoItself = "A folder cannot go inside itself.";
// The figures in this text are written out by hand, not read from kCopyFileLimit or
// kCopyByteLimit, so a change to those limits needs this text changed with it.
inline constexpr const char* kTooMuchToCopy = "That is too much to copy at once (over 5,000 files or 2 GB).";
inline constexpr const char* kCopyTargetReplaced = "The new folder was replaced while it was being copied into.";
// The file-system layer's own: the source holds (or grows to) more bytes than the copy may write.
inline constexpr const char* kCopyOverLimit = "The file is larger than the copy may write.";
inline constexpr const char* kNotTheEntryMade = "That is no longer the entry this task made.";
// Given by a checked removal when the entry now under the name has a different identity from the
// one expected.
inline constexpr const char* kEntryReplaced = "The entry was replaced meanwhile and is left alone.";
// Given when a name is empty, is "." or "..", holds a slash, backslash, colon or NUL.
inline constexpr const char* kBadEntryName = "The file name is not valid.";
// Given when the root, a folder on the way down, or a file to read turns out to be a reparse
// point.
inline constexpr const char* kLinkNotFollowed = "That entry is a link and is not followed.";

// --- sorting ---
inline constexpr const char* kPatternSortNeeds = "Sorting by pattern needs a pattern and a folder name.";
// build_sort_plan only reaches the rule check for a file that passed its filters, so an unknown
// rule in a folder with no eligible files yields an empty plan instead of this sentence.
inline constexpr const char* kUnknownSortRule = "Unknown sorting rule.";

// --- zip and recycle ---
inline constexpr const char* kZipItemCount = "Name 1 to 100 things to zip.";
inline constexpr const char* kZipInsideTheFolder = "Name files or folders inside the shared folder.";
inline constexpr const char* kRecycleItemCount = "Name 1 to 100 things to move to the Recycle Bin.";
inline constexpr const char* kRootCannotBeDeleted = "The shared folder itself cannot be deleted.";
// The trailing space lets the system's reason follow directly when the two are joined.
inline constexpr const char* kCouldNotZip = "Could not make the zip. ";
inline constexpr const char* kCouldNotRecycle = "Could not move everything to the Recycle Bin. ";
inline constexpr const char* kTookTooLong = "It took too long and was stopped.";
inline constexpr const char* kZipTooDeep = "The folder lies too deep to be zipped.";
inline constexpr const char* kArchiveNotWritten = "The archive could not be written.";
inline constexpr const char* kNoTrash = "There is no Trash folder for this user.";

// "" for one, `suffix` for any other count: "1 item", "2 items".
inline std::string plural(std::size_t n, std::string_view suffix) {
    // Zero counts as plural too: plural(0, "s") gives "s", so counted reads "0 items".
    return n == 1 ? std::string() : std::string(suffix);
}
// counted(1, "match", "es") gives "1 match"; counted(3, "match", "es") gives "3 matches".
inline std::string counted(std::size_t n, std::string_view noun, std::string_view suffix = "s") {
    return std::to_string(n) + " " + std::string(noun) + plural(n, suffix);
}

// Quotes inside s are not escaped; the text is wrapped as it stands.
inline std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

inline std::string shared_folder_not_found(std::string_view path) {
    return "The shared folder " + std::string(path) + " cannot be found.";
}
// Single quotes here, unlike quoted's double quotes, because the id is wrapped by hand.
inline std::string not_something_this_computer_does(std::string_view id) {
    return "'" + std::string(id) + "' is not something this computer does.";
}
inline std::string not_found_in(std::string_view path, std::string_view label) {
    return quoted(path) + " was not found in " + std::string(label) + ".";
}
inline std::string not_a_usable_path(std::string_view path) {
    return quoted(path) + " is not a path this helper may use.";
}
inline std::string not_a_usable_name(std::string_view name) {
    return quoted(name) + " is not a name this helper may use.";
}
inline std::string is_not_a_folder(std::string_view path) { return quoted(path) + " is not a folder."; }
inline std::string already_exists_there(std::string_view name) {
    return quoted(name) + " already exists there; nothing was overwritten.";
}
inline std::string already_exists(std::string_view name) {
    return quoted(name) + " already exists; nothing was overwritten.";
}
inline std::string hidden_risk_not_zipped(std::string_view path) {
    return quoted(path) + " holds keys, passwords, app data or shortcuts to other folders, so it is not zipped.";
}
inline std::string changed_while_zipped(std::string_view name) {
    return quoted(name) + " changed while it was being zipped.";
}
// `undone`: what the task did not do to it, "copied" or "zipped".
inline std::string not_file_or_folder(std::string_view name, std::string_view undone) {
    return quoted(name) + " is not a file or a folder (a link, pipe, socket or device), so it was not " +
           std::string(undone) + ".";
}
inline std::string unfit_zip_name(std::string_view name) {
    return quoted(name) + " has a name a zip cannot hold (a backslash or a colon in it), so it was not zipped.";
}
inline std::string zip_name_twice(std::string_view name) {
    return "Two of the items are called " + quoted(name) + "; a zip cannot hold both.";
}
// What a made archive leaves out, after the made-archive sentence: nothing, or a sentence
// naming the first few places inside the archive.
inline std::string left_out_of_zip(const std::vector<std::string>& places) {
    // An empty result lets the caller append this after the made-archive sentence without
    // checking.
    if (places.empty()) return {};
    constexpr std::size_t kNamed = 5;
    // The leading space joins this sentence onto the one before it; only the entry count picks
    // between "entry" and "entries".
    std::string out = " Left out " + std::to_string(places.size()) + (places.size() == 1 ? " entry" : " entries") +
                      " whose names a zip cannot hold (a backslash or a colon, or a name taken by another entry): ";
    for (std::size_t i = 0; i < places.size() && i < kNamed; ++i) {
        if (i > 0) out += ", ";
        out += kf::actions::files::quoted(places[i]);
    }
    // With 7 places, the first 5 are named and " and 2 more" follows, then the closing period.
    if (places.size() > kNamed) out += " and " + std::to_string(places.size() - kNamed) + " more";
    return out + ".";
}
inline std::string trash_folder_not_a_folder(std::string_view name) {
    return "The Trash folder " + std::string(name) + " is not a folder.";
}
inline std::string left_on_another_drive(std::string_view name) {
    return std::string(name) + " lies on another drive than the Trash, so it was left where it is.";
}
inline std::string too_many_in_trash(std::string_view name) {
    return "The Trash has too many items called " + std::string(name) + ".";
}

// --- what a task that did its work answers ---
inline std::string folder_has_items(std::string_view shown, std::size_t n) {
    // folder_has_items("Documents", 1) gives "Documents has 1 item.".
    return std::string(shown) + " has " + counted(n, "item") + ".";
}
inline std::string found_matches(std::size_t n, std::string_view query) {
    return "Found " + counted(n, "match", "es") + " for " + quoted(query) + ".";
}
// `wasted` as format_size writes it.
inline std::string found_duplicate_sets(std::size_t n, std::string_view wasted) {
    // The set count goes through counted, while wasted is inserted verbatim.
    return "Found " + counted(n, "set") + " of duplicate files using " + std::string(wasted) +
           " extra. Nothing was changed.";
}
inline std::string sorting_would_move(std::size_t files, std::size_t folders, std::size_t skipped) {
    // Only the file count goes through counted; the folder and skipped counts are printed as bare
    // numbers before fixed nouns.
    return "Sorting would move " + counted(files, "file") + " into " + std::to_string(folders) + " folders (" +
           std::to_string(skipped) + " skipped: name already taken). Nothing was changed.";
}
inline std::string sorted_into_folders(std::size_t moved, std::size_t failed, std::size_t skipped) {
    // The failed and skipped counts are printed as bare numbers; only the moved count is
    // pluralised.
    return "Moved " + counted(moved, "file") + " into folders. " + std::to_string(failed) + " could not be moved; " +
           std::to_string(skipped) + " were skipped (name already taken).";
}
inline std::string created_folder(std::string_view shown) { return "Created the folder " + std::string(shown) + "."; }
inline std::string renamed(std::string_view from, std::string_view to) {
    return "Renamed " + std::string(from) + " to " + std::string(to) + ".";
}
inline std::string moved_or_copied(bool copied, std::string_view name, std::string_view into) {
    // The bool picks the verb: moved_or_copied(true, "a.txt", "Old") gives "Copied a.txt into
    // Old.".
    return std::string(copied ? "Copied " : "Moved ") + std::string(name) + " into " + std::string(into) + ".";
}
// `size` as format_size writes it.
inline std::string made_zip(std::string_view shown, std::string_view size, std::size_t items) {
    // made_zip("a.zip", "1.2 MB", 2) gives "Made a.zip (1.2 MB) with 2 items.".
    return "Made " + std::string(shown) + " (" + std::string(size) + ") with " + counted(items, "item") + ".";
}
inline std::string moved_to_recycle_bin(std::size_t items) {
    return "Moved " + counted(items, "item") + " to the Recycle Bin (you can restore them from there).";
}

}  // namespace kf::actions::files
