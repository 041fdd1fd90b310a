/*
 * Holds every reason text the updater gives, as constants or small builders that add a version,
 * path, count or library reason. Each constant is grouped by the stage that raises it: reading the
 * release key, checking a signature, receiving the release, unpacking and installing, and the
 * Windows installer.
 */
#pragma once
// Why an update was refused or could not be installed, in one place, so the same fault always
// reads the same way. These are the reasons the update's log and the updater's report give
// after the person's own notice (which the shell's sentences hold).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/sentences.h"

namespace kf::update {

// The release key the program is built with.
inline constexpr const char* kKeyTooLong = "the key text is too long";
// parse_update_pubkey gives it when the trimmed setting, with up to two '=' removed, does not
// decode.
inline constexpr const char* kKeyNotBase64 = "the key text is not base64";
inline constexpr const char* kKeyNotTwoLines = "the key file does not have two lines";
inline constexpr const char* kKeyMoreThanTwoLines = "the key file has more than two lines";
// 56 base64 characters decode to the 42 bytes checked next: 2 for the algorithm, 8 for the key id
// and 32 for the Ed25519 key.
inline constexpr const char* kKeyLineNot56Characters = "the key line is not 56 characters";
inline constexpr const char* kKeyLineNot42Bytes = "the key line is not 42 bytes";
// Raised when the key's first two bytes are not "Ed".
inline constexpr const char* kNotAnEd25519Key = "the key is not an Ed25519 key";
// The key file and the signature both open with it.
inline constexpr const char* kNoUntrustedComment = "the first line is not an untrusted comment";

// The release's signature.
inline constexpr const char* kCommentWithoutKeyId = "the comment does not name the key's id";
// Trailing empty lines are dropped before lines are counted, so a final line break does not cause
// this.
inline constexpr const char* kSignatureNotFourLines = "the signature does not have four lines";
inline constexpr const char* kNoTrustedComment = "the third line is not a trusted comment";
// The second line must decode to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
// signature.
inline constexpr const char* kSignatureLineMalformed = "the signature line is malformed";
inline constexpr const char* kGlobalSignatureMalformed = "the global signature is malformed";
// verify_release accepts only the "ED" algorithm, the signature over the file's hash.
inline constexpr const char* kUnsupportedSignatureAlgorithm = "unsupported signature algorithm";
// The key ids are compared in constant time before any signature is checked.
inline constexpr const char* kSignedWithAnotherKey = "signed with another key";
// Given when the hash passed in is not exactly 64 bytes.
inline constexpr const char* kBadFileHash = "bad file hash";
inline constexpr const char* kPackageSignatureFails = "the package's signature does not verify";
inline constexpr const char* kTrustedCommentSignatureFails = "the trusted comment's signature does not verify";
// For version "1.3.0" this reads "the signed comment does not name version 1.3.0", given when no
// token "version:1.3.0" is found.
inline std::string comment_does_not_name_version(std::string_view version) {
    return "the signed comment does not name version " + std::string(version);
}

// Receiving the release.
inline constexpr const char* kFeedUnreadable = "the feed could not be read";
// kCannotCreate comes from the common sentences, followed by a space and the path in UTF-8.
inline std::string cannot_create(std::string_view path) { return std::string(kCannotCreate) + " " + std::string(path); }
inline constexpr const char* kCannotWritePackage = "cannot write the package";
// download_package gives this when the client reports a timeout, whether from the total limit or
// the low-speed limit.
inline constexpr const char* kDownloadTooSlow = "the download was too slow";
inline constexpr const char* kDownloadFailed = "the download failed";
inline constexpr const char* kCannotOpenPackage = "cannot open the package";
inline constexpr const char* kPackageChangedAfterReceived = "the package changed after it was received";

// Unpacking and installing the package.
inline std::string package_too_large(std::uint64_t max_bytes) {
    // Unlike the other reasons, this and the next one are whole sentences, capitalised and ending
    // in a full stop.
    return "The package would unpack to more than " + std::to_string(max_bytes) + " bytes, so it was not installed.";
}
inline std::string package_too_many_entries(std::uint64_t max_entries) {
    return "The package holds more than " + std::to_string(max_entries) + " entries, so it was not installed.";
}
inline constexpr const char* kUnexpectedEntry = "the package holds an unexpected entry";
inline constexpr const char* kLinkOutOfFolder = "the package holds a link out of its folder";
inline constexpr const char* kPathOutOfFolder = "the package holds a path out of its folder";
inline constexpr const char* kCannotUnpackPackage = "cannot unpack the package";
inline constexpr const char* kPackageDamaged = "the package is damaged";
// Followed by the archive library's reason.
inline std::string cannot_unpack(std::string_view reason) { return "cannot unpack: " + std::string(reason); }
inline constexpr const char* kPackageChangedAfterChecked = "the package changed after it was checked";
inline constexpr const char* kPackageHasNoProgram = "the package has no program";
inline constexpr const char* kCannotMoveIntoPlace = "cannot move the new version into place";
inline constexpr const char* kBadVersion = "bad version";
inline std::string installed_is_not_older(std::string_view installed, std::string_view version) {
    return "version " + std::string(installed) + " is installed, which is not older than " + std::string(version);
}
inline constexpr const char* kCannotSwitchVersion = "cannot switch to the new version";

// The Windows installer.
inline constexpr const char* kInstallerNotHeld = "the installer is not held";
inline std::string installer_not_started(std::string_view reason) {
    return "the installer could not be started: " + std::string(reason);
}
inline constexpr const char* kCannotOpenInstaller = "cannot open the installer";
// Given when the hash read back through the held handle differs from the one taken while
// downloading.
inline constexpr const char* kInstallerChangedAfterReceived = "the installer changed after it was received";

}  // namespace kf::update
