// The connection layer over loopback: sockets without the delayed-acknowledgement wait, answers
// in one segment, the per-address cap, the request deadline and the IPv6 /64 keying.
#include "http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tcp_probe.h"

namespace brivana {
namespace {

// Owns one server for a test: routes are added, a port is bound, then run() goes on its own
// thread. The destructor stops the server and joins the thread, so no server outlives its test.
class Running {
public:
    explicit Running(HttpLimits limits) : server_(std::move(limits)) {
        server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"ok\":true}", "application/json");
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        // Port 0 lets the system pick a free port, and the port that bindAndListen returns is the
        // one every client here connects to. Tests therefore never collide on a fixed port.
        port_ = server_.bindAndListen("127.0.0.1", 0);
        // run() holds its thread until stop(), so it needs a thread of its own. It is started only
        // after both routes exist.
        thread_ = std::thread([this] { server_.run(); });
    }
    ~Running() {
        // stop() has to come before join(); otherwise join would wait on a run() that never
        // returns.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    HttpServer& server() { return server_; }

private:
    HttpServer server_;
    int port_ = -1;
    std::thread thread_;
};

// A client socket from the given loopback address.
int connectFrom(const char* from, int port) {
    // Binding the source address before connect() makes the server see that address as the client.
    // Any 127.x.y.z reaches loopback, so the cap tests can pose as separate clients. The port
    // stays 0, so the system picks it.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& s) {
    // MSG_NOSIGNAL turns a write to a connection the server already closed into an error return
    // instead of a SIGPIPE that would end the whole test binary.
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads one answer with a Content-Length; "" when the connection ends or nothing comes in time.
std::string readAnswer(int fd, int timeoutMs = 10000) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The answer is complete once the header end and Content-Length body bytes are in. For
        // "Content-Length: 11", it is returned when in.size() >= head + 4 + 11. Bytes past that
        // are thrown away with in, so pipelined answers need a reader of their own.
        const size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t cl = in.find("Content-Length: ");
            // The text after the 16-character "Content-Length: " prefix is read by stoul, which
            // stops at the "\r". A missing header means no body.
            const size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
            if (in.size() >= head + 4 + len) return in.substr(0, head + 4 + len);
        }
        // The time left is worked out again on each pass, so the whole read waits at most
        // timeoutMs, not timeoutMs per recv.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        in.append(buf, static_cast<size_t>(n));
    }
}

// True when the peer closes the connection (or resets it) within the time.
bool closedByPeer(int fd, int timeoutMs) {
    // Nothing readable within the time means still open. Otherwise the socket is drained without
    // blocking: recv 0 is an orderly close, an error other than EAGAIN is a reset, and EAGAIN
    // after draining means data came but the connection is still open.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        if (n < 0) return false;
    }
}

// The client's own port, which is how the server's end of the connection is found.
int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The server's end of a connection: our own descriptor whose peer is the client's port.
int acceptedSocket(int serverPort, int clientPort) {
    // The server runs in this process, so its accepted sockets are this process's descriptors. The
    // standard streams are skipped. The listening socket fails getpeername, and the client socket
    // has the ports the other way round, so only the accepted one matches.
    DIR* d = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        struct stat st {};
        if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == clientPort) found = fd;
    }
    closedir(d);
    return found;
}

// A minimal HTTP/1.1 request with no body. HTTP/1.1 keeps the connection open by default, so
// several can share one socket.
const std::string kGet = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(HttpServer, AcceptedSocketsHaveNoDelay) {
    Running r(HttpLimits{});
    const int fd = connectFrom("127.0.0.1", r.port());
    sendAll(fd, kGet);
    // Waiting for the answer makes sure the connection has been accepted before its server-side
    // socket is searched for.
    ASSERT_NE(readAnswer(fd), "");
    const int server = acceptedSocket(r.port(), localPort(fd));
    ASSERT_GE(server, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
    close(fd);
}

// An answer written as headers and then a body goes out as two segments; without no-delay the
// second waits for the client's delayed acknowledgement. Each answer here must be one segment.
TEST(HttpServer, EachAnswerOnAKeptAliveConnectionIsOneSegment) {
    Running r(HttpLimits{});
    const int fd = connectFrom("127.0.0.1", r.port());
    const std::string post =
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'x');
    for (int i = 0; i < 5; ++i) {
        // Counts data segments the client has received before each request. A difference of
        // exactly one means status, headers and body came in a single segment. Requests alternate
        // between the 300-byte POST and the GET.
        const int64_t before = test::dataSegmentsIn(fd);
        ASSERT_GE(before, 0);
        sendAll(fd, i % 2 ? kGet : post);
        const std::string answer = readAnswer(fd);
        ASSERT_NE(answer, "") << "request " << i;
        EXPECT_NE(answer.find("200 OK"), std::string::npos);
        EXPECT_EQ(test::dataSegmentsIn(fd) - before, 1) << "request " << i;
    }
    close(fd);
}

TEST(HttpServer, CapsConnectionsPerAddressButNotForOthers) {
    HttpLimits limits;
    limits.maxConnsPerAddr = 3;
    Running r(limits);
    std::vector<int> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(connectFrom("127.0.0.5", r.port()));
        sendAll(mine.back(), kGet);
        ASSERT_NE(readAnswer(mine.back()), "") << i;
    }
    // The fourth from the same address is closed unanswered; another address is served.
    const int extra = connectFrom("127.0.0.5", r.port());
    EXPECT_TRUE(closedByPeer(extra, 10000));
    const int other = connectFrom("127.0.0.6", r.port());
    sendAll(other, kGet);
    EXPECT_NE(readAnswer(other), "");
    EXPECT_EQ(r.server().stats().refusedByCap, 1u);
    // Closing one frees its place.
    close(mine.back());
    mine.pop_back();
    int again = -1;
    // The server learns of the close some time after close() returns here, so new connections are
    // tried up to 50 times, 100 ms apart, each given 2 s to be answered.
    for (int tries = 0; tries < 50; ++tries) {
        again = connectFrom("127.0.0.5", r.port());
        sendAll(again, kGet);
        if (readAnswer(again, 2000) != "") break;
        close(again);
        again = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(again, 0);
    for (int fd : mine) close(fd);
    for (int fd : {extra, other, again}) close(fd);
}

TEST(HttpServer, ARequestTricklingInPastItsDeadlineIsCut) {
    HttpLimits limits;
    // A one-second limit for receiving a whole request.
    limits.requestTimeoutS = 1;
    Running r(limits);
    const int slow = connectFrom("127.0.0.1", r.port());
    sendAll(slow, "GET /hello HTTP/1.1\r\n");
    // One byte of header every 200 ms never completes the request; the server ends it anyway.
    bool closed = false;
    // Up to 50 rounds of one byte and a 200 ms wait, about 10 s in all, well past the one-second
    // limit. A byte keeps arriving, so the connection is never silent; only a limit on the whole
    // request can end it.
    for (int i = 0; i < 50 && !closed; ++i) {
        send(slow, "X", 1, MSG_NOSIGNAL);
        closed = closedByPeer(slow, 200);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(r.server().stats().timedOut, 1u);
    close(slow);
}

TEST(HttpServer, SlowClientsHoldNoWorker) {
    HttpLimits limits;
    limits.threads = 2;
    Running r(limits);
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        slow.push_back(connectFrom(from.c_str(), r.port()));
        sendAll(slow.back(), "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    }
    const int fd = connectFrom("127.0.0.1", r.port());
    // If each stalled request held a worker, this GET would never be served. It must be answered
    // while all 40 are still open.
    sendAll(fd, kGet);
    EXPECT_NE(readAnswer(fd), "");
    for (int s : slow) close(s);
    close(fd);
}

TEST(HttpServer, PipelinedAndBlankLinePrefixedRequestsAreAllAnswered) {
    Running r(HttpLimits{});
    const int fd = connectFrom("127.0.0.1", r.port());
    // Three requests in one send, with a blank line in front of the second. All three have to be
    // answered in order on the same connection.
    sendAll(fd, kGet + "\r\n" + kGet + kGet);
    // The answers may arrive together: count them in everything received.
    std::string in;
    auto answers = [&] {
        size_t n = 0;
        for (size_t at = in.find("HTTP/1.1 200"); at != std::string::npos;
             at = in.find("HTTP/1.1 200", at + 1))
            ++n;
        return n;
    };
    while (answers() < 3) {
        pollfd p{fd, POLLIN, 0};
        // Each read waits up to 10 s. It stops early on a close or on silence, and then the count
        // shows what was missed.
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(answers(), 3u) << in;
    close(fd);
}

TEST(HttpServer, BodiesOverTheLimitAre413AndTheConnectionCloses) {
    HttpLimits limits;
    limits.maxBodyBytes = 1000;
    Running r(limits);
    // The limit is set on the server as well as in the limits before any request is sent.
    r.server().set_payload_max_length(limits.maxBodyBytes);
    const int fd = connectFrom("127.0.0.1", r.port());
    // Only the headers are sent, claiming 5000 bytes. The 413 therefore has to be decided from the
    // declared length, before any body arrives.
    sendAll(fd, "POST /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
    const std::string answer = readAnswer(fd);
    EXPECT_NE(answer.find(" 413 "), std::string::npos) << answer;
    EXPECT_TRUE(closedByPeer(fd, 10000));
    close(fd);
}

// IPv4 keys are the address itself, and an IPv4-mapped IPv6 address gives the same key as its IPv4
// form. Other IPv6 addresses are keyed by their first 64 bits, so addresses that differ only in
// the last 64 share a key, while a change in the fourth group gives a new key.
TEST(ClientKey, KeysIPv6ByItsFirst64BitsAndMappedIPv4AsIPv4) {
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [ip, key] : cases) EXPECT_EQ(clientKey(ip), key) << ip;
}

}  // namespace
}  // namespace brivana
