// brivana-guardian DISPLAY PARENT_PID
//
// Started by Brivana while remote control is on. Standard input is a socket
// from the parent; each line is the state of what the parent holds pressed on
// the X server:
//   state [k<keycode>]... [b<button>]...
// and "end" once the parent has let go of everything itself. If the socket
// closes without "end" (the parent crashed or was killed), the guardian
// releases the last keys and buttons it heard of and gives back the keycodes
// the parent had borrowed (marked on the root window), then ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "rc/x11/borrowed_marks.h"

namespace {

struct Held {
    std::vector<unsigned> keys;
    std::vector<unsigned> buttons;
};

Held parse(const std::string& line) {
    Held held;
    std::istringstream in(line);
    std::string word;
    in >> word;  // "state"
    while (in >> word) {
        if (word.size() < 2) continue;
        const unsigned long v = std::strtoul(word.c_str() + 1, nullptr, 10);
        if (word[0] == 'k' && v >= 8 && v <= 255) held.keys.push_back(static_cast<unsigned>(v));
        if (word[0] == 'b' && v >= 1 && v <= 5) held.buttons.push_back(static_cast<unsigned>(v));
    }
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: brivana-guardian DISPLAY PARENT_PID\n");
        return 2;
    }
    // A terminal's Ctrl-C or hang-up reaches the whole process group; the
    // parent handles those itself, and this process must outlive it.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    const pid_t parent = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    Held held;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "end") return 0;
        if (line.rfind("state", 0) == 0) held = parse(line);
    }

    // The parent is gone without saying "end".
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) return 1;
    // Carry on past a refused request rather than end on it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (auto it = held.keys.rbegin(); it != held.keys.rend(); ++it)
        XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    for (unsigned b : held.buttons) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    XSync(dpy, False);
    brivana::rc::x11::giveBackBorrowed(dpy, parent);
    XCloseDisplay(dpy);
    return 0;
}
