// Marks on the X server for the keycodes that a Brivana process has borrowed.
//
// A root-window property lists, for every borrowed keycode, the keysym it was
// given and the process that owns it (a hash of the host name and the process
// id). A new backend reclaims the keycodes whose owner on this host is gone
// before it counts its spares; the guardian gives back its parent's. Only
// keycodes that still carry exactly the marked keysym are blanked, so a
// keycode that someone else has remapped since is left alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

namespace brivana::rc::x11 {

struct BorrowedKey {
    KeyCode code;
    KeySym keysym;
};

// This host's identity in the marks.
std::uint32_t hostId();

// Replaces the marks of process `pid` on this host with `keys`.
void markBorrowed(Display* dpy, pid_t pid, const std::vector<BorrowedKey>& keys);

// Blanks the keycodes marked for process `pid` on this host that still carry
// their marked keysym, and removes its marks. Returns how many were blanked.
int giveBackBorrowed(Display* dpy, pid_t pid);

// Gives back the keycodes of every process on this host that is gone.
// Returns how many were blanked.
int reclaimStranded(Display* dpy);

// True when the process exists and has not ended (a zombie has).
bool processAlive(pid_t pid);

}  // namespace brivana::rc::x11
