// A link impairer for the outage tests: two TUN devices joined by a userspace relay that can delay,
// drop or black out the packets crossing between them.
//
//   brivana-net-impairer TUN_A TUN_B [SEED]
//
// Creates the two devices in the current network namespace (the caller then moves one of them into
// another namespace and gives both their addresses), prints "ready" and relays IP packets A <-> B.
// Commands on standard input, one per line, each answered with one line on standard output:
//   delay MS     constant one-way delay for both directions ("ok")
//   loss P       drop each packet with probability P, 0 to 1, both directions ("ok")
//   block        drop everything, including packets still queued ("ok")
//   block-udp    drop UDP only (the peer-to-peer path), TCP still passes ("ok")
//   pass         end a block ("ok")
//   stats        "stats A2B_SENT A2B_DROPPED B2A_SENT B2A_DROPPED"
// End of input ends the program.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxQueued = 20000;  // packets per direction, like a router's buffer

int open_tun(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("open /dev/net/tun");
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        perror(("TUNSETIFF " + name).c_str());
        close(fd);
        return -1;
    }
    return fd;
}

struct Packet {
    Clock::time_point due;
    std::vector<unsigned char> bytes;
};

struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Packet> queue;
    uint64_t sent = 0;
    uint64_t dropped = 0;
};

struct Link {
    std::chrono::microseconds delay{0};
    double loss = 0;
    bool blocked = false;
    bool udp_blocked = false;
    std::mt19937_64 rng;
};

void reply(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Reads every packet waiting on the direction's source device and queues or drops it.
void take_in(Direction& d, Link& link) {
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(d.from, buf, sizeof buf);
        if (n <= 0) return;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const bool udp = n > 9 && (buf[0] >> 4) == 4 && buf[9] == 17;  // IPv4, protocol 17
        if (link.blocked || (link.udp_blocked && udp) ||
            (link.loss > 0 && u(link.rng) < link.loss) || d.queue.size() >= kMaxQueued) {
            d.dropped += 1;
            continue;
        }
        d.queue.push_back(
            Packet{Clock::now() + link.delay, std::vector<unsigned char>(buf, buf + n)});
    }
}

// Writes out the packets whose time has come.
void give_out(Direction& d) {
    const auto now = Clock::now();
    while (!d.queue.empty() && d.queue.front().due <= now) {
        const auto& p = d.queue.front().bytes;
        if (write(d.to, p.data(), p.size()) == static_cast<ssize_t>(p.size())) {
            d.sent += 1;
        } else {
            d.dropped += 1;
        }
        d.queue.pop_front();
    }
}

bool command(const std::string& line, Link& link, Direction& ab, Direction& ba) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word.empty()) return true;
    if (word == "delay") {
        double ms = -1;
        in >> ms;
        if (ms < 0) return false;
        link.delay = std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    } else if (word == "loss") {
        double p = -1;
        in >> p;
        if (p < 0 || p > 1) return false;
        link.loss = p;
    } else if (word == "block") {
        link.blocked = true;
        ab.dropped += ab.queue.size();
        ba.dropped += ba.queue.size();
        ab.queue.clear();
        ba.queue.clear();
    } else if (word == "block-udp") {
        link.udp_blocked = true;
    } else if (word == "pass") {
        link.blocked = false;
        link.udp_blocked = false;
    } else if (word == "stats") {
        reply("stats " + std::to_string(ab.sent) + " " + std::to_string(ab.dropped) + " " +
              std::to_string(ba.sent) + " " + std::to_string(ba.dropped));
        return true;
    } else {
        return false;
    }
    reply("ok");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TUN_A TUN_B [SEED]\n", argv[0]);
        return 2;
    }
    Link link;
    link.rng.seed(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
    Direction ab;
    Direction ba;
    ab.from = ba.to = open_tun(argv[1]);
    ab.to = ba.from = open_tun(argv[2]);
    if (ab.from < 0 || ab.to < 0) return 1;
    reply("ready");

    std::string pending;
    for (;;) {
        int timeout = -1;
        const auto now = Clock::now();
        for (Direction* d : {&ab, &ba}) {
            if (d->queue.empty()) continue;
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(d->queue.front().due - now)
                    .count();
            int ms = wait < 0 ? 0 : static_cast<int>(wait) + 1;
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        pollfd fds[3] = {{ab.from, POLLIN, 0}, {ba.from, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0) continue;
        if (fds[0].revents & POLLIN) take_in(ab, link);
        if (fds[1].revents & POLLIN) take_in(ba, link);
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) return 0;
            pending.append(buf, static_cast<size_t>(n));
            size_t at;
            while ((at = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (!command(line, link, ab, ba)) reply("error " + line);
            }
        }
        give_out(ab);
        give_out(ba);
    }
}
