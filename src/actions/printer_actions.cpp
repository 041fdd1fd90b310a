/*
 * Lists printers and restarts the print spooler. Windows data comes from PowerShell scripts, and
 * Linux data comes from CUPS lpstat and lpoptions text that parse_lpstat reshapes into the same
 * JSON objects. Both sources feed printer_list_result, which picks the default printer and any
 * printer needing attention. The device URI helpers drop credentials before a URI is shown and
 * pull out the network host.
 */
#include "actions/printer_actions.h"

#include <optional>
#include <sstream>
#include <vector>

#include "actions/catalogue.h"
#include "actions/operations.h"
#include "actions/sentences.h"
#include "common/text.h"

namespace kf::actions {

// Gives one object per printer, sorted by name. The default printer comes from a separate
// Win32_Printer query, and the address is set only when the printer's port has a host address;
// otherwise it is null. The keys match those parse_lpstat writes.
const char* const kPrinterScript =
    "$def = $null\n"
    "try { $def = (Get-CimInstance -ClassName Win32_Printer -Filter 'Default=TRUE' | Select-Object -First 1).Name } "
    "catch { $def = $null }\n"
    "$list = @(Get-Printer | Sort-Object Name | ForEach-Object {\n"
    "  $pp = $null\n"
    "  try { $pp = Get-PrinterPort -Name $_.PortName -ErrorAction Stop } catch { $pp = $null }\n"
    "  [ordered]@{\n"
    "    name = [string]$_.Name\n"
    "    port = [string]$_.PortName\n"
    "    address = $(if ($pp -and [string]$pp.PrinterHostAddress) { [string]$pp.PrinterHostAddress } else { $null })\n"
    "    status = [string]$_.PrinterStatus\n"
    "    type = [string]$_.Type\n"
    "    shared = [bool]$_.Shared\n"
    "    default = ([string]$_.Name -eq [string]$def)\n"
    "  }\n"
    "})\n"
    "ConvertTo-Json -InputObject $list -Depth 3 -Compress";

// Starts an elevated PowerShell through RunAs to restart the Spooler service, waits for it, then
// prints the service status and exits with the child's exit code so spooler_result can judge the
// outcome.
const char* const kSpoolerScript =
    "$p = Start-Process -FilePath powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ArgumentList "
    "'-NoProfile','-NonInteractive','-Command','Restart-Service -Name Spooler -Force';\n"
    "(Get-Service -Name Spooler).Status.ToString(); exit $p.ExitCode";

std::string format_printer_line(const json& printer) {
    const json* status = find_member(printer, "status");
    std::string text = status && status->is_string() ? status->get<std::string>() : "Unknown";
    const json* address = find_member(printer, "address");
    if (address && address->is_string() && !address->get<std::string>().empty())
        text += ", " + address->get<std::string>();
    const json* name = find_member(printer, "name");
    return (name && name->is_string() ? name->get<std::string>() : "Printer") + " (" + text + ")";
}

ActionResult printer_list_result(const ScriptJson& read) {
    if (!read) return read.failure();
    std::vector<json> printers = json_as_list(*read);
    ActionOutput out;
    if (printers.empty()) {
        out.message = kNoPrinters;
    } else {
        out.message = std::to_string(printers.size()) + (printers.size() == 1 ? " printer." : " printers.");
        // Only the first printer marked default is named, even if several are marked.
        const json* def = nullptr;
        for (const json& p : printers) {
            const json* d = find_member(p, "default");
            if (d && d->is_boolean() && d->get<bool>()) {
                def = &p;
                break;
            }
        }
        out.message += def ? " Default: " + format_printer_line(*def) + "." : " No default printer is set.";
        std::string attention;
        for (const json& p : printers) {
            const json* s = find_member(p, "status");
            // Every printer whose status is not "normal", compared without regard to case, needs
            // attention, and so does one with no status at all.
            if (s && s->is_string() && lower_ascii(s->get<std::string>()) == "normal") continue;
            if (!attention.empty()) attention += "; ";
            attention += format_printer_line(p);
        }
        if (!attention.empty()) out.message += " Needs attention: " + attention + ".";
    }
    out.data = json{{"printers", json(printers)}};
    return ActionResult(std::move(out));
}

ActionResult spooler_result(const ProgramResult& run) {
    if (!run.ok()) return fail(run.error());
    const ProgramOutput& po = run.value();
    if (po.exit_code != 0) {
        // A nonzero exit with "cancel" in stderr is read as the elevation prompt being declined,
        // which gets its own sentence instead of the generic failure.
        if (lower_ascii(po.stderr_text).find("cancel") != std::string::npos)
            return fail(not_allowed_when_asked(kSystemName));
        return fail(spooler_did_not_restart(output_tail(po.stdout_text + " " + po.stderr_text, 200)));
    }
    const std::string status = trim_ascii(po.stdout_text);
    ActionOutput out;
    // The status text printed by the script is shown in lower case, for example "running".
    out.message = "Restarted the printer service (it is " + lower_ascii(status) + "). Try printing again.";
    out.data = json{{"status", status}};
    return ActionResult(std::move(out));
}

// ---------------------------------------------------------------- CUPS

std::string printable_device_uri(std::string_view uri) {
    size_t scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return std::string(uri);
    size_t auth_start = scheme_end + 3;
    // The authority ends at the first '/', '?' or '#', so an '@' in the path or query is not taken
    // for credentials.
    size_t auth_end = uri.find_first_of("/?#", auth_start);
    std::string_view authority = uri.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos
                                                                                           : auth_end - auth_start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(uri);
    return std::string(uri.substr(0, auth_start)) + std::string(uri.substr(auth_start + at + 1));
}

std::optional<std::string> device_uri_host(std::string_view uri) {
    size_t scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower_ascii(uri.substr(0, scheme_end));
    // Only these schemes name a network host; local ones such as usb give no address.
    static const char* network_schemes[] = {"ipp", "ipps", "http", "https", "socket", "lpd", "smb", "beh"};
    bool network = false;
    for (const char* s : network_schemes) network = network || scheme == s;
    if (!network) return std::nullopt;
    // The scheme is left as it was when the credentials are dropped, so the offset found in the
    // original URI still points just past "://" in the cleaned one.
    std::string rest = printable_device_uri(uri).substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

// Reads three kinds of line: the system default, one "printer NAME ..." line per queue, and
// "device for NAME: URI". Other lines are skipped. Every printer gets type "Local" and shared
// false. A queue with no device line gets an empty port and a null address.
json parse_lpstat(std::string_view text) {
    struct Row {
        std::string name, status, uri;
    };
    std::vector<Row> rows;
    std::optional<std::string> def;
    std::vector<std::pair<std::string, std::string>> devices;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("system default destination: ")) {
            // 28 is the length of "system default destination: ".
            std::string d = trim_ascii(line.substr(28));
            def = d.substr(0, d.find('/'));  // a saved instance names its queue first
        } else if (line.starts_with("printer ")) {
            std::string rest = line.substr(8);
            size_t sp = rest.find(' ');
            if (sp == std::string::npos) continue;
            std::string name = rest.substr(0, sp);
            std::string_view state = std::string_view(rest).substr(sp + 1);
            std::string status = "Unknown";
            // Only the state text is mapped: "is idle." is Normal, "now printing" is Printing, and
            // "disabled" or "is holding new jobs" is Paused. Any other state stays Unknown and so
            // is listed as needing attention.
            if (state.starts_with("is idle.")) status = "Normal";
            else if (state.starts_with("now printing")) status = "Printing";
            else if (state.starts_with("disabled") || state.starts_with("is holding new jobs")) status = "Paused";
            rows.push_back(Row{name, status, ""});
        } else if (line.starts_with("device for ")) {
            std::string rest = line.substr(11);
            size_t colon = rest.find(": ");
            if (colon == std::string::npos) continue;
            devices.emplace_back(rest.substr(0, colon), trim_ascii(rest.substr(colon + 2)));
        }
    }
    json out = json::array();
    for (auto& r : rows) {
        // A queue with more than one device line keeps the last one.
        for (const auto& [name, uri] : devices)
            if (name == r.name) r.uri = uri;
        auto host = device_uri_host(r.uri);
        out.push_back(json{{"name", r.name},
                           {"port", printable_device_uri(r.uri)},
                           {"address", host ? json(*host) : json(nullptr)},
                           {"status", r.status},
                           {"type", "Local"},
                           {"shared", false},
                           {"default", def && *def == r.name}});
    }
    return out;
}

// The key counts only at the start of the text or after a space, so a longer option name that
// merely ends in "printer-is-shared=true" does not match.
bool lpoptions_shared(std::string_view text) {
    std::string_view key = "printer-is-shared=true";
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
        if (at == 0 || text[at - 1] == ' ') return true;
    return false;
}

}  // namespace kf::actions
