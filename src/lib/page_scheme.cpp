#include "lib/page_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "lib/app_config.h"
#include "lib/page_table.h"

namespace brivana {

void registerPageScheme() {
    QWebEngineUrlScheme scheme(config::kScheme);
    // Host syntax gives the pages a real origin, the same in every run.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure (a secure context for media capture) and CORS-enabled. Not a local
    // scheme: pages of a local scheme may not reach remote servers at all, and
    // these pages talk to the support server.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString appOrigin() {
    return QStringLiteral("%1://%2").arg(config::kScheme, config::kHost);
}

QUrl pageUrl(const QString& fileName) {
    return QUrl(appOrigin() + QStringLiteral("/") + fileName);
}

bool isAppOrigin(const QUrl& url) {
    return url.scheme() == QLatin1String(config::kScheme) &&
           url.host() == QLatin1String(config::kHost) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (!isAppOrigin(url) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto page = pages::serve(url.path(QUrl::FullyEncoded).toStdString());
    if (!page) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* body = new QBuffer(job);
    body->setData(QByteArray::fromStdString(page->bytes));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(page->contentType), body);
}

}  // namespace brivana
