#include "fault_injection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http_common.h"

namespace brivana {

namespace {

int portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// Closes the request's connection without writing any answer.
bool dropConnection(const httplib::Request& req) {
    // The library gives handlers no socket, so find the connection by its two ports among our
    // own descriptors. Shutting it down (not closing: the library still owns the descriptor)
    // makes the peer see the connection end before any byte of an answer.
    DIR* d = opendir("/proc/self/fd");
    if (!d) return false;
    bool done = false;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (*e->d_name == '\0' || *end != '\0' || fd < 0 || fd == dirfd(d)) continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0)
            continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            done = true;
            break;
        }
    }
    closedir(d);
    return done;
}

}  // namespace

bool injectFault(App& app, const std::string& action, const httplib::Request& req,
                 httplib::Response& res) {
    const FaultDecision f = app.faults.decide(action);
    switch (f.mode) {
        case FaultMode::None:
            return false;
        case FaultMode::Late:
            std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
            return false;
        case FaultMode::Error500:
            sendError(res, status::kInternalError, msg::kInternal);
            return true;
        case FaultMode::Drop:
            if (!dropConnection(req))
                std::fprintf(stderr, "brivana-server: could not find the connection to drop\n");
            res.set_header("Connection", "close");
            return true;
    }
    return false;
}

}  // namespace brivana
