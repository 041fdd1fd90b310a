#pragma once
// Printer actions: the printer script on Windows, CUPS' lpstat on Linux, one formatter.
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.h"
#include "actions/runner.h"

namespace kf::actions {

extern const char* const kPrinterScript;
extern const char* const kSpoolerScript;

std::string format_printer_line(const json& printer);
ActionResult printer_list_result(const ScriptJson& read);
ActionResult spooler_result(const ProgramResult& run);

// The printers CUPS reports through `lpstat -d -p -v` (C locale), in the printer script's
// shape; `shared` comes from a separate look-up and starts false.
json parse_lpstat(std::string_view stdout_text);
// Whether `lpoptions -p NAME` output says the queue is shared.
bool lpoptions_shared(std::string_view stdout_text);
// A device URI as it may be shown (user name and password dropped), and its network host.
std::string printable_device_uri(std::string_view uri);
std::optional<std::string> device_uri_host(std::string_view uri);

}  // namespace kf::actions
