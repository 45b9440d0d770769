#include "lib/bridge.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScriptCollection>

#include <nlohmann/json.hpp>

#include "lib/command_registry.h"
#include "lib/page_scheme.h"

namespace brivana {

Bridge::Bridge(const CommandRegistry& commands, QWebEnginePage* page, QObject* parent)
    : QObject(parent), commands_(commands), page_(page) {}

void Bridge::emitEvent(const QString& event, const QString& payloadJson) {
    emit nativeEvent(event, payloadJson);
}

QString Bridge::invoke(const QString& command, const QString& argsJson) {
    CommandOutcome outcome;
    // The channel lives with the page; should the page ever show anything but the
    // application's own origin, its calls are refused here.
    if (!page_ || !isAppOrigin(page_->url())) {
        outcome = CommandOutcome::failure("command " + command.toStdString() +
                                          " not allowed on this origin");
    } else {
        outcome = commands_.call(command.toStdString(), argsJson.toStdString());
    }
    std::string envelope;
    if (outcome.ok) {
        envelope = "{\"ok\":true,\"result\":" + outcome.resultJson + "}";
    } else {
        envelope = nlohmann::json{{"ok", false}, {"error", outcome.error}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return QString::fromStdString(envelope);
}

void Bridge::install() {
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("bridge"), this);
    page_->setWebChannel(channel);
    page_->scripts().insert(bridgeScript());
}

QWebEngineScript bridgeScript() {
    static const QString source = [] {
        QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        QFile bridgeJs(QStringLiteral(":/brivana/host_bridge.js"));
        if (!channelJs.open(QIODevice::ReadOnly) || !bridgeJs.open(QIODevice::ReadOnly))
            return QString();
        // Both run inside one function, so QWebChannel stays private to the bridge.
        return QStringLiteral("(function () {\n") + QString::fromUtf8(channelJs.readAll()) +
               QStringLiteral("\n") + QString::fromUtf8(bridgeJs.readAll()) +
               QStringLiteral("\n})();\n");
    }();
    QWebEngineScript script;
    script.setName(QStringLiteral("hostBridge"));
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace brivana
