// Why the bar bypasses the window manager.
//
// What the common managers do with a managed window (checked under Xvfb):
// - _NET_WM_STATE_ABOVE: mutter and xfwm4 keep it above an active full-screen
//   window; openbox does not: an active full-screen window goes to a layer of
//   its own above every "above" window, and openbox restacks only within layers.
// - _NET_WM_WINDOW_TYPE_DOCK: below an active full-screen window in all three
//   (full-screen windows cover panels on purpose).
// - _NET_WM_WINDOW_TYPE_NOTIFICATION on a managed window: no higher than "above".
// - WM_TRANSIENT_FOR the active full-screen window lifts the bar above it in
//   openbox, but ties the bar to another program's window (managers minimise
//   and move transients with their parent) and has to follow every activation.
// - Raising the window ourselves (XRaiseWindow, _NET_RESTACK_WINDOW) is turned
//   into a request that the manager answers within the same layer rules.
// So no set of hints keeps a managed bar above full-screen windows in all of
// them. An override-redirect window is one that no manager touches: it is not
// framed, not moved between workspaces, not listed in the client lists (so in
// no task list, switcher or pager) and never given the focus; every manager
// restacks only its own windows and leaves it above them. That covers every
// manager the same way, without changing anything about other programs'
// windows. What it takes in return: placing the window is ours (done by the
// window itself), and if another client raises a window of its own above the
// bar (another override-redirect window, such as a menu), the bar is raised
// again, watched through the root window's structure events. Two programs that
// both insist on the top would raise in turn for ever, so re-raising backs off
// after a few raises in a second. A screen locker's window (override-redirect,
// over the whole screen) is left above the bar.
#include "lib/x11_keep_above.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace brivana {

namespace {

constexpr int kMaxRaisesPerSecond = 10;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Root windows whose structure events we asked for, and how many bars watch them.
int g_watchers = 0;
bool g_addedRootMask = false;

void changeRootMask(xcb_connection_t* c, xcb_window_t root, bool add) {
    xcb_get_window_attributes_reply_t* attrs =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr);
    if (!attrs) return;
    uint32_t mask = attrs->your_event_mask;
    std::free(attrs);
    if (add) {
        if (mask & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) return;
        mask |= XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        g_addedRootMask = true;
    } else {
        if (!g_addedRootMask) return;
        mask &= ~uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        g_addedRootMask = false;
    }
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
}

class KeepAbove : public QObject, public QAbstractNativeEventFilter {
public:
    KeepAbove(QWidget* window, xcb_connection_t* connection, xcb_window_t root)
        : QObject(window), window_(window), c_(connection), root_(root) {
        check_.setSingleShot(true);
        check_.setInterval(0);
        connect(&check_, &QTimer::timeout, this, &KeepAbove::raiseIfCovered);
        if (g_watchers++ == 0) changeRootMask(c_, root_, true);
        QCoreApplication::instance()->installNativeEventFilter(this);
        second_.start();
    }

    ~KeepAbove() override {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        if (--g_watchers == 0) changeRootMask(c_, root_, false);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_CONFIGURE_NOTIFY: {
                auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (e->event == root_ && e->window != ownWindow()) check_.start();
                break;
            }
            case XCB_MAP_NOTIFY: {
                auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (e->event != root_) break;
                if (e->window == ownWindow())
                    setType();
                else
                    check_.start();
                break;
            }
            case XCB_CIRCULATE_NOTIFY: {
                auto* e = reinterpret_cast<xcb_circulate_notify_event_t*>(event);
                if (e->event == root_) check_.start();
                break;
            }
            default:
                break;
        }
        return false;
    }

private:
    xcb_window_t ownWindow() const { return xcb_window_t(window_->internalWinId()); }

    // Managers leave such a window alone; compositors read its type. Set once
    // it is mapped, since Qt writes its own type when it shows the window.
    void setType() {
        const xcb_atom_t type = internAtom(c_, "_NET_WM_WINDOW_TYPE");
        const xcb_atom_t notification = internAtom(c_, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
        if (!type || !notification) return;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ownWindow(), type, XCB_ATOM_ATOM, 32, 1,
                            &notification);
        xcb_flush(c_);
    }

    enum class Cover { None, Window, ScreenLocker };

    // What a window above the bar does to it. A mapped override-redirect window
    // over the whole screen is what screen lockers and savers put up; the bar
    // stays below it.
    Cover coverBy(xcb_window_t w) {
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
            std::free(attrs);
            return Cover::None;
        }
        const bool overrideRedirect = attrs->override_redirect;
        std::free(attrs);
        if (!overrideRedirect) return Cover::Window;
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        xcb_get_geometry_reply_t* screen =
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr);
        const bool wholeScreen = geometry && screen && geometry->x <= 0 && geometry->y <= 0 &&
                                 geometry->x + geometry->width >= screen->width &&
                                 geometry->y + geometry->height >= screen->height;
        std::free(geometry);
        std::free(screen);
        return wholeScreen ? Cover::ScreenLocker : Cover::Window;
    }

    void raiseIfCovered() {
        const xcb_window_t own = ownWindow();
        if (!own || !window_->isVisible()) return;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return;
        const int count = xcb_query_tree_children_length(tree);
        const xcb_window_t* children = xcb_query_tree_children(tree);
        Cover cover = Cover::None;
        int i = count - 1;
        for (; i >= 0 && children[i] != own && cover != Cover::ScreenLocker; --i)
            cover = std::max(cover, coverBy(children[i]));
        std::free(tree);
        // Unmapped windows above the bar hide nothing; they are raised over
        // when they are mapped.
        if (cover != Cover::Window) return;

        if (second_.elapsed() >= 1000) {
            second_.restart();
            raises_ = 0;
        }
        if (++raises_ > kMaxRaisesPerSecond) {
            // Someone else insists on the top: try again once the second is over.
            QTimer::singleShot(1000 - int(second_.elapsed()) + 1, this, [this] { check_.start(); });
            return;
        }
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, own, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(c_);
    }

    QWidget* window_;
    xcb_connection_t* c_;
    xcb_window_t root_;
    QTimer check_;
    QElapsedTimer second_;
    int raises_ = 0;
};

}  // namespace

void keepAboveEverything(QWidget* window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();

    window->setWindowFlag(Qt::X11BypassWindowManagerHint);
    const auto id = xcb_window_t(window->winId());
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr);
    if (!tree) return;
    const xcb_window_t root = tree->root;
    std::free(tree);
    new KeepAbove(window, c, root);
}

}  // namespace brivana
