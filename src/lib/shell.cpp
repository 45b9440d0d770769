#include "lib/shell.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QScreen>
#include <QThread>
#include <QWebEngineProfile>
#include <cmath>
#include <stdexcept>

#include "lib/bridge.h"
#include "lib/page_scheme.h"
#include "lib/web_window.h"

namespace brivana {

Shell::Shell(const CommandRegistry& commands) : commands_(commands) {
    profile_ = new QWebEngineProfile(QString::fromLatin1(config::kProfileName), this);
    if (profile_->isOffTheRecord()) throw std::runtime_error("the web profile is not persistent");
    schemeHandler_ = new PageSchemeHandler(this);
    profile_->installUrlSchemeHandler(config::kScheme, schemeHandler_);
}

Shell::~Shell() {
    // Pages must go before their profile.
    for (const auto& window : made_) delete window.data();
}

bool Shell::hasWindow(const std::string& label) {
    const auto it = windows_.find(label);
    return it != windows_.end() && it->second;
}

bool Shell::createWindow(const config::WindowSettings& settings) {
    if (hasWindow(settings.label)) return false;
    auto* window = new WebWindow(settings, profile_, commands_);
    windows_[settings.label] = window;
    made_.append(window);
    connect(window, &WebWindow::closing, this, [this](WebWindow* closing) {
        if (const auto task = closingTasks_.find(closing->label()); task != closingTasks_.end())
            task->second();
        const auto it = windows_.find(closing->label());
        if (it != windows_.end() && it->second == closing) windows_.erase(it);
    });
    window->show();
    return true;
}

bool Shell::closeWindow(const std::string& label) {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    QPointer<WebWindow> window = it->second;
    windows_.erase(it);
    return window && window->close();
}

void Shell::emitToAll(const std::string& event, const std::string& payloadJson) {
    const QString name = QString::fromStdString(event);
    const QString payload = QString::fromStdString(payloadJson);
    for (const auto& window : made_) {
        if (window) window->bridge()->emitEvent(name, payload);
    }
}

std::optional<std::pair<int, int>> Shell::mainDisplaySize() {
    QScreen* screen = mainScreen();
    if (!screen) return std::nullopt;
    // Device pixels: on X11 these are the root-window pixels the pointer is placed in.
    const double ratio = screen->devicePixelRatio();
    const QSize size = screen->geometry().size();
    return std::make_pair(static_cast<int>(std::lround(size.width() * ratio)),
                          static_cast<int>(std::lround(size.height() * ratio)));
}

void Shell::whenClosing(const std::string& label, std::function<void()> task) {
    closingTasks_[label] = std::move(task);
}

bool Shell::onUiThread() const {
    return QThread::currentThread() == thread();
}

bool Shell::runOnUi(std::function<void()> task) {
    if (onUiThread()) {
        task();
        return true;
    }
    if (QCoreApplication::closingDown()) return false;
    return QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

}  // namespace brivana
