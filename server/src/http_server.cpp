/*
 * An epoll-based HTTP/1.1 front end that feeds complete requests to process_request on a pool of
 * worker threads. One event-loop thread accepts connections, reads bytes, and finds where each
 * request's head ends and how long its body is. Once a request is complete, the connection is
 * queued to a worker, which runs process_request over a ConnStream, flushes the answer, and then
 * closes the connection, goes on to a pipelined request, or re-arms the one-shot epoll
 * registration so the loop reads again. connMu_ guards the connection table, per-address counts,
 * the shared buffer budget, statistics and each connection's busy flag, while jobMu_ guards the
 * job queue. Every 250 ms the loop also sweeps for request and keep-alive timeouts, resumes paused
 * connections and re-enables accepting.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace brivana {

namespace {

// Connection ids share this tag space with the listen and wake tags, so nextId_ must never hand
// out 0 or UINT64_MAX.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = UINT64_MAX;
// This is both the epoll_wait timeout and the sweep interval, so timeouts take effect up to about
// 250 ms late.
constexpr int kSweepMs = 250;
// Answers are gathered in memory and written when complete (one segment for a small answer);
// a large one goes out in pieces of this size.
constexpr size_t kFlushAt = 256 * 1024;
// At most this much is read from one connection per wake-up, so one fast sender cannot hold the
// event loop.
constexpr size_t kReadPerWake = 1024 * 1024;

int64_t steadyMs() {
    using namespace std::chrono;
    // A monotonic clock, so timeouts are unaffected by changes to the wall clock.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Text form of an address; IPv4-mapped IPv6 addresses are written as IPv4.
void describe(const sockaddr_storage& a, std::string& ip, int& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    // An unknown family leaves ip empty and port 0. Writing mapped addresses as IPv4 gives one
    // client the same text whether it arrives over IPv4 or a dual-stack IPv6 socket.
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
        }
        port = ntohs(v6.sin6_port);
    } else {
        port = 0;
    }
    ip = buf;
}

// The canonical text of an address given by the operator, or the text unchanged.
std::string canonicalIp(const std::string& text) {
    in6_addr v6{};
    in_addr v4{};
    char buf[INET6_ADDRSTRLEN] = {};
    // Gives operator text the same form that describe produces, so the exact-text find in
    // acceptAll matches. Text that is not an address comes back unchanged and matches no peer.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return buf;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        }
        return buf;
    }
    return text;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool containsNoCase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    // Tries every offset, so the cost is the haystack length times the needle length; it is used
    // for Transfer-Encoding values of a few bytes.
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (equalsNoCase(hay.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A trailing '\r' is also stripped, because head lines are split at '\n' and CRLF lines keep
    // their '\r'.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

void sendBestEffort(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        // Stops at the first failure, including a full send buffer on the non-blocking socket, so
        // the event loop never blocks here; the data may go out only in part.
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

std::string clientKey(const std::string& ip) {
    in6_addr v6{};
    // Text without ':' or not valid IPv6 comes back unchanged, so IPv4 addresses key as
    // themselves.
    if (ip.find(':') == std::string::npos || inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return ip;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
        return buf;
    }
    // Zeroes the last 8 bytes, so every address in one /64 yields the same text with "/64"
    // appended, and the connection cap and attempt counts treat them as one caller.
    std::memset(&v6.s6_addr[8], 0, 8);
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf) + "/64";
}

// Shared through shared_ptr by conns_, the job queue and a worker, so a connection closed by the
// sweep stays valid for whoever still holds it; fd is -1 once closed.
struct HttpServer::Conn {
    uint64_t id = 0;
    int fd = -1;
    std::string peerIp;
    int peerPort = 0;
    std::string localIp;
    int localPort = 0;
    std::string capKey;  // key counted against the per-address cap; empty when not capped

    std::string in;        // received bytes not yet consumed by a request
    size_t accounted = 0;  // of them, the bytes counted in the shared budget
    size_t scanFrom = 0;   // where the search for the end of the head resumes
    size_t headEnd = 0;    // just past the blank line that ends the head; 0 while incomplete
    size_t need = 0;       // bytes of the whole request (head and body) once the head is in
    bool chunked = false;  // body length unknown: the worker reads it
    // Set when Content-Length exceeds maxBodyBytes. The body is not waited for, and serve closes
    // the connection after the answer.
    bool tooLarge = false;
    // The loop has already sent 100 Continue, so ConnStream::write swallows the library's own
    // copy.
    bool continueSent = false;
    // Set once recv returns 0. A request that has fully arrived is still served, and the
    // connection is then closed.
    bool peerClosed = false;
    int64_t requestStartMs = 0;  // first byte of the request being received; 0 when none
    int64_t idleSinceMs = 0;

    // Owned by the event loop while false, by one worker while true (changed under connMu_).
    bool busy = false;
    bool paused = false;  // not read while the buffer budget is spent
};

// One request's view of its connection: reads come from what the event loop received (and, for
// a chunked body, from the socket until the request's deadline); writes are gathered and go out
// together, so a small answer leaves in one segment.
class HttpServer::ConnStream : public httplib::Stream {
public:
    ConnStream(HttpServer& server, Conn& c, int64_t readDeadlineMs, int64_t writeTimeoutMs)
        : server_(server),
          c_(c),
          readDeadlineMs_(readDeadlineMs),
          writeDeadlineMs_(steadyMs() + writeTimeoutMs) {}

    // For a chunked body more may still arrive through fill, so the stream counts as readable even
    // when the buffer is used up.
    bool is_readable() const override { return pos_ < available() || c_.chunked; }
    bool is_writable() const override { return !failed_; }

    ssize_t read(char* ptr, size_t size) override {
        // For a fixed-length body, reads stop at need, so the bytes of a pipelined next request
        // stay in c_.in for the next round.
        if (pos_ >= available() && !(c_.chunked && fill())) return 0;
        const size_t n = std::min(size, available() - pos_);
        std::memcpy(ptr, c_.in.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        // After drop, writes report success without sending, so the library finishes its work
        // while nothing reaches the peer.
        if (dropped_) return static_cast<ssize_t>(size);
        if (failed_) return -1;
        // The event loop already told the client to go on sending its body.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        // Only an exact, whole 100 Continue write is swallowed.
        if (c_.continueSent && std::string_view(ptr, size) == kContinue) {
            return static_cast<ssize_t>(size);
        }
        out_.append(ptr, size);
        // Output is gathered until it reaches kFlushAt. A 10 KB answer, for example, stays in out_
        // until serve calls flush, while a larger answer goes out each time 256 KB has built up.
        if (out_.size() >= kFlushAt && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.peerIp;
        port = c_.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.localIp;
        port = c_.localPort;
    }
    socket_t socket() const override { return c_.fd; }

    // Writes what was gathered; false when the peer cannot take it before the write deadline.
    bool flush() {
        size_t off = 0;
        while (off < out_.size() && !failed_) {
            const ssize_t n = ::send(c_.fd, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The write deadline is fixed when the stream is built, so all flushes of one
                // answer share a single budget of writeTimeoutS.
                const int64_t left = writeDeadlineMs_ - steadyMs();
                pollfd p{c_.fd, POLLOUT, 0};
                if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) failed_ = true;
            } else {
                failed_ = true;
            }
        }
        // out_ is cleared even on failure; failed_ then makes every later write return -1.
        out_.clear();
        return !failed_;
    }

    void drop() { dropped_ = true; }
    bool dropped() const { return dropped_; }
    // Bytes of the connection's input that this request took.
    size_t consumed() const { return c_.chunked ? pos_ : std::max(pos_, c_.need); }

private:
    // A chunked request may use everything received; otherwise it is limited to need.
    size_t available() const { return c_.chunked ? c_.in.size() : c_.need; }

    // Chunked bodies only: waits for more bytes until the request's deadline.
    bool fill() {
        // The deadline is requestStartMs plus requestTimeoutS, so a slow chunked body cannot hold
        // a worker beyond the request's own time limit.
        const int64_t left = readDeadlineMs_ - steadyMs();
        pollfd p{c_.fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[16 * 1024];
        const ssize_t n = ::recv(c_.fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        c_.in.append(buf, static_cast<size_t>(n));
        // Bytes read here count against the shared buffer budget like those the loop reads.
        server_.account(c_);
        return true;
    }

    HttpServer& server_;
    Conn& c_;
    int64_t readDeadlineMs_;
    int64_t writeDeadlineMs_;
    size_t pos_ = 0;
    std::string out_;
    bool failed_ = false;
    bool dropped_ = false;
};

// Each worker has its own copy, so dropCurrentConnection acts on the stream of the request it runs
// in; it is null outside serve.
thread_local HttpServer::ConnStream* HttpServer::current_ = nullptr;

HttpServer::HttpServer(HttpLimits limits) : limits_(std::move(limits)) {
    // Done once here so acceptAll can compare peers by plain text.
    for (auto& a : limits_.uncappedAddrs) a = canonicalIp(a);
}

HttpServer::~HttpServer() {
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Meant to be called from within a handler on a worker. It returns false outside a request;
// otherwise nothing more is written and serve closes the connection.
bool HttpServer::dropCurrentConnection() {
    if (!current_) return false;
    current_->drop();
    return true;
}

int HttpServer::bindAndListen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // The first resolved address that both binds and listens wins. The returned port is the one
    // actually bound, which differs from the request when port 0 lets the kernel pick; on failure
    // the result is -1.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, limits_.backlog) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    std::string ip;
    int boundPort = 0;
    describe(bound, ip, boundPort);
    listenFd_ = fd;
    return boundPort;
}

bool HttpServer::run() {
    if (listenFd_ < 0) return false;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
    ev.data.u64 = kWakeTag;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);

    // At least one worker is started even when threads is zero or negative.
    for (int i = 0; i < std::max(1, limits_.threads); ++i)
        workers_.emplace_back([this] { worker(); });
    // loop blocks until stop. Shutdown then closes the listener, stops and joins the workers, and
    // only afterwards closes the remaining connections, so no worker still uses one.
    loop();

    ::close(listenFd_);
    listenFd_ = -1;
    {
        std::lock_guard lk(jobMu_);
        workersStop_ = true;
    }
    jobCv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    std::vector<std::shared_ptr<Conn>> left;
    {
        std::lock_guard lk(connMu_);
        for (auto& [id, c] : conns_) left.push_back(c);
    }
    // A worker that was serving a request finished it before join returned, while jobs still
    // queued were never taken.
    for (auto& c : left) closeConn(c);
    ::close(epollFd_);
    ::close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
    return true;
}

void HttpServer::stop() {
    // Writing the eventfd makes epoll_wait return now instead of after up to 250 ms. Before run
    // creates it, the flag alone makes loop return at once.
    stopping_ = true;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

HttpStats HttpServer::stats() const {
    std::lock_guard lk(connMu_);
    HttpStats s = stats_;
    // The open count is read from conns_ under the same lock as the other figures, so all describe
    // one moment.
    s.open = conns_.size();
    return s;
}

void HttpServer::loop() {
    std::vector<epoll_event> events(512);
    int64_t lastSweep = steadyMs();
    while (!stopping_) {
        const int n =
            epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), kSweepMs);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[static_cast<size_t>(i)].data.u64;
            if (tag == kListenTag) {
                acceptAll();
            } else if (tag == kWakeTag) {
                uint64_t v;
                // Draining the eventfd resets its counter, so it does not wake every later wait.
                while (::read(wakeFd_, &v, sizeof v) > 0) {}
            } else {
                std::shared_ptr<Conn> c;
                {
                    std::lock_guard lk(connMu_);
                    auto it = conns_.find(tag);
                    // A busy connection is owned by a worker, so the loop leaves it alone.
                    if (it != conns_.end() && !it->second->busy) c = it->second;
                }
                if (c) onReadable(c);
            }
        }
        const int64_t now = steadyMs();
        // The sweep runs on elapsed time, whether or not the wait returned events.
        if (now - lastSweep >= kSweepMs) {
            lastSweep = now;
            sweep(now);
        }
    }
}

void HttpServer::acceptAll() {
    // Accepts until the queue is empty; any error other than EINTR or ECONNABORTED, EAGAIN
    // included, ends the pass.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop listening for a moment instead of spinning.
                epoll_event ev{};
                ev.data.u64 = kListenTag;
                // With no events set, epoll stops reporting the listener until the next sweep
                // restores EPOLLIN.
                epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
                acceptPaused_ = true;
            }
            return;
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        describe(peer, c->peerIp, c->peerPort);
        sockaddr_storage local{};
        len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        describe(local, c->localIp, c->localPort);
        // A maxConnsPerAddr of 0 turns the cap off, and addresses in uncappedAddrs are exempt.
        // With a cap of 4, for example, a fifth simultaneous connection from one key is closed at
        // once without an answer.
        const bool capped = limits_.maxConnsPerAddr > 0 &&
                            std::find(limits_.uncappedAddrs.begin(), limits_.uncappedAddrs.end(),
                                      c->peerIp) == limits_.uncappedAddrs.end();
        {
            std::lock_guard lk(connMu_);
            if (capped) {
                int& count = perAddr_[clientKey(c->peerIp)];
                if (count >= limits_.maxConnsPerAddr) {
                    ++stats_.refusedByCap;
                    ::close(fd);
                    continue;
                }
                ++count;
                // Stored so that closeConn decrements the same key that was counted here.
                c->capKey = clientKey(c->peerIp);
            }
            c->id = nextId_++;
            c->idleSinceMs = steadyMs();
            conns_[c->id] = c;
            ++stats_.accepted;
        }
        // Answers leave as soon as they are written, never held back for the peer's
        // acknowledgement of the previous one.
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        epoll_event ev{};
        // EPOLLONESHOT reports each connection once and then disarms it until rearm, so the loop
        // and a worker never read the socket at the same time.
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = c->id;
        // If registration fails, closeConn undoes the count and the table entry.
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) closeConn(c);
    }
}

void HttpServer::account(Conn& c) {
    std::lock_guard lk(connMu_);
    // Adds the change since the last call, so it works whether in grew or shrank. With buffered_
    // at 500, accounted at 100 and in shrunk to 40, for example, buffered_ becomes 440.
    buffered_ = buffered_ + c.in.size() - c.accounted;
    c.accounted = c.in.size();
}

void HttpServer::onReadable(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard lk(connMu_);
        // A connection in the middle of a request waits while the shared budget is spent.
        if (buffered_ >= limits_.bufferBudget && !c->in.empty()) {
            c->paused = true;
            return;
        }
    }
    char buf[64 * 1024];
    size_t got = 0;
    // Reads in 64 KB pieces up to kReadPerWake. Whatever is left in the socket raises a fresh
    // event after rearm, because the registration is level-triggered.
    while (got < kReadPerWake) {
        const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
        if (n > 0) {
            c->in.append(buf, static_cast<size_t>(n));
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            c->peerClosed = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            closeConn(c);
            return;
        }
        break;
    }
    account(*c);
    // Nothing is buffered: a closed peer is closed, otherwise the connection waits for more.
    if (c->in.empty()) {
        if (c->peerClosed) {
            closeConn(c);
        } else {
            rearm(*c);
        }
        return;
    }
    // The request timer starts at the request's first byte, not at accept.
    if (c->requestStartMs == 0) c->requestStartMs = steadyMs();
    if (requestReady(*c)) {
        dispatch(c);
        return;
    }
    // The head limit applies only while the head is incomplete; once it has ended, the body is
    // bounded by maxBodyBytes instead.
    if (c->headEnd == 0 && c->in.size() > limits_.maxHeadBytes) {
        refuse(*c, 431, "Request Header Fields Too Large", "La solicitud es demasiado grande.");
        closeConn(c);
        return;
    }
    // The peer closed before the request was complete, so it is closed without an answer.
    if (c->peerClosed) {
        closeConn(c);
        return;
    }
    rearm(*c);
}

bool HttpServer::requestReady(Conn& c) {
    // The head is parsed once; later calls only compare the buffered size with need.
    if (c.headEnd == 0) {
        // Blank lines before a request line are ignored.
        size_t skip = 0;
        while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) ++skip;
        if (skip > 0) {
            // The budget is reduced by the dropped bytes, and the scan restarts from the front.
            c.in.erase(0, skip);
            c.scanFrom = 0;
            account(c);
        }
        if (c.in.empty()) return false;
        // Backs up 3 bytes so a terminator split across reads is still found. If the last buffer
        // ended in "\r\n\r" with scanFrom at 100, for example, the search resumes at 97.
        const size_t from = c.scanFrom > 3 ? c.scanFrom - 3 : 0;
        size_t end = c.in.find("\r\n\r\n", from);
        size_t endLen = 4;
        const size_t bare = c.in.find("\n\n", from);
        // A bare "\n\n" also ends the head when it comes before the first CRLF pair.
        if (bare != std::string::npos && bare < end) {
            end = bare;
            endLen = 2;
        }
        if (end == std::string::npos) {
            c.scanFrom = c.in.size();
            return false;
        }
        c.headEnd = end + endLen;

        std::string_view head(c.in.data(), c.headEnd);
        bool expectContinue = false;
        bool badLength = false;
        std::optional<uint64_t> length;
        // The head ends in a newline, so find cannot miss, and the first line (the request line)
        // is skipped.
        size_t lineStart = head.find('\n') + 1;  // past the request line
        while (lineStart < head.size()) {
            size_t lineEnd = head.find('\n', lineStart);
            if (lineEnd == std::string_view::npos) lineEnd = head.size();
            const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 1;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = trimmed(line.substr(0, colon));
            const std::string_view value = trimmed(line.substr(colon + 1));
            if (equalsNoCase(name, "Content-Length")) {
                uint64_t v = 0;
                // At most 18 digits, so v cannot overflow. A non-digit sets badLength, while a
                // repeated header with the same value is accepted.
                bool digits = !value.empty() && value.size() <= 18;
                for (char ch : value) {
                    if (ch < '0' || ch > '9') digits = false;
                    v = v * 10 + static_cast<uint64_t>(ch - '0');
                }
                // Two different lengths make the body's end ambiguous.
                if (!digits || (length && *length != v)) badLength = true;
                length = v;
            } else if (equalsNoCase(name, "Transfer-Encoding") &&
                       containsNoCase(value, "chunked")) {
                c.chunked = true;
            } else if (equalsNoCase(name, "Expect") && equalsNoCase(value, "100-continue")) {
                expectContinue = true;
            }
        }
        // need covers only the head, so the request is dispatched at once; the library rejects the
        // length itself, and peerClosed forces a close afterwards.
        if (badLength && !c.chunked) {
            // The library answers 400 when it reads the length; the connection then closes.
            c.need = c.headEnd;
            c.peerClosed = true;
        } else if (c.chunked) {
            c.need = c.headEnd;
        } else if (length.value_or(0) > limits_.maxBodyBytes) {
            c.tooLarge = true;
            // The body is not waited for; the request is dispatched on its head alone.
            c.need = c.headEnd;
        } else {
            // For example, a 200-byte head with Content-Length 50 gives need 250, and the request
            // becomes ready once 250 bytes are buffered.
            c.need = c.headEnd + static_cast<size_t>(length.value_or(0));
            // 100 Continue is sent only when the body has not already arrived.
            if (expectContinue && c.in.size() < c.need) {
                sendBestEffort(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
                c.continueSent = true;
            }
        }
    }
    return c.in.size() >= c.need;
}

void HttpServer::dispatch(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard lk(connMu_);
        // busy is set before the job is queued, so the loop leaves the connection alone from then
        // on; the one-shot registration also stays disarmed.
        c->busy = true;
    }
    {
        std::lock_guard lk(jobMu_);
        jobs_.push_back(c);
    }
    jobCv_.notify_one();
}

void HttpServer::worker() {
    for (;;) {
        std::shared_ptr<Conn> c;
        {
            std::unique_lock lk(jobMu_);
            jobCv_.wait(lk, [this] { return workersStop_ || !jobs_.empty(); });
            // The stop flag is checked before any job is taken, so jobs still queued at shutdown
            // are left unserved.
            if (workersStop_) return;
            c = std::move(jobs_.front());
            jobs_.pop_front();
        }
        serve(c);
    }
}

void HttpServer::serve(const std::shared_ptr<Conn>& c) {
    for (;;) {
        // closeAfter is passed to process_request as its close flag, and it also makes this loop
        // close the connection once the answer is out.
        const bool closeAfter = limits_.oneRequestPerConnection || c->tooLarge || c->peerClosed;
        ConnStream strm(*this, *c, c->requestStartMs + int64_t{limits_.requestTimeoutS} * 1000,
                        int64_t{limits_.writeTimeoutS} * 1000);
        bool connectionClosed = false;
        bool ok = false;
        current_ = &strm;
        try {
            ok = process_request(strm, closeAfter, connectionClosed, nullptr);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "brivana-server: request failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "brivana-server: request failed\n");
        }
        current_ = nullptr;
        // A failed final flush makes ok false, so the connection is closed.
        if (!strm.dropped()) ok = strm.flush() && ok;
        {
            std::lock_guard lk(connMu_);
            ++stats_.requests;
        }
        if (!ok || closeAfter || connectionClosed || strm.dropped()) {
            closeConn(c);
            return;
        }
        // Only the bytes this request used are removed, which keeps any pipelined bytes; min
        // guards against consumed exceeding the buffer.
        c->in.erase(0, std::min(strm.consumed(), c->in.size()));
        c->headEnd = c->need = c->scanFrom = 0;
        c->chunked = c->continueSent = false;
        c->requestStartMs = 0;
        account(*c);
        // A client may send its next request before this answer (pipelining).
        if (!c->in.empty()) {
            c->requestStartMs = steadyMs();
            // A complete pipelined request is served by this same worker without returning to the
            // loop. A partial one keeps the timer just started and goes back to the loop below.
            if (requestReady(*c)) continue;
        }
        {
            std::lock_guard lk(connMu_);
            // busy must be cleared before rearm. If rearm came first, an event arriving while busy
            // was still set would be ignored, and the one-shot registration would never report it
            // again.
            c->busy = false;
            c->idleSinceMs = steadyMs();
        }
        rearm(*c);
        return;
    }
}

void HttpServer::rearm(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = c.id;
    // MOD with EPOLLONESHOT re-enables exactly one more notification.
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void HttpServer::closeConn(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard lk(connMu_);
        // Only the first call for a connection does anything, so closing twice is harmless; the
        // Conn object stays alive as long as any shared_ptr holds it.
        if (conns_.erase(c->id) == 0) return;
        if (!c->capKey.empty()) {
            auto it = perAddr_.find(c->capKey);
            // The key is removed at zero so perAddr_ does not keep an entry for every address ever
            // seen.
            if (it != perAddr_.end() && --it->second <= 0) perAddr_.erase(it);
        }
        // Releases this connection's share of the shared buffer budget.
        buffered_ -= c->accounted;
        c->accounted = 0;
    }
    ::close(c->fd);
    c->fd = -1;
}

void HttpServer::refuse(Conn& c, int status, const char* reason, const char* message) {
    // message is placed between quotes without escaping; callers pass fixed texts that contain no
    // quote.
    const std::string body = std::string("{\"ok\":false,\"error\":\"") + message + "\"}";
    // The answer announces Connection: close, and every caller closes the connection right after.
    sendBestEffort(c.fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json; charset=utf-8"
                             "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void HttpServer::sweep(int64_t nowMs) {
    std::vector<std::shared_ptr<Conn>> expired, resumed;
    {
        std::lock_guard lk(connMu_);
        for (auto& [id, c] : conns_) {
            // A busy connection is governed by its worker's stream deadlines, not by the sweep.
            if (c->busy) continue;
            if (c->requestStartMs != 0) {
                if (nowMs - c->requestStartMs > int64_t{limits_.requestTimeoutS} * 1000) {
                    expired.push_back(c);
                    ++stats_.timedOut;
                } else if (c->paused && buffered_ < limits_.bufferBudget) {
                    c->paused = false;
                    resumed.push_back(c);
                }
            } else if (nowMs - c->idleSinceMs > int64_t{limits_.keepAliveS} * 1000) {
                // A connection idle between requests past keepAliveS is closed without an answer.
                expired.push_back(c);
            }
        }
    }
    for (auto& c : expired) {
        if (c->requestStartMs != 0)
            refuse(*c, 408, "Request Timeout", "La solicitud tardó demasiado.");
        closeConn(c);
    }
    // Re-arming happens outside the lock. A resumed connection holds data the loop has not yet
    // consumed, and onReadable rechecks the budget.
    for (auto& c : resumed) rearm(*c);
    if (acceptPaused_) {
        // Accepting was paused for descriptor exhaustion, and one sweep interval later the
        // listener is tried again.
        acceptPaused_ = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenTag;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
    }
}

}  // namespace brivana
