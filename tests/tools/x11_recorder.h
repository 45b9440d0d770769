// A small X11 window of the tests' own that records the input it receives:
// key presses and releases (with the text Xutf8LookupString gives for each
// press), button presses and releases, and pointer motion. It keeps its keymap
// up to date on MappingNotify like a normal client, answers _NET_WM_PING as GTK
// and Qt windows do, and reads its events on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

namespace brivana::rc::testing {

struct Recorded {
    int type = 0;              // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
    unsigned int code = 0;     // keycode or button
    unsigned int state = 0;    // modifier and button mask before the event
    KeySym keysym = NoSymbol;  // for key presses
    std::string text;          // for key presses
    int x = 0, y = 0;          // root coordinates
};

class X11Recorder {
public:
    // Opens its own connection, maps a window at (x, y) of size w x h, gives it
    // the keyboard focus and starts recording. ok() tells if all went well.
    X11Recorder(int x, int y, int w, int h);
    ~X11Recorder();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    Window window() const { return window_; }

    // A copy of everything recorded so far.
    std::vector<Recorded> events() const;
    // The text of all key presses so far.
    std::string text() const;
    void clear();

    // Waits until `done` holds for the recorded events, or the timeout ends.
    bool waitFor(const std::function<bool(const std::vector<Recorded>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    void run();

    Display* dpy_ = nullptr;
    Window window_ = 0;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    bool ok_ = false;
    std::string error_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Recorded> events_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace brivana::rc::testing
