// A top-level window with one web view showing one of the application's pages.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

#include "lib/app_config.h"

class QScreen;
class QWebEngineProfile;

namespace brivana {

class Bridge;
class CommandRegistry;

// The display that holds the origin of the global coordinates (the primary one if none does).
QScreen* mainScreen();

// Keeps the page on the application's origin and grants capture to it alone.
class AppPage : public QWebEnginePage {
    Q_OBJECT
public:
    AppPage(QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    void onPermissionRequested(const QUrl& origin, Feature feature);
};

class WebWindow : public QWebEngineView {
    Q_OBJECT
public:
    WebWindow(const config::WindowSettings& windowSettings, QWebEngineProfile* profile,
              const CommandRegistry& commands);

    const std::string& label() const { return settings_.label; }
    Bridge* bridge() const { return bridge_; }

signals:
    void closing(WebWindow* window);

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void place();

    config::WindowSettings settings_;
    Bridge* bridge_ = nullptr;
};

}  // namespace brivana
