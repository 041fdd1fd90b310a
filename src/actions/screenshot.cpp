/*
 * Takes a picture of the screen into a new file in a private folder, reads that file back and
 * returns its bytes as the action's output. The capture itself is a PictureCapture callback, so
 * either the PowerShell script or the shell's screen service can write the file. Both report a
 * result shaped like a program run (exit code and standard error), so take_screenshot handles
 * every failure the same way. failed_capture puts in-process failures into that shape.
 */
#include "actions/screenshot.h"

#include <string>

#include "actions/operations.h"
#include "actions/picture_file.h"
#include "actions/sentences.h"
#include "common/clock.h"

namespace kf::actions {

// The script marks the process DPI-aware before reading the virtual screen bounds, so the copy
// covers every monitor in physical pixels. It then scales to at most 1600 wide with the same
// aspect: a 3840x1080 screen gives w=1600 and h=1080*1600/3840=450. It saves a quality-70 JPEG to
// the path in KP_OUT.
const char* const kScreenshotScript =
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "Add-Type -AssemblyName System.Drawing\n"
    "Add-Type -Namespace KpW -Name U -MemberDefinition '[System.Runtime.InteropServices.DllImport(\"user32.dll\")] "
    "public static extern bool SetProcessDPIAware();' | Out-Null\n"
    "[KpW.U]::SetProcessDPIAware() | Out-Null\n"
    "$b = [System.Windows.Forms.SystemInformation]::VirtualScreen\n"
    "$bmp = New-Object System.Drawing.Bitmap $b.Width, $b.Height\n"
    "$g = [System.Drawing.Graphics]::FromImage($bmp)\n"
    "$g.CopyFromScreen($b.Left, $b.Top, 0, 0, $bmp.Size)\n"
    "$w = [Math]::Min(1600, $b.Width)\n"
    "$h = [int]($b.Height * $w / $b.Width)\n"
    "$s = New-Object System.Drawing.Bitmap $bmp, $w, $h\n"
    "$enc = [System.Drawing.Imaging.ImageCodecInfo]::GetImageEncoders() | Where-Object { $_.MimeType -eq 'image/jpeg' }\n"
    "$p = New-Object System.Drawing.Imaging.EncoderParameters 1\n"
    "$p.Param[0] = New-Object System.Drawing.Imaging.EncoderParameter ([System.Drawing.Imaging.Encoder]::Quality, "
    "[long]70)\n"
    "$s.Save($env:KP_OUT, $enc, $p)\n"
    "$g.Dispose(); $bmp.Dispose(); $s.Dispose()";

namespace {

// Exit code 1 with the reason in standard error makes take_screenshot quote it after
// kPictureFailed, as it would for a failing script.
ProgramOutput failed_capture(std::string why) {
    ProgramOutput po;
    po.exit_code = 1;
    po.stderr_text = std::move(why);
    return po;
}

}  // namespace

ProgramResult capture_with_powershell(const std::string& path) {
    // The path travels in the environment, so the script text stays fixed; the run is limited to
    // 60 seconds.
    return run_powershell(kScreenshotScript, {{"KP_OUT", path}}, 60);
}

ProgramResult capture_with_screen(const platform::Services& app, const std::string& path) {
    if (!app.screen) return ProgramResult(failed_capture("No screen is available."));
    std::string error;
    auto image = app.screen->grab_primary(&error);
    if (!image) return ProgramResult(failed_capture(error));
    // A returned reason means the write failed. An empty ProgramOutput has exit code 0, which
    // reads as success.
    if (auto why = write_new_private_file(path, image->jpeg)) return ProgramResult(failed_capture(*why));
    return ProgramResult(ProgramOutput{});
}

ActionResult take_screenshot(const platform::Services& app, const PictureCapture& capture) {
    // The notice goes out before the capture, and only when a notifier exists.
    if (app.notifier) app.notifier->notify("Kelpford", "Your helper is taking a picture of your screen.");
    PrivateFolder folder;
    if (!folder.ok()) return fail(kPictureFailed);
    const std::string path = folder.file("kp-shot-" + std::to_string(unix_now_secs()) + ".jpg");

    ProgramResult run = capture(path);
    // Runner errors such as a start failure or the time-out sentence pass through unchanged.
    if (!run.ok()) return fail(run.error());
    const ProgramOutput& po = run.value();
    if (po.exit_code != 0) return fail(std::string(kPictureFailed) + " " + output_tail(po.stderr_text, 200));

    std::string bytes;
    // The file is read back under kMaxPictureBytes. An oversized picture gets its own sentence
    // rather than the generic failure.
    switch (read_picture_file(path, kMaxPictureBytes, bytes)) {
        case PictureRead::Ok: break;
        case PictureRead::TooLarge: return fail(kPictureTooLarge);
        case PictureRead::Failed: return fail(kPictureFailed);
    }

    ActionOutput out;
    out.message = kPictureTaken;
    // The data reports only the size; the bytes themselves travel in the screenshot field.
    out.data = json{{"bytes", bytes.size()}};
    out.screenshot = std::move(bytes);
    return ActionResult(std::move(out));
}

// The arguments are ignored and the system's own capture is used.
ActionResult screen_screenshot(const json&, const platform::Services& app) { return take_screenshot(app); }

}  // namespace kf::actions
