#include "actions/screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actions/operations.h"
#include "common/clock.h"
#include "common/known_folders.h"

namespace kf::actions {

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

// A folder only this user can enter, made afresh for one picture and removed with it: a
// predictable name in a shared temporary folder could be planted or read by others.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string tmpl = (temp_dir() / "kelpford-shot-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~PrivateFolder() {
        if (!path_.empty()) {
            if (!file_.empty()) ::unlink(file_.c_str());
            ::rmdir(path_.c_str());
        }
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& file(const std::string& name) { return file_ = path_ + "/" + name; }

private:
    std::string path_;
    std::string file_;
};

ProgramOutput failed_capture(std::string why) {
    ProgramOutput po;
    po.exit_code = 1;
    po.stderr_text = std::move(why);
    return po;
}

}  // namespace

ProgramResult capture_with_powershell(const std::string& path) {
    return run_powershell(kScreenshotScript, {{"KP_OUT", path}}, 60);
}

ProgramResult capture_with_screen(const platform::Services& app, const std::string& path) {
    if (!app.screen) return ProgramResult::success(failed_capture("No screen is available."));
    std::string error;
    auto image = app.screen->grab_primary(&error);
    if (!image) return ProgramResult::success(failed_capture(error));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ProgramResult::success(failed_capture(std::strerror(errno)));
    const char* p = image->jpeg.data();
    size_t left = image->jpeg.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = std::strerror(errno);
            ::close(fd);
            return ProgramResult::success(failed_capture(why));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return ProgramResult::success(ProgramOutput{});
}

ActionResult take_screenshot(const platform::Services& app, const PictureCapture& capture) {
    if (app.notifier) app.notifier->notify("Kelpford", "Your helper is taking a picture of your screen.");
    PrivateFolder folder;
    if (!folder.ok()) return action_error("Could not take the picture.");
    const std::string path = folder.file("kp-shot-" + std::to_string(unix_now_secs()) + ".jpg");

    ProgramResult run = capture(path);
    if (!run.ok()) return action_error(run.error());
    const ProgramOutput& po = run.output();
    if (po.exit_code != 0) return action_error("Could not take the picture. " + output_tail(po.stderr_text, 200));

    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return action_error("Could not take the picture.");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return action_error("Could not take the picture.");
    }
    // Measured before reading, so an oversized picture is never taken into memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPictureBytes) {
        ::close(fd);
        return action_error("The picture was too large to send.");
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return action_error("Could not take the picture.");
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > kMaxPictureBytes) {  // it grew while being read
            ::close(fd);
            return action_error("The picture was too large to send.");
        }
    }
    ::close(fd);

    ActionOutput out;
    out.message = "Took a picture of the screen.";
    out.data = json{{"bytes", bytes.size()}};
    out.screenshot = std::move(bytes);
    return ActionResult::success(std::move(out));
}

ActionResult take_screenshot(const platform::Services& app) {
#ifdef _WIN32
    return take_screenshot(app, capture_with_powershell);
#else
    return take_screenshot(app, [&app](const std::string& path) { return capture_with_screen(app, path); });
#endif
}

ActionResult screen_screenshot(const json&, const platform::Services& app) { return take_screenshot(app); }

}  // namespace kf::actions
