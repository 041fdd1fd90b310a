// The printer actions on Windows: the printer script and the spooler restart script.
#include "actions/operations.h"
#include "actions/printer_actions.h"
#include "actions/sentences.h"

namespace kf::actions {

ActionResult printer_list(const json&, const platform::Services&) {
    return printer_list_result(
        read_script_json(run_powershell(kPrinterScript, {}, 90), kCouldNotListPrinters, kPrinterServiceSentence));
}

ActionResult printer_restart_spooler(const json&, const platform::Services&) {
    return spooler_result(run_powershell(kSpoolerScript, {}, 180));
}

}  // namespace kf::actions
