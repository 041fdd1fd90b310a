#pragma once
// The page API: one global object `kelpford` in every page the program's windows load,
// defined before the page's own scripts run.
//
//   kelpford.invoke(command, args)  -> Promise; resolves with the command's JSON value,
//                                      rejects with its error sentence (a string)
//   kelpford.listen(event, handler) -> Promise of an unlisten function; handler({event, payload})
//
// Calls travel over the web view's native channel as JSON text, so numbers stay exact.
#include <string>
#include <vector>

class QWebEnginePage;

namespace kf::shell {

// The name under which the native end of the channel is published to pages.
inline constexpr const char* kBridgeObjectName = "kelpfordBridge";

// The scripts that define the global object, in the order they run.
std::vector<std::string> page_api_scripts();

// Installs the scripts into a page (main frame only), to run at document creation.
void install_page_api(QWebEnginePage* page, const std::vector<std::string>& scripts);

}  // namespace kf::shell
