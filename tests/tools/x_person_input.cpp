// Plays the person at the computer: input from a device other than the one the
// application injects through. It makes the tool's client pointer the master
// named on the command line (made with `xinput create-master`), so that its
// XTEST input comes from that master's XTEST devices.
//
//   brivana-x-person-input MASTER move X Y
//   brivana-x-person-input MASTER key KEYSYM[+KEYSYM...]   presses in order, releases in reverse
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MASTER move X Y | MASTER key KEYSYM[+KEYSYM...]\n",
                     argv[0]);
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success) {
        std::fprintf(stderr, "no XInput 2\n");
        return 1;
    }
    const std::string master = std::string(argv[1]) + " pointer";
    int n = 0, id = -1;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllMasterDevices, &n);
    for (int i = 0; i < n; ++i)
        if (info[i].use == XIMasterPointer && master == info[i].name) id = info[i].deviceid;
    XIFreeDeviceInfo(info);
    if (id < 0 || XISetClientPointer(dpy, None, id) != Success) {
        std::fprintf(stderr, "no master pointer named \"%s\"\n", master.c_str());
        return 1;
    }
    const std::string action = argv[2];
    if (action == "move" && argc == 5) {
        XTestFakeMotionEvent(dpy, -1, std::atoi(argv[3]), std::atoi(argv[4]), CurrentTime);
    } else if (action == "key") {
        std::vector<KeyCode> codes;
        std::string combo = argv[3];
        for (std::size_t at = 0; at <= combo.size();) {
            const std::size_t plus = combo.find('+', at);
            const std::string name =
                combo.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
            const KeySym ks = XStringToKeysym(name.c_str());
            const KeyCode kc = ks == NoSymbol ? 0 : XKeysymToKeycode(dpy, ks);
            if (!kc) {
                std::fprintf(stderr, "no key for \"%s\"\n", name.c_str());
                return 1;
            }
            codes.push_back(kc);
            if (plus == std::string::npos) break;
            at = plus + 1;
        }
        for (KeyCode kc : codes) XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
            XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    } else {
        std::fprintf(stderr, "unknown action\n");
        return 2;
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
}
