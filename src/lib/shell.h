// The web-view shell: the persistent profile, the page scheme, the windows by
// label and the page bridge's native end.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <map>
#include <memory>

#include "lib/host.h"

class QWebEngineProfile;

namespace brivana {

class CommandRegistry;
class PageSchemeHandler;
class WebWindow;

class Shell : public QObject, public Host {
    Q_OBJECT
public:
    explicit Shell(const CommandRegistry& commands);
    ~Shell() override;

    bool hasWindow(const std::string& label) override;
    bool createWindow(const config::WindowSettings& settings) override;
    bool closeWindow(const std::string& label) override;
    void emitToAll(const std::string& event, const std::string& payloadJson) override;
    std::optional<std::pair<int, int>> mainDisplaySize() override;
    void whenClosing(const std::string& label, std::function<void()> task) override;
    bool onUiThread() const override;
    bool runOnUi(std::function<void()> task) override;

private:
    const CommandRegistry& commands_;
    QWebEngineProfile* profile_ = nullptr;
    PageSchemeHandler* schemeHandler_ = nullptr;
    // Open windows by label; a window leaves the map as soon as it starts closing.
    std::map<std::string, QPointer<WebWindow>> windows_;
    std::map<std::string, std::function<void()>> closingTasks_;
    // Every window made, so that none outlives the profile.
    QList<QPointer<WebWindow>> made_;
};

}  // namespace brivana
