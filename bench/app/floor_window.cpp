// The floor for the start-up, memory and page-serving benchmarks: the least a Qt WebEngine
// application can be. One window with one web view on a named profile, showing a one-line page
// from a custom scheme registered like the application's own (secure, CORS-enabled, host syntax).
// "/mem?n=N" answers N bytes that sit in memory already: a plain in-memory reply.
#include <QApplication>
#include <QBuffer>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <map>

namespace {

class FloorHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        auto* body = new QBuffer(job);
        if (url.path() == QLatin1String("/mem")) {
            const int n = QUrlQuery(url).queryItemValue(QStringLiteral("n")).toInt();
            auto it = blobs_.find(n);
            if (it == blobs_.end()) it = blobs_.emplace(n, QByteArray(n, 'x')).first;
            body->setData(it->second);  // shared, not copied
            body->open(QIODevice::ReadOnly);
            job->reply("text/javascript", body);
            return;
        }
        body->setData(QByteArrayLiteral("<!DOCTYPE html><title>floor</title><p>Brivana</p>\n"));
        body->open(QIODevice::ReadOnly);
        job->reply("text/html", body);
    }

private:
    std::map<int, QByteArray> blobs_;
};

}  // namespace

int main(int argc, char** argv) {
    QWebEngineUrlScheme scheme("bench");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);

    QApplication app(argc, argv);
    QWebEngineProfile profile(QStringLiteral("bench-floor"));
    FloorHandler handler;
    profile.installUrlSchemeHandler("bench", &handler);
    QWebEngineView view;
    auto* page = new QWebEnginePage(&profile, &view);
    view.setPage(page);
    view.resize(460, 740);
    view.show();
    page->load(QUrl(QStringLiteral("bench://app/index.html")));
    const int status = app.exec();
    delete page;  // before its profile
    return status;
}
