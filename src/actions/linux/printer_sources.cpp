// The printer actions on Linux: CUPS' lpstat and lpoptions, and systemd for the restart.
#include "actions/operations.h"
#include "actions/printer_actions.h"
#include "actions/sentences.h"

namespace kf::actions {

namespace {

// CUPS' programs read in a fixed language, so their output can be parsed.
const EnvPairs kPlainLocale = {{"LC_ALL", "C"}, {"LANG", "C"}};

}  // namespace

ActionResult printer_list(const json&, const platform::Services&) {
    auto run = run_program("lpstat", {"-d", "-p", "-v"}, kPlainLocale, 90);
    ScriptJson read;
    if (!run.ok()) {
        read.error = run.error();
        return printer_list_result(read);
    }
    const ProgramOutput& po = run.value();
    // With no queue at all lpstat complains and fails; that is an empty list, not a fault.
    if (po.stderr_text.find("No destinations added") != std::string::npos) {
        read.ok = true;
        read.value = json::array();
        return printer_list_result(read);
    }
    if (po.exit_code != 0) {
        read.error = std::string(kPrinterServiceSentence) + " " + output_tail(po.stderr_text, 200);
        return printer_list_result(read);
    }
    read.ok = true;
    read.value = parse_lpstat(po.stdout_text);
    for (json& p : read.value) {
        auto opts = run_program("lpoptions", {"-p", p["name"].get<std::string>()}, kPlainLocale, 20);
        p["shared"] = opts.ok() && opts.value().exit_code == 0 && lpoptions_shared(opts.value().stdout_text);
    }
    return printer_list_result(read);
}

ActionResult printer_restart_spooler(const json&, const platform::Services&) {
    // systemctl asks the desktop's authentication agent for the right to restart, as Windows
    // asks for elevation; the service's state afterwards is the status text.
    auto restart = run_program("systemctl", {"restart", "cups.service"}, kPlainLocale, 180);
    if (!restart.ok() || restart.value().exit_code != 0) return spooler_result(restart);
    auto state = run_program("systemctl", {"is-active", "cups.service"}, kPlainLocale, 20);
    if (!state.ok()) return spooler_result(state);
    ProgramOutput combined = restart.value();
    combined.stdout_text = state.value().stdout_text;
    return spooler_result(ProgramResult(std::move(combined)));
}

}  // namespace kf::actions
