#include "borrowed_marks.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <X11/Xatom.h>

namespace brivana::rc::x11 {

namespace {

constexpr const char* kProperty = "_BRIVANA_BORROWED_KEYCODES";

// One mark: host, process, keycode, keysym.
struct Mark {
    unsigned long host;
    unsigned long pid;
    unsigned long code;
    unsigned long keysym;
};

std::vector<Mark> readMarks(Display* dpy, Atom prop) {
    std::vector<Mark> marks;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1 << 16, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && data) {
        // Format 32 data comes as longs.
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i + 4 <= count; i += 4)
            marks.push_back(Mark{v[i], v[i + 1], v[i + 2], v[i + 3]});
    }
    if (data) XFree(data);
    return marks;
}

void writeMarks(Display* dpy, Atom prop, const std::vector<Mark>& marks) {
    if (marks.empty()) {
        XDeleteProperty(dpy, DefaultRootWindow(dpy), prop);
        return;
    }
    std::vector<long> v;
    for (const Mark& m : marks) {
        v.push_back(static_cast<long>(m.host));
        v.push_back(static_cast<long>(m.pid));
        v.push_back(static_cast<long>(m.code));
        v.push_back(static_cast<long>(m.keysym));
    }
    XChangeProperty(dpy, DefaultRootWindow(dpy), prop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
}

// True if the keycode's only symbols are `ks` (as borrowed keycodes are mapped).
bool carriesOnly(Display* dpy, KeyCode code, KeySym ks) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, code, 1, &per);
    if (!syms) return false;
    bool only = false;
    for (int i = 0; i < per; ++i) {
        if (syms[i] == ks)
            only = true;
        else if (syms[i] != NoSymbol) {
            only = false;
            break;
        }
    }
    XFree(syms);
    return only;
}

void blank(Display* dpy, KeyCode code) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy, code, 2, none, 1);
}

// Gives back the marks for which `gone` is true; the server is grabbed so that
// no other process changes the marks in between.
template <typename Pred>
int giveBackWhere(Display* dpy, Pred gone) {
    const Atom prop = XInternAtom(dpy, kProperty, False);
    XGrabServer(dpy);
    std::vector<Mark> kept;
    int blanked = 0;
    for (const Mark& m : readMarks(dpy, prop)) {
        if (!gone(m)) {
            kept.push_back(m);
            continue;
        }
        const auto code = static_cast<KeyCode>(m.code);
        if (carriesOnly(dpy, code, static_cast<KeySym>(m.keysym))) {
            blank(dpy, code);
            ++blanked;
        }
    }
    writeMarks(dpy, prop, kept);
    XUngrabServer(dpy);
    XSync(dpy, False);
    return blanked;
}

}  // namespace

std::uint32_t hostId() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (const char* p = name; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h;
}

bool processAlive(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // no /proc: trust kill()
    const auto close = line.rfind(')');
    return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

void markBorrowed(Display* dpy, pid_t pid, const std::vector<BorrowedKey>& keys) {
    const Atom prop = XInternAtom(dpy, kProperty, False);
    const unsigned long host = hostId();
    XGrabServer(dpy);
    std::vector<Mark> marks;
    for (const Mark& m : readMarks(dpy, prop))
        if (!(m.host == host && m.pid == static_cast<unsigned long>(pid))) marks.push_back(m);
    for (const BorrowedKey& k : keys)
        marks.push_back(Mark{host, static_cast<unsigned long>(pid), k.code, k.keysym});
    writeMarks(dpy, prop, marks);
    XUngrabServer(dpy);
    XFlush(dpy);
}

int giveBackBorrowed(Display* dpy, pid_t pid) {
    const unsigned long host = hostId();
    return giveBackWhere(dpy, [&](const Mark& m) {
        return m.host == host && m.pid == static_cast<unsigned long>(pid);
    });
}

int reclaimStranded(Display* dpy) {
    const unsigned long host = hostId();
    return giveBackWhere(dpy, [&](const Mark& m) {
        return m.host == host && !processAlive(static_cast<pid_t>(m.pid));
    });
}

}  // namespace brivana::rc::x11
