// The native end of hostBridge for one page. The page reaches it over a
// QWebChannel that only the application's own origin gets a working use of.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEngineScript>

class QWebEnginePage;

namespace brivana {

class CommandRegistry;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(const CommandRegistry& commands, QWebEnginePage* page, QObject* parent = nullptr);

    // Sends a native event to the page.
    void emitEvent(const QString& event, const QString& payloadJson);

    // Installs the channel and the page script on the bridge's page.
    void install();

public slots:
    // Answers a JSON envelope: {"ok":true,"result":...} or {"ok":false,"error":"..."}.
    QString invoke(const QString& command, const QString& argsJson);

signals:
    void nativeEvent(const QString& event, const QString& payloadJson);

private:
    const CommandRegistry& commands_;
    QPointer<QWebEnginePage> page_;
};

// The script that defines hostBridge before the page's own scripts run.
QWebEngineScript bridgeScript();

}  // namespace brivana
