// The server's connection handling: one event loop holds every open connection, idle or slow,
// without a thread; a request goes to a worker thread only once it has fully arrived, and the
// worker answers it with httplib's routing (the handlers registered on this object).
//
// Limits: a request must arrive whole within requestTimeoutS of its first byte, an idle kept-alive
// connection is closed after keepAliveS, one client address holds at most maxConnsPerAddr
// connections (IPv6 clients counted by their /64), and request bodies being received share a
// memory budget. Answers go out in one write on sockets with TCP_NODELAY, so a kept-alive
// connection never waits for the peer's delayed acknowledgement.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

namespace brivana {

struct HttpLimits {
    int threads = 16;                         // worker threads
    int backlog = 4096;                       // listen backlog (the kernel caps it at somaxconn)
    int maxConnsPerAddr = 64;                 // 0: no cap
    std::vector<std::string> uncappedAddrs;   // e.g. a trusted proxy, which carries everyone
    int requestTimeoutS = 30;                 // first byte of a request to its last
    int keepAliveS = 15;                      // idle time before a kept-alive connection closes
    int writeTimeoutS = 15;                   // an answer's writes, together
    size_t maxHeadBytes = 64 * 1024;          // request line and headers
    size_t maxBodyBytes = 16 * 1024 * 1024;   // larger bodies are answered 413 unread
    size_t bufferBudget = 256 * 1024 * 1024;  // request bytes held by all connections together
    bool oneRequestPerConnection = false;
};

// Counters for tests and benchmarks.
struct HttpStats {
    uint64_t accepted = 0;
    uint64_t refusedByCap = 0;
    uint64_t timedOut = 0;
    uint64_t requests = 0;
    size_t open = 0;
};

// The key under which connections and attempts of one client are counted: the IPv4 address
// (also when written as IPv4-mapped IPv6), or the first 64 bits of an IPv6 address.
std::string clientKey(const std::string& ip);

class HttpServer : public httplib::Server {
public:
    explicit HttpServer(HttpLimits limits);
    ~HttpServer() override;

    // Listens on host:port (0: any free port). Returns the port, or -1.
    int bindAndListen(const std::string& host, int port);
    // Serves until stop(); returns false when the server was not listening.
    bool run();
    // Ends run(): no new connections; requests in progress finish. Any thread may call it.
    void stop();

    HttpStats stats() const;

    // From inside a handler: end the current request's connection without writing any answer.
    // Returns false outside a request.
    static bool dropCurrentConnection();

private:
    struct Conn;
    class ConnStream;

    void loop();
    void acceptAll();
    void onReadable(const std::shared_ptr<Conn>& c);
    // Looks at what a connection has buffered: true when a whole request is there.
    bool requestReady(Conn& c);
    void dispatch(const std::shared_ptr<Conn>& c);
    void serve(const std::shared_ptr<Conn>& c);
    void rearm(Conn& c);
    void closeConn(const std::shared_ptr<Conn>& c);
    void sweep(int64_t nowMs);
    void refuse(Conn& c, int status, const char* reason, const char* message);
    void worker();
    // Brings the shared count of buffered request bytes up to date with c.in.
    void account(Conn& c);

    static thread_local ConnStream* current_;

    HttpLimits limits_;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};

    mutable std::mutex connMu_;
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
    std::unordered_map<std::string, int> perAddr_;
    uint64_t nextId_ = 1;
    size_t buffered_ = 0;  // bytes of requests held by all connections
    HttpStats stats_;
    bool acceptPaused_ = false;

    std::mutex jobMu_;
    std::condition_variable jobCv_;
    std::deque<std::shared_ptr<Conn>> jobs_;
    bool workersStop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace brivana
