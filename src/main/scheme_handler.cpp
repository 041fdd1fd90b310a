#include "main/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>

namespace kf::shell {

PageSchemeHandler::PageSchemeHandler(std::shared_ptr<const PageTable> table, std::string policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(std::move(table)), policy_(std::move(policy)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(kPageHost)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    ServedPage page = serve_page(*table_, url.path(QUrl::FullyDecoded).toStdString(), policy_);
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(page.body.data(), static_cast<qsizetype>(page.body.size())));
    buffer->open(QIODevice::ReadOnly);
    QByteArray mime = QByteArray::fromStdString(page.mime_type);
    if (page.mime_type == "text/html") mime += "; charset=utf-8";
    job->reply(mime, buffer);
}

}  // namespace kf::shell
