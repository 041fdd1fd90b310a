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
    if (!run.ok()) return printer_list_result(run.failure());
    const ProgramOutput& po = run.value();
    // With no queue at all lpstat complains and fails; that is an empty list, not a fault.
    if (po.stderr_text.find("No destinations added") != std::string::npos) return printer_list_result(json::array());
    if (po.exit_code != 0)
        return printer_list_result(fail(std::string(kPrinterServiceSentence) + " " + output_tail(po.stderr_text, 200)));
    json printers = parse_lpstat(po.stdout_text);
    for (json& p : printers) {
        auto opts = run_program("lpoptions", {"-p", p["name"].get<std::string>()}, kPlainLocale, 20);
        p["shared"] = opts.ok() && opts.value().exit_code == 0 && lpoptions_shared(opts.value().stdout_text);
    }
    return printer_list_result(printers);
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
