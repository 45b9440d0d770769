// Prints where the X pointer is every time it moves, with the wall-clock time at which the X
// server told us, so that a benchmark can match injected moves against the moment they took
// effect: one line "<microseconds since 1970> <x> <y>" per change, flushed at once. The first
// line, "ready", comes once the subscription is in place.
//
// Raw motion events (XInput 2) reach a client whatever window the pointer is over, including the
// motion that XTest injects; the position itself is read with XQueryPointer.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdio>
#include <ctime>

namespace {

long long nowMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        std::fprintf(stderr, "no XInput 2 on this display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, root, &mask, 1);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    int lastX = -1, lastY = -1;
    for (;;) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
        if (!XGetEventData(display, &ev.xcookie)) continue;
        const bool motion = ev.xcookie.evtype == XI_RawMotion;
        XFreeEventData(display, &ev.xcookie);
        if (!motion) continue;
        Window rootRet, child;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int buttons = 0;
        if (!XQueryPointer(display, root, &rootRet, &child, &x, &y, &wx, &wy, &buttons)) continue;
        const long long at = nowMicros();
        if (x == lastX && y == lastY) continue;
        lastX = x;
        lastY = y;
        std::printf("%lld %d %d\n", at, x, y);
        std::fflush(stdout);
    }
}
