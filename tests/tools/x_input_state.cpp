// Prints the pointer's place and the held modifiers and buttons, as JSON:
// {"x":..,"y":..,"shift":bool,"control":bool,"button1":bool,"button2":bool,"button3":bool}
#include <X11/Xlib.h>

#include <cstdio>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display), rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) {
        XCloseDisplay(display);
        return 1;
    }
    auto flag = [mask](unsigned int bit) { return (mask & bit) ? "true" : "false"; };
    std::printf(
        "{\"x\":%d,\"y\":%d,\"shift\":%s,\"control\":%s,\"button1\":%s,\"button2\":%s,\"button3\":%"
        "s}\n",
        rootX, rootY, flag(ShiftMask), flag(ControlMask), flag(Button1Mask), flag(Button2Mask),
        flag(Button3Mask));
    XCloseDisplay(display);
    return 0;
}
