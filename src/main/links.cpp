#include "main/links.h"

#include <QByteArray>
#include <QString>

#include <thread>

#include "common/utf8.h"
#include "common/json.h"
#include "main/app_context.h"

namespace kf::shell {

namespace {
bool is_hex(const std::string& s) {
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string form_decode(const QByteArray& raw) {
    QByteArray b = raw;
    b.replace('+', ' ');
    // fromPercentEncoding then fromUtf8 replaces invalid UTF-8 with U+FFFD.
    return QString::fromUtf8(QByteArray::fromPercentEncoding(b)).toStdString();
}
}  // namespace

std::string query_param(const QUrl& url, const std::string& key) {
    QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    for (const QByteArray& piece : query.split('&')) {
        if (piece.isEmpty()) continue;
        qsizetype eq = piece.indexOf('=');
        QByteArray name = eq < 0 ? piece : piece.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : piece.mid(eq + 1);
        if (form_decode(name) == key) return form_decode(value);
    }
    return {};
}

std::optional<std::string> clean_enrolment_code(const std::string& raw) {
    // White space in the Unicode sense: a code pasted with a no-break space around it still counts.
    std::string code = kf::trim_white_space(raw);
    for (auto& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (code.size() != 14 || code.compare(0, 3, "KP-") != 0 || code[8] != '-') return std::nullopt;
    for (size_t i = 3; i < 14; ++i) {
        if (i == 8) continue;
        char c = code[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    }
    return code;
}

LinkAction decide_deep_link(const QUrl& url) {
    LinkAction a;
    if (!url.isValid() || url.scheme() != QLatin1String("kelpford")) return a;
    if (url.toEncoded().size() > static_cast<int>(kMaxLinkBytes)) return a;
    const QString host = url.host();
    if (host == QLatin1String("enroll")) {
        if (auto code = clean_enrolment_code(query_param(url, "code"))) {
            a.kind = LinkAction::Kind::Enroll;
            a.code = *code;
        }
    } else if (host == QLatin1String("auth")) {
        std::string code = query_param(url, "code");
        std::string state = query_param(url, "state");
        if (code.size() == 48 && is_hex(code) && state.size() >= 32 && state.size() <= 64 && is_hex(state)) {
            a.kind = LinkAction::Kind::SignIn;
            a.code = "desktop-auth.html?code=" + code + "&state=" + state;
        }
    }
    return a;
}

std::optional<QUrl> parse_link(const std::string& text) {
    if (text.size() > kMaxLinkBytes) return std::nullopt;
    // As a browser reads a typed or pasted address: control characters and spaces at either
    // end are dropped, tabs and line breaks anywhere are dropped, and a space inside stands
    // for "%20", so a code copied with spaces around it still arrives (and is trimmed later).
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    std::string cleaned;
    cleaned.reserve(e - b);
    for (size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ' ') cleaned += "%20";
        else cleaned += c;
    }
    QUrl u(QString::fromStdString(cleaned), QUrl::StrictMode);
    if (!u.isValid() || u.scheme().isEmpty()) return std::nullopt;
    return u;
}

void handle_deep_link(App& app, const QUrl& url) {
    LinkAction a = decide_deep_link(url);
    switch (a.kind) {
        case LinkAction::Kind::Enroll:
            if (app.set_pending_code) app.set_pending_code(a.code);
            break;
        case LinkAction::Kind::SignIn:
            if (app.services.shell) app.services.shell->show_main_window(a.code);
            break;
        case LinkAction::Kind::None: break;
    }
}

void on_open_url_listener(App& app, const std::string& payload) {
    if (payload.size() > 64 * 1024) return;
    auto j = parse_json(payload);
    if (!j || !j->is_array()) return;
    std::vector<QUrl> urls;
    for (auto& e : *j) {
        if (!e.is_string()) return;
        auto u = parse_link(e.get<std::string>());
        if (!u) return;
        urls.push_back(*u);
    }
    for (auto& u : urls) handle_deep_link(app, u);
}

std::optional<QUrl> link_from_args(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    if (args.size() != 2 || args[1].size() > kMaxLinkBytes) return std::nullopt;
    auto u = parse_link(args[1]);
    if (!u) return std::nullopt;
    for (auto& s : schemes)
        if (u->scheme() == QString::fromStdString(s)) return u;
    return std::nullopt;
}

void single_instance_callback(App& app, const Handover& h) {
    if (auto link = link_from_args(h.args, app.context->schemes())) {
        json payload = json::array({link->toString(QUrl::FullyEncoded).toStdString()});
        on_open_url_listener(app, to_compact(payload));
    }
    // Queued after whatever the link queued (the Remote Helper window opening), so the main
    // window ends up in front.
    if (app.services.shell) app.services.shell->show_main_window(std::nullopt);
}

// The background task for the link a start was given: handled once the program has had a
// moment to build its windows.
void replay_startup_deep_links(App& app, const QUrl& url) {
    if (app.services.runtime->clock().wait_for(std::chrono::milliseconds(1500)) == WaitResult::Stopped) return;
    app.services.runtime->post_to_main([&app, url] { handle_deep_link(app, url); });
}

void setup_links(App& app, const std::vector<std::string>& start_args) {
    register_link_scheme(app);
    auto link = link_from_args(start_args, app.context->schemes());
    if (!link) return;
    QUrl url = *link;
    app.services.runtime->spawn([&app, url] { replay_startup_deep_links(app, url); });
}

}  // namespace kf::shell
