/*
 * Connects one window's page to the program's commands over a Qt web channel. The published
 * BridgeEndpoint turns page calls into signals. PageChannel checks each call's document,
 * permission and argument size, then either runs one of its own plugin: commands or passes the
 * call to dispatch_command. Answers and events carry the document token the page sent in hello,
 * and any whose token no longer matches doc_ is dropped, so a reply meant for a page that has
 * navigated away never reaches the next one. doc_ and listening_ are cleared when a navigation
 * starts, and restored from the leaving copies if it ends without a new document.
 */
#include "main/bridge.h"

#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include "main/dispatch.h"
#include "main/qt_services.h"
#include "main/page_api.h"
#include "main/sentences.h"

namespace kf::shell {

namespace {

// Text from files and the service may hold bytes that are not UTF-8 (a file name, say): the
// page gets them as U+FFFD rather than the program stopping on them.
std::string page_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The slots only re-emit as internal signals, so a page reaches nothing of PageChannel except what
// the constructor connects to them.
void BridgeEndpoint::hello(const QString& doc) { emit helloReceived(doc); }

void BridgeEndpoint::invoke(const QString& doc, const QString& call_id, const QString& command,
                            const QString& args_json, bool bytes) {
    emit callReceived(doc, call_id, command, args_json, bytes);
}

// Parented to the page, with the channel and endpoint as its own children, so all three go when
// the page's object tree is destroyed; the endpoint is registered under kBridgeObjectName in the
// main world, where page scripts run.
PageChannel::PageChannel(App& app, std::string window, QWebEnginePage* page,
                         std::shared_ptr<const CommandAccess> access)
    : QObject(page), app_(app), window_(std::move(window)), page_(page), access_(std::move(access)) {
    channel_ = new QWebChannel(this);
    endpoint_ = new BridgeEndpoint(this);
    connect(endpoint_, &BridgeEndpoint::helloReceived, this, &PageChannel::on_hello);
    connect(endpoint_, &BridgeEndpoint::callReceived, this, &PageChannel::on_call);
    channel_->registerObject(QString::fromLatin1(kBridgeObjectName), endpoint_);
    page->setWebChannel(channel_, QWebEngineScript::MainWorld);
    // A navigation starts: until it ends, no document may call or be answered (the window's
    // address may already name the page that is coming).
    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        // A second loadStarted before the first load ends finds doc_ empty and keeps the first
        // saved document rather than overwriting it with nothing.
        if (!doc_.isEmpty()) {
            leaving_doc_ = doc_;
            leaving_listening_ = std::move(listening_);
        }
        doc_.clear();
        listening_.clear();
    });
    // A navigation that ended without a new document (a download, a "204 No Content", a
    // cancelled load) leaves the old document in place: it keeps its calls and events.
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // Restores only when the load failed, no hello arrived meanwhile and a document was saved:
        // loadStarted saves token "A", loadFinished(false) puts "A" back with the events it
        // listened to.
        if (!ok && doc_.isEmpty() && !leaving_doc_.isEmpty()) {
            doc_ = leaving_doc_;
            listening_ = std::move(leaving_listening_);
        }
        // Cleared whatever the outcome, so a later failed load cannot bring back a document older
        // than the one it interrupted.
        leaving_doc_.clear();
        leaving_listening_.clear();
    });
}

// The new document's token becomes current with no events listened to, and any saved leaving
// document is dropped so a failed loadFinished cannot reinstate it.
void PageChannel::on_hello(const QString& doc) {
    doc_ = doc;
    listening_.clear();
    leaving_doc_.clear();
    leaving_listening_.clear();
}

// Replies go only to the document that made the call and only while it is still current; an error
// result is sent as its message with ok false.
void PageChannel::answer(const QString& doc, const QString& call_id, const Result<json>& result) {
    if (!endpoint_ || doc.isEmpty() || doc != doc_) return;  // that document is gone
    const json payload = result.ok() ? result.value() : json(result.error());
    emit endpoint_->reply(doc, call_id, result.ok(), QString::fromStdString(page_json(payload)));
}

// Events go only to the current document, and only for names it registered through the listen
// command; between documents doc_ is empty and nothing is sent.
void PageChannel::emit_event(const std::string& event, const json& payload) {
    if (!endpoint_ || doc_.isEmpty() || !listening_.count(event)) return;
    emit endpoint_->event(doc_, QString::fromStdString(event), QString::fromStdString(page_json(payload)));
}

void PageChannel::on_call(const QString& doc, const QString& call_id, const QString& command_q,
                          const QString& args_json, bool bytes) {
    // Checks run in order: document, permission, size, parsing; every refused call from the
    // current document still gets an error answer.
    if (!page_ || doc.isEmpty() || doc != doc_) return;  // not the document the window shows
    const std::string command = command_q.toStdString();
    // The address the page shows now decides in check_command whether Local or Remote grants
    // apply.
    const std::string page_url = page_->url().toString(QUrl::FullyEncoded).toStdString();
    // Without an access table every call is refused.
    const AccessDecision decision = access_ ? check_command(*access_, command, window_, page_url)
                                            : AccessDecision{false, {}, command + " not allowed"};
    if (!decision.allowed) {
        answer(doc, call_id, fail(decision.error));
        return;
    }
    json args = json::object();
    // Measured in UTF-16 code units of the QString before any parsing; the limit kMaxArgsText is
    // 1048576.
    if (args_json.size() > kMaxArgsText) {
        answer(doc, call_id, fail(arguments_too_large(command)));
        return;
    }
    // A bytes call keeps args as an empty object; ArgReader then refuses any key it is asked for.
    if (!bytes) {
        // Text that is not JSON, or nests too deeply to handle safely, carries no arguments.
        auto parsed = parse_json(args_json.toStdString());
        args = parsed ? std::move(*parsed) : json(nullptr);
    }
    // Names starting with plugin: are the shell's own calls, handled here on the main thread; all
    // other names go to dispatch_command.
    if (command.rfind("plugin:", 0) == 0) {
        run_shell_command(command, args, decision, doc, call_id);
        return;
    }
    // The reply may run after this channel is deleted, for example when a runtime command finishes
    // later, so it holds a QPointer and does nothing once the channel is gone.
    QPointer<PageChannel> self(this);
    PageCall call;
    call.command = command;
    call.args = std::move(args);
    call.bytes_payload = bytes;
    call.reply = [self, doc, call_id](const Result<json>& r) {
        if (self) self->answer(doc, call_id, r);
    };
    // dispatch_command returns false only for an unknown name; for a known one it answers through
    // call.reply itself.
    if (!dispatch_command(app_, std::move(call))) answer(doc, call_id, fail(command_not_found(command)));
}

void PageChannel::run_shell_command(const std::string& command, const json& args, const AccessDecision& decision,
                                    const QString& doc, const QString& call_id) {
    // Reads one required string argument; on failure it answers the call with the reader's error,
    // so each caller only has to return.
    auto text_arg = [&](const char* key, std::string& out) -> bool {
        ArgReader r(command, args, false);
        if (!r.text(key, out)) {
            answer(doc, call_id, fail(r.error()));
            return false;
        }
        return true;
    };
    if (command == kListenCommand || command == kUnlistenCommand) {
        std::string event;
        if (!text_arg("event", event)) return;
        // listening_ is a set: listening twice to one event keeps one entry, and unlisten of an
        // unknown name still answers success.
        if (command == kListenCommand) listening_.insert(event);
        else listening_.erase(event);
        answer(doc, call_id, Result<json>(nullptr));
        return;
    }
    if (command == kNotifyCommand) {
        std::string title, body;
        if (!text_arg("title", title)) return;
        // When string_member gives nothing, the body stays empty and the notification is shown
        // with the title alone.
        if (auto given = string_member(args, "body")) body = std::move(*given);
        show_notification(app_, title, body);
        answer(doc, call_id, Result<json>(nullptr));
        return;
    }
    // Both permission questions are answered as granted without asking anyone.
    if (command == kNotifyPermissionCommand) {
        answer(doc, call_id, Result<json>(true));
        return;
    }
    if (command == kRequestNotifyPermissionCommand) {
        answer(doc, call_id, Result<json>("granted"));
        return;
    }
    if (command == kOpenUrlCommand) {
        std::string url;
        if (!text_arg("url", url)) return;
        if (!url_allowed_by_scopes(decision.scopes, url)) {
            answer(doc, call_id, fail(url_not_allowed(url)));
            return;
        }
        // A missing opener counts as a failure to open.
        const bool opened = app_.services.opener && app_.services.opener->open_url(url);
        answer(doc, call_id, opened ? Result<json>(nullptr) : fail(kAddressNotOpened));
        return;
    }
    // Reached by a plugin: name that passed the access check but has no branch here.
    answer(doc, call_id, fail(command_not_found(command)));
}

}  // namespace kf::shell
