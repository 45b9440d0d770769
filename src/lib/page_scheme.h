// The application's own origin (brivana://app) and the handler that serves the
// embedded pages on it.
#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace brivana {

// Must run before the application object is made.
void registerPageScheme();

QString appOrigin();
QUrl pageUrl(const QString& fileName);
bool isAppOrigin(const QUrl& url);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace brivana
