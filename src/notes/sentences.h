#pragma once
// What the AI notes say to the person, in one place, so the same event always reads the same
// way. A sentence built around a value is a small function here.
#include <string>
#include <string_view>

namespace kf::notes {

// Starting notes: the page's checks, the confirmation and the notice that notes are on.
inline constexpr const char* kNeedTranscriber = "Set up free transcription first (a one-time download).";
inline constexpr const char* kAlreadyOnStopFirst = "Notes are already on. Stop them first.";
inline constexpr const char* kNotConfirmed = "Not started.";
inline constexpr const char* kConfirmTitle = "Kelpford - AI notes";
inline constexpr const char* kConfirmYes = "Start notes";
inline constexpr const char* kConfirmNo = "Cancel";
inline constexpr const char* kNotesOnTitle = "AI notes are on";
inline constexpr const char* kNotesOnBody =
    "Tell the people in the meeting: \"An AI notetaker is taking notes.\" Stop any time from the tray.";
inline constexpr const char* kNotStarted = "This recording could not be started.";
inline constexpr const char* kBadToken = "This recording could not be started (bad token).";
inline constexpr const char* kAlreadyOn = "Notes are already on.";
inline constexpr const char* kDevicesDidNotAnswer = "The sound devices did not answer.";

// The sound devices. Neither source opened: the sentence names where each system lets the
// person allow or fix sound input; this system's is kCaptureOpenFailed (its capture file in
// linux/ or windows/ picks it).
inline constexpr const char* kCaptureOpenFailedOnWindows =
    "Couldn't open the microphone or the computer's sound. Check Windows Settings > Privacy > Microphone.";
inline constexpr const char* kCaptureOpenFailedOnLinux =
    "Couldn't open the microphone or the computer's sound. Check your system's sound settings.";
extern const char* const kCaptureOpenFailed;
// One source of sound; `source` is its name ("microphone" or "computer sound").
inline std::string no_capture_device(std::string_view source) { return "No " + std::string(source) + " device"; }
inline std::string unsupported_sample_format(std::string_view source) {
    return "The " + std::string(source) + " uses an unsupported sample format";
}
inline std::string capture_not_started(std::string_view source) {
    return "The " + std::string(source) + " could not be started";
}
// Linux records through libpulse, opened at the first recording: without it (or with one too old
// for a function the capture calls) no sound server can be reached, and the sentence says why.
inline constexpr const char* kSoundLibraryMissing =
    "Couldn't reach the sound system: its library (libpulse) could not be loaded.";
inline std::string sound_library_incomplete(std::string_view function) {
    return "Couldn't reach the sound system: its library (libpulse) has no " + std::string(function) + ".";
}

// The session while it records and when it ends.
inline constexpr const char* kNotesSaved = "Notes saved. Your team is writing them up now.";
inline constexpr const char* kStoppedFromWebsite = "Notes were stopped from the website.";
inline constexpr const char* kSomeTextNotSent =
    "The meeting stopped, but some text could not be sent. Check your connection.";
inline constexpr const char* kCantReach =
    "Can't reach Kelpford; the text is kept and sent when the connection is back.";
inline constexpr const char* kNothingTranscribed = "The meeting stopped, but the audio could not be transcribed.";
inline constexpr const char* kFallingBehind = "The transcriber is falling behind, so some audio was skipped.";
inline constexpr const char* kTranscriberEndedAtStop =
    "The transcriber took too long after Stop, so it was ended and the rest of the audio was not transcribed.";
inline constexpr const char* kNotesOffTitle = "AI notes are off";

// The tray while notes are on and off.
inline constexpr const char* kTrayStopNotes = "Stop notes";
inline constexpr const char* kTrayTakeNotes = "Take notes...";
inline constexpr const char* kTooltipNotesOn = "Kelpford - AI notes ON";
inline constexpr const char* kTooltipNotesOff = "Kelpford";

// Transcribing a piece.
inline constexpr const char* kTranscriberTookTooLong = "The transcriber took too long on this piece of audio.";
inline constexpr const char* kTranscriberStopped = "The transcriber stopped on this piece of audio.";
inline constexpr const char* kProgramClosing = "The program is closing.";
// Followed by the system's text.
inline constexpr const char* kTranscriberDidNotStart = "Transcriber did not start: ";

// Installing the transcriber.
inline constexpr const char* kNoAppFolder = "No app folder";
inline constexpr const char* kDownloadNoReply =
    "Couldn't download the transcriber. Check the internet connection and try again.";
inline constexpr const char* kDownloadInterrupted = "The download was interrupted. Try again.";
inline constexpr const char* kDownloadTooLarge = "The download was larger than expected; stopped.";
inline constexpr const char* kDownloadChecksum = "The downloaded file did not match its checksum, so it was deleted.";
inline constexpr const char* kPackageUnreadable = "The transcriber package could not be opened.";
inline constexpr const char* kPackageIncomplete = "The transcriber package was incomplete.";
inline constexpr const char* kPackageDamaged = "The transcriber package is damaged, so it could not be unpacked.";
inline constexpr const char* kDownloadTooManyRedirects =
    "The download address sent the request on too many times, so the download stopped.";
inline constexpr const char* kPackageNotRead = "The transcriber package could not be read.";
inline constexpr const char* kPackageEncrypted = "The transcriber package holds an encrypted file.";

// The line the page offers to paste into the meeting's chat.
inline constexpr const char* kConsentLine =
    "Heads up: an AI notetaker is taking notes on this call (Kelpford), so nothing gets missed. Tell me if you "
    "would rather it stay off.";

}  // namespace kf::notes
