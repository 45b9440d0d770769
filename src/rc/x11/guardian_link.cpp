#include "guardian_link.h"

#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace brivana::rc::x11 {

GuardianLink::~GuardianLink() {
    finish();
}

bool GuardianLink::start(const std::string& program, const std::string& displayName) {
    if (running()) return true;
    int sv[2];
    // Close-on-exec: no other program this process starts keeps the socket
    // open, so the guardian sees its end as soon as this process is gone.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    const std::string parent = std::to_string(getpid());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(displayName.c_str()),
                    const_cast<char*>(parent.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        return false;
    }
    fd_ = sv[0];
    pid_ = pid;
    last_.clear();
    return true;
}

void GuardianLink::send(const std::string& state) {
    if (!running() || state == last_) return;
    const std::string line = state + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
        // MSG_NOSIGNAL: a guardian that died must not take this process with it.
        const ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
    last_ = state;
}

void GuardianLink::finish() {
    if (!running()) return;
    static const char kEnd[] = "end\n";
    (void)!::send(fd_, kEnd, sizeof kEnd - 1, MSG_NOSIGNAL);
    close(fd_);
    fd_ = -1;
    // It ends as soon as it reads "end"; never wait long for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
}

}  // namespace brivana::rc::x11
