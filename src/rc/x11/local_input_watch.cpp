#include "rc/x11/local_input_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace brivana::rc::x11 {

namespace {

// Errors on the watch's connections (a grab another program already holds)
// are noted, not fatal; others go to the handler installed before.
std::mutex gErrorMutex;
std::unordered_map<Display*, std::atomic<bool>*> gGrabFailed;
XErrorHandler gPrevious = nullptr;
bool gInstalled = false;

int onError(Display* dpy, XErrorEvent* ev) {
    {
        std::lock_guard lock(gErrorMutex);
        const auto it = gGrabFailed.find(dpy);
        if (it != gGrabFailed.end()) {
            if (ev->error_code == BadAccess) it->second->store(true);
            return 0;
        }
    }
    return gPrevious ? gPrevious(dpy, ev) : 0;
}

}  // namespace

struct LocalInputWatch::Impl {
    Display* dpy = nullptr;
    Window root = 0;
    int xiOpcode = 0;
    Callbacks callbacks;
    LocalPause* pause = nullptr;
    std::atomic<bool>* grabbed = nullptr;
    std::atomic<bool> grabFailed{false};

    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex;
    std::condition_variable done;
    bool wantActive = false;
    bool quit = false;
    unsigned long requests = 0, served = 0;

    bool active = false;
    std::unordered_set<int> injectorDevices;
    std::vector<int> selected;        // devices whose raw events are selected
    bool personHoldsStopKey = false;  // the person's Escape is down
    KeyCode stopCode = 0;
    std::vector<unsigned> grabMasks;

    void run();
    void serve();
    void apply(bool on);
    void selectRaw(bool on);
    void findInjectorDevices();
    void grab(bool on);
    void handle(XEvent& ev);
};

void LocalInputWatch::Impl::findInjectorDevices() {
    // The injector posts with XTEST through the client pointer of its
    // connection, the core pointer, and its paired keyboard: their XTEST
    // slaves are the technician's. Other XTEST devices belong to other masters.
    injectorDevices.clear();
    const Atom xtestProp = XInternAtom(dpy, "XTEST Device", True);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
    int corePointer = -1, coreKeyboard = -1;
    for (int i = 0; i < n; ++i) {
        if (info[i].use == XIMasterPointer && corePointer < 0) corePointer = info[i].deviceid;
    }
    int clientPointer = 0;
    if (XIGetClientPointer(dpy, None, &clientPointer)) corePointer = clientPointer;
    for (int i = 0; i < n; ++i) {
        if (info[i].deviceid == corePointer) coreKeyboard = info[i].attachment;
    }
    for (int i = 0; i < n; ++i) {
        const XIDeviceInfo& d = info[i];
        if (d.use != XISlavePointer && d.use != XISlaveKeyboard) continue;
        if (d.attachment != corePointer && d.attachment != coreKeyboard) continue;
        bool xtest = false;
        if (xtestProp != None) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XIGetProperty(dpy, d.deviceid, xtestProp, 0, 1, False, AnyPropertyType, &type,
                              &format, &items, &after, &data) == Success &&
                type != None) {
                xtest = true;
            }
            if (data) XFree(data);
        } else {
            xtest = std::strstr(d.name, "XTEST") != nullptr;
        }
        if (xtest) injectorDevices.insert(d.deviceid);
    }
    XIFreeDeviceInfo(info);
}

void LocalInputWatch::Impl::selectRaw(bool on) {
    // Raw events are selected on the person's devices only, every slave but
    // the injector's: the injector's own input then makes no events here at
    // all, which keeps the watch free while the technician moves.
    unsigned char none[XIMaskLen(XI_LASTEVENT)] = {};
    for (int id : selected) {
        XIEventMask clear{id, sizeof none, none};
        XISelectEvents(dpy, root, &clear, 1);
    }
    selected.clear();
    if (on) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XISetMask(bits, XI_RawMotion);
        XISetMask(bits, XI_RawTouchBegin);
        XISetMask(bits, XI_RawTouchUpdate);
        XISetMask(bits, XI_RawTouchEnd);
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
        for (int i = 0; i < n; ++i) {
            const XIDeviceInfo& d = info[i];
            if (d.use == XIMasterPointer || d.use == XIMasterKeyboard) continue;
            if (injectorDevices.count(d.deviceid)) continue;
            XIEventMask raw{d.deviceid, sizeof bits, bits};
            XISelectEvents(dpy, root, &raw, 1);
            selected.push_back(d.deviceid);
        }
        XIFreeDeviceInfo(info);
    }

    // Devices come and go (a second master, a tablet plugged in).
    unsigned char hier[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(hier, XI_HierarchyChanged);
    XIEventMask hierarchy{XIAllDevices, sizeof hier, hier};
    XISelectEvents(dpy, root, &hierarchy, 1);
}

void LocalInputWatch::Impl::grab(bool on) {
    if (!on) {
        for (unsigned m : grabMasks) XUngrabKey(dpy, stopCode, m, root);
        grabMasks.clear();
        return;
    }
    stopCode = XKeysymToKeycode(dpy, XK_Escape);
    if (stopCode == 0) return;
    // The modifiers Num Lock sits on, from the modifier map.
    unsigned numLock = 0;
    const KeyCode numCode = XKeysymToKeycode(dpy, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
        for (int mod = 0; mod < 8; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (numCode && map->modifiermap[mod * map->max_keypermod + k] == numCode)
                    numLock |= 1u << mod;
        XFreeModifiermap(map);
    }
    const unsigned base = ControlMask | Mod1Mask | ShiftMask;
    grabMasks = {base, base | LockMask};
    if (numLock) {
        grabMasks.push_back(base | numLock);
        grabMasks.push_back(base | numLock | LockMask);
    }
    grabFailed = false;
    for (unsigned m : grabMasks)
        XGrabKey(dpy, stopCode, m, root, False, GrabModeAsync, GrabModeAsync);
}

void LocalInputWatch::Impl::apply(bool on) {
    if (on == active) return;
    active = on;
    if (on) {
        findInjectorDevices();
        personHoldsStopKey = false;
        pause->reset();
        grab(true);
    } else {
        grab(false);
    }
    selectRaw(on);
    XSync(dpy, False);
    grabbed->store(on && stopCode != 0 && !grabFailed.load());
    pause->reset();
}

void LocalInputWatch::Impl::handle(XEvent& ev) {
    if (ev.type == KeyPress) {
        // The stop key's grab. The raw event of a press comes before the
        // grab's event, so a press the person's devices did not make is the
        // injector's, and is ignored.
        if (!active || ev.xkey.keycode != stopCode || !personHoldsStopKey) return;
        if (callbacks.stopKey) callbacks.stopKey();
        return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode) return;
    if (!XGetEventData(dpy, &ev.xcookie)) return;
    const int type = ev.xcookie.evtype;
    if (type == XI_HierarchyChanged) {
        if (active) {
            findInjectorDevices();
            selectRaw(true);
        }
    } else if (active) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        if ((type == XI_RawKeyPress || type == XI_RawKeyRelease) &&
            static_cast<KeyCode>(raw->detail) == stopCode && !injectorDevices.count(raw->sourceid))
            personHoldsStopKey = type == XI_RawKeyPress;
        if (!injectorDevices.count(raw->sourceid) && pause->note(LocalPause::Clock::now()) &&
            callbacks.pauseBegan) {
            callbacks.pauseBegan();
        }
    }
    XFreeEventData(dpy, &ev.xcookie);
}

void LocalInputWatch::Impl::serve() {
    bool want;
    unsigned long upTo;
    {
        std::lock_guard lock(mutex);
        want = wantActive;
        upTo = requests;
    }
    apply(want);
    {
        std::lock_guard lock(mutex);
        served = upTo;
    }
    done.notify_all();
}

void LocalInputWatch::Impl::run() {
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            handle(ev);
        }
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            char buf[64];
            while (read(wake[0], buf, sizeof buf) > 0) {}
            {
                std::lock_guard lock(mutex);
                if (quit) break;
            }
            serve();
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the display went away
    }
}

std::unique_ptr<LocalInputWatch> LocalInputWatch::open(Callbacks callbacks,
                                                       const char* displayName) {
    Display* dpy = XOpenDisplay(displayName);
    if (!dpy) return nullptr;
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        XCloseDisplay(dpy);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        XCloseDisplay(dpy);
        return nullptr;
    }
    impl->dpy = dpy;
    impl->root = DefaultRootWindow(dpy);
    impl->xiOpcode = opcode;
    impl->callbacks = std::move(callbacks);
    {
        std::lock_guard lock(gErrorMutex);
        if (!gInstalled) {
            gPrevious = XSetErrorHandler(&onError);
            gInstalled = true;
        }
        gGrabFailed[dpy] = &impl->grabFailed;
    }
    std::unique_ptr<LocalInputWatch> watch(new LocalInputWatch(std::move(impl)));
    Impl& i = *watch->impl_;
    i.pause = &watch->pause_;
    i.grabbed = &watch->grabbed_;
    i.thread = std::thread([&i] { i.run(); });
    return watch;
}

LocalInputWatch::LocalInputWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalInputWatch::~LocalInputWatch() {
    Impl& i = *impl_;
    {
        std::lock_guard lock(i.mutex);
        i.quit = true;
    }
    const char c = 0;
    (void)!write(i.wake[1], &c, 1);
    if (i.thread.joinable()) i.thread.join();
    {
        std::lock_guard lock(gErrorMutex);
        gGrabFailed.erase(i.dpy);
    }
    XCloseDisplay(i.dpy);  // lets go of the grab too
    close(i.wake[0]);
    close(i.wake[1]);
}

void LocalInputWatch::setActive(bool on) {
    Impl& i = *impl_;
    std::unique_lock lock(i.mutex);
    if (i.quit) return;
    i.wantActive = on;
    const unsigned long ticket = ++i.requests;
    const char c = 1;
    (void)!write(i.wake[1], &c, 1);
    // Bounded: a display that stopped answering must not hang the caller.
    i.done.wait_for(lock, std::chrono::seconds(2), [&] { return i.served >= ticket || i.quit; });
}

}  // namespace brivana::rc::x11
