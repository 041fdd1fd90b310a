#pragma once
// What the Remote Helper says to the person and reports to the service, in one place, so
// that the same event always reads the same way. Sentences built around a value are next
// to the code that fills them in.
#include <string>

#include "actions/action.h"

namespace kf::helper {

// Requests to the service.
inline constexpr const char* kCannotReach = "Can't reach Kelpford. Check the internet connection.";
inline constexpr const char* kCodeDidNotWork = "That code did not work.";
inline constexpr const char* kServerAnsweredBadly = "The server did not answer properly.";
inline constexpr const char* kCouldNotCheckIn = "Remote Helper could not check in.";
inline constexpr const char* kCouldNotSaveFolders = "Could not save the folders.";
inline constexpr const char* kPauseNotConfirmed = "Paused here; the server did not confirm yet.";
inline constexpr const char* kCouldNotLoadActivity = "Could not load the activity.";
inline constexpr const char* kCouldNotRecordAnswer = "Could not record your answer.";
inline constexpr const char* kCouldNotSaveChoices = "Could not save your choices.";
inline constexpr const char* kNotConnected = "This computer is not connected.";

// Connecting this computer.
inline constexpr const char* kAlreadyConnected = "This computer is already connected.";
inline constexpr const char* kAlreadyConnecting = "This computer is already being connected. Wait a moment.";
inline constexpr const char* kConfirmWorkspace = "Confirm who you are connecting this computer to.";
// Built once from the system's name, which is fixed before any code runs.
inline const std::string kCouldNotProtectKey = std::string(actions::kSystemName) + " could not store the key safely.";

// The person's controls.
inline constexpr const char* kChooseDecision = "Choose approve or decline.";
inline constexpr const char* kChooseMode = "Choose Fix it for me or Show me how.";
inline constexpr const char* kUnknownLink = "Unknown link.";
inline constexpr const char* kCouldNotOpenLink = "Could not open the web browser.";
inline constexpr const char* kConsentsChanged = "Changed what your helpers may do";

// Shared folders.
inline constexpr const char* kPickFolderTitle = "Choose a folder your helpers may work in";
inline constexpr const char* kPickerClosed = "The folder picker closed unexpectedly.";
inline constexpr const char* kFolderNotUsable = "That folder cannot be used.";
inline constexpr const char* kFoldersNotConfirmed =
    "The server did not confirm the same folders; nothing was changed here.";
inline constexpr const char* kFolderShared = "Shared the folder ";
inline constexpr const char* kFolderUnshared = "Stopped sharing a folder";

// The connection ending.
inline constexpr const char* kRemovedByService =
    "This computer was removed from Remote Helper. Nobody can work on it any more.";
inline constexpr const char* kRemovedByPerson =
    "You removed this computer from Remote Helper. Nobody can work on it any more.";

// Jobs: the notice while one runs, the gates' refusals and the outcomes.
inline constexpr const char* kWorkingTitle = "Your AI team is working";
inline constexpr const char* kRefusedSignature = "The job's signature did not check out.";
inline constexpr const char* kRefusedDevice = "The job was meant for another computer.";
inline constexpr const char* kRefusedExpired = "The job had expired.";
inline constexpr const char* kRefusedReplay = "This job already ran here once.";
inline constexpr const char* kRefusedPaused = "Remote Helper is paused on this computer.";
inline constexpr const char* kRefusedConsent = "The person at this computer has not allowed this kind of work.";
inline constexpr const char* kHelperStopped = "The helper stopped unexpectedly.";
inline constexpr const char* kRefusedNoId = "The job had no valid id.";
inline constexpr const char* kRefusedTooLarge = "The job was too large to read.";
inline constexpr const char* kJobTooLargeSentence =
    "Your team sent work too large for this computer to read, so it was refused.";

}  // namespace kf::helper
