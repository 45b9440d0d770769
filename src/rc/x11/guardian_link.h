// The parent's end of the guardian: a small process (brivana-guardian) that
// runs while remote control is on and knows what the backend holds pressed and
// has borrowed. If this process dies without telling it that everything was
// let go of (a crash, SIGKILL), its end of the socket closes and the guardian
// releases the keys and buttons and gives back the keycodes on the X server.
//
// Messages are text lines (see guardian_main.cpp): the state after each
// change, and "end" when the guardian is no longer needed.
#pragma once

#include <sys/types.h>

#include <string>

namespace brivana::rc::x11 {

class GuardianLink {
public:
    GuardianLink() = default;
    ~GuardianLink();
    GuardianLink(const GuardianLink&) = delete;
    GuardianLink& operator=(const GuardianLink&) = delete;

    // Starts the guardian program for this display; false when it cannot start.
    bool start(const std::string& program, const std::string& displayName);
    bool running() const { return fd_ >= 0; }

    // Sends the current state line (without its newline), if it changed.
    void send(const std::string& state);

    // Tells the guardian that nothing is held any more and waits for it to end.
    void finish();

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string last_;
};

}  // namespace brivana::rc::x11
