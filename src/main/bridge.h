#pragma once
// The native end of the page API for one window's page: receives calls over the web
// channel, checks them against the command permissions, hands them to their handlers and
// sends the answers back to the document that asked, if it is still there.
#include <memory>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "common/json.h"
#include "main/app.h"
#include "main/command_access.h"

class QWebChannel;
class QWebEnginePage;

namespace kf::shell {

// The largest argument text a page may send with one call.
inline constexpr int kMaxArgsText = 1 << 20;

// The object published to pages. Only its slots and signals are reachable from a page.
class BridgeEndpoint : public QObject {
    Q_OBJECT
public:
    explicit BridgeEndpoint(QObject* parent) : QObject(parent) {}
    // The `event` signal below is the name pages listen for; this keeps QObject's own event
    // handler visible beside it instead of hidden by it.
    using QObject::event;

public slots:
    void hello(const QString& doc);
    void invoke(const QString& doc, const QString& call_id, const QString& command, const QString& args_json,
                bool bytes);

signals:
    void reply(const QString& doc, const QString& call_id, bool ok, const QString& payload_json);
    void event(const QString& doc, const QString& name, const QString& payload_json);

    // Internal: forwarded to the owning PageChannel.
    void helloReceived(const QString& doc);
    void callReceived(const QString& doc, const QString& call_id, const QString& command, const QString& args_json,
                      bool bytes);
};

class PageChannel : public QObject {
    Q_OBJECT
public:
    PageChannel(App& app, std::string window, QWebEnginePage* page, std::shared_ptr<const CommandAccess> access);

    const std::string& window() const { return window_; }
    // Delivers an event to the current document when it listens to it.
    void emit_event(const std::string& event, const json& payload);
    // The document the window shows now (empty between documents).
    const QString& current_document() const { return doc_; }

private:
    void on_hello(const QString& doc);
    void on_call(const QString& doc, const QString& call_id, const QString& command, const QString& args_json,
                 bool bytes);
    void answer(const QString& doc, const QString& call_id, const Result<json>& result);
    void run_shell_command(const std::string& command, const json& args, const AccessDecision& decision,
                           const QString& doc, const QString& call_id);

    App& app_;
    std::string window_;
    QPointer<QWebEnginePage> page_;
    std::shared_ptr<const CommandAccess> access_;
    QWebChannel* channel_ = nullptr;
    QPointer<BridgeEndpoint> endpoint_;
    QString doc_;
    std::set<std::string> listening_;
    // The document shown when the current navigation started, and what it listened to.
    QString leaving_doc_;
    std::set<std::string> leaving_listening_;
};

}  // namespace kf::shell
