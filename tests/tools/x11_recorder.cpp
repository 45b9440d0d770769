#include "x11_recorder.h"

#include <clocale>
#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>

namespace brivana::rc::testing {

X11Recorder::X11Recorder(int x, int y, int w, int h) {
    // Xutf8LookupString needs an input method, which needs a locale Xlib supports.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
    XSetLocaleModifiers("@im=none");

    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) {
        error_ = "cannot open display";
        return;
    }
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = WhitePixel(dpy_, screen);
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask | ExposureMask;
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    if (im_) {
        ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                        window_, XNFocusWindow, window_, nullptr);
    }
    if (!ic_) {
        error_ = "cannot create an input context";
        return;
    }
    // Like GTK and Qt windows, it answers pings in order with its other events,
    // so a sender can tell when it has taken everything sent before.
    Atom ping = XInternAtom(dpy_, "_NET_WM_PING", False);
    XSetWMProtocols(dpy_, window_, &ping, 1);
    XMapRaised(dpy_, window_);
    // Wait until the window is on screen, then take the focus.
    for (;;) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MapNotify && ev.xmap.window == window_) break;
    }
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSetICFocus(ic_);
    // Load Xlib's copy of the keymap now, as a client that has already
    // handled a key would have: loading it also subscribes to keymap change
    // notifications, and the sync makes sure that subscription is in place
    // before anything is injected.
    XkbKeycodeToKeysym(dpy_, 38, 0, 0);
    XSync(dpy_, False);
    ok_ = true;
    thread_ = std::thread([this] { run(); });
}

X11Recorder::~X11Recorder() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        thread_.join();
    }
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    if (dpy_) {
        if (window_) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
}

void X11Recorder::run() {
    const int fd = ConnectionNumber(dpy_);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        if (XPending(dpy_) == 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 20);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (XFilterEvent(&ev, None)) continue;
        Recorded r;
        switch (ev.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&ev.xmapping);
                continue;
            case ClientMessage:
                if (ev.xclient.format == 32 && static_cast<Atom>(ev.xclient.data.l[0]) ==
                                                   XInternAtom(dpy_, "_NET_WM_PING", False)) {
                    XEvent reply = ev;
                    reply.xclient.window = DefaultRootWindow(dpy_);
                    XSendEvent(dpy_, reply.xclient.window, False,
                               SubstructureNotifyMask | SubstructureRedirectMask, &reply);
                    XFlush(dpy_);
                }
                continue;
            case KeyPress: {
                char buf[64];
                Status status = 0;
                KeySym ks = NoSymbol;
                const int n = Xutf8LookupString(ic_, &ev.xkey, buf, sizeof buf, &ks, &status);
                if (status == XLookupChars || status == XLookupBoth)
                    r.text.assign(buf, static_cast<std::size_t>(n));
                r.keysym = ks;
                r.code = ev.xkey.keycode;
                r.state = ev.xkey.state;
                break;
            }
            case KeyRelease:
                r.code = ev.xkey.keycode;
                r.state = ev.xkey.state;
                break;
            case ButtonPress:
            case ButtonRelease:
                r.code = ev.xbutton.button;
                r.state = ev.xbutton.state;
                r.x = ev.xbutton.x_root;
                r.y = ev.xbutton.y_root;
                break;
            case MotionNotify:
                r.state = ev.xmotion.state;
                r.x = ev.xmotion.x_root;
                r.y = ev.xmotion.y_root;
                break;
            default:
                continue;
        }
        r.type = ev.type;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(r));
        }
        changed_.notify_all();
    }
}

std::vector<Recorded> X11Recorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::string X11Recorder::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : events_) out += e.text;
    return out;
}

void X11Recorder::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool X11Recorder::waitFor(const std::function<bool(const std::vector<Recorded>&)>& done,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

}  // namespace brivana::rc::testing
