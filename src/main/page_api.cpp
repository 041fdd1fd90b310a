/*
 * Builds the page API that every page gets: Qt's web channel client script, then the program's own
 * script, both read from built-in resources and joined in that order into one script. That script
 * runs in the page's main world at document creation, on the top frame only. A resource that
 * cannot be read adds an empty string in its place.
 */
#include "main/page_api.h"

#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "main/app_context.h"

namespace kf::shell {

namespace {

std::string channel_client_script() {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

// The page API's own script, built into the program from pages/page_api.js.
std::string page_api_script() {
    init_shell_resources_once();
    QFile f(QStringLiteral(":/kelpford/page_api.js"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

}  // namespace

std::vector<std::string> page_api_scripts() { return {channel_client_script(), page_api_script()}; }

void install_page_api(QWebEnginePage* page, const std::vector<std::string>& scripts) {
    std::string all;
    // The separator ends each script's last statement, so the next script cannot run into it.
    for (const auto& s : scripts) all += s + "\n;\n";
    QWebEngineScript script;
    script.setName(QStringLiteral("kelpford-page-api"));
    script.setSourceCode(QString::fromStdString(all));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
}

}  // namespace kf::shell
