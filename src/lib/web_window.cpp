#include "lib/web_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "lib/bridge.h"
#include "lib/page_scheme.h"
#include "lib/x11_keep_above.h"

namespace brivana {

QScreen* mainScreen() {
    QScreen* screen = QGuiApplication::screenAt(QPoint(0, 0));
    return screen ? screen : QGuiApplication::primaryScreen();
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            &AppPage::onPermissionRequested);
    auto* s = settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    // The windows only ever show the application's own pages.
    return !isMainFrame || isAppOrigin(url);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
    return nullptr;
}

void AppPage::onPermissionRequested(const QUrl& origin, Feature feature) {
    bool grant = false;
    switch (feature) {
        case MediaAudioCapture:
        case MediaVideoCapture:
        case MediaAudioVideoCapture:
        case DesktopVideoCapture:
        case DesktopAudioVideoCapture:
            grant = isAppOrigin(origin) && isAppOrigin(url());
            break;
        default:
            break;
    }
    setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
}

WebWindow::WebWindow(const config::WindowSettings& windowSettings, QWebEngineProfile* profile,
                     const CommandRegistry& commands)
    : settings_(windowSettings) {
    const config::WindowSettings& w = settings_;
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(w.title));
    setAcceptDrops(false);

    Qt::WindowFlags flags = Qt::Window;
    if (!w.decorations) flags |= Qt::FramelessWindowHint;
    if (w.alwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
    if (!w.takesFocus) {
        flags |= Qt::WindowDoesNotAcceptFocus;
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    setWindowFlags(flags);
    if (w.aboveEverything) keepAboveEverything(this);

    auto* page = new AppPage(profile, this);
    if (!w.takesFocus)
        page->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    bridge_ = new Bridge(commands, page, page);
    bridge_->install();
    setPage(page);

    if (w.resizable) {
        resize(w.width, w.height);
        if (w.minWidth > 0 || w.minHeight > 0) setMinimumSize(w.minWidth, w.minHeight);
    } else {
        setFixedSize(w.width, w.height);
    }
    place();
    load(pageUrl(QString::fromStdString(w.page)));
}

void WebWindow::place() {
    QScreen* screen = mainScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size(settings_.width, settings_.height);
    if (settings_.placement == config::Placement::TopCentre) {
        move(area.x() + (area.width() - size.width()) / 2, area.y() + 8);
    } else {
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, area));
    }
}

void WebWindow::closeEvent(QCloseEvent* event) {
    emit closing(this);
    QWebEngineView::closeEvent(event);
}

void WebWindow::contextMenuEvent(QContextMenuEvent* event) {
    // The standard menu (copy, paste, ...), without developer tools or page source.
    QMenu* menu = createStandardContextMenu();
    for (auto action :
         {QWebEnginePage::InspectElement, QWebEnginePage::ViewSource, QWebEnginePage::SavePage,
          QWebEnginePage::OpenLinkInNewWindow, QWebEnginePage::OpenLinkInNewTab,
          QWebEnginePage::OpenLinkInThisWindow, QWebEnginePage::DownloadLinkToDisk,
          QWebEnginePage::DownloadImageToDisk, QWebEnginePage::DownloadMediaToDisk}) {
        menu->removeAction(page()->action(action));
    }
    if (menu->actions().isEmpty()) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace brivana
