#include "http_common.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace brivana {

App::App(Config c)
    : cfg(std::move(c)),
      db(cfg.db_path),
      faults(cfg.fault_seed),
      join_by_addr(cfg.join_fail_per_addr, cfg.join_window_s),
      join_by_code(cfg.join_fail_per_code, cfg.join_window_s),
      login_by_addr(cfg.login_fail_per_addr, cfg.login_window_s) {}

void Presence::seen(int64_t session, bool tech, int64_t now) {
    std::lock_guard lk(mu_);
    auto& p = seen_[session];
    (tech ? p.second : p.first) = now;
}

int64_t Presence::last(int64_t session, bool tech) {
    std::lock_guard lk(mu_);
    auto it = seen_.find(session);
    if (it == seen_.end()) return 0;
    return tech ? it->second.second : it->second.first;
}

int64_t now_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void send_ok(httplib::Response& res, json fields) {
    json body = {{"ok", true}};
    for (auto& [k, v] : fields.items()) body[k] = v;
    send_json(res, 200, body);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"ok", false}, {"error", message}});
}

json json_body(const App& app, const httplib::Request& req) {
    if (req.body.size() > app.cfg.json_limit) throw ApiError{413, msg::kTooLarge};
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw ApiError{400, msg::kBadRequest};
    return j;
}

std::string action_of(const httplib::Request& req) {
    if (req.body.size() > 1024 * 1024) return "";
    json j = json::parse(req.body, nullptr, false);
    if (j.is_object() && j.contains("action") && j["action"].is_string())
        return j["action"].get<std::string>();
    return "";
}

namespace {

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

}  // namespace

bool drop_connection(const httplib::Request& req) {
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
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            done = true;
            break;
        }
    }
    closedir(d);
    return done;
}

bool inject_fault(App& app, const std::string& action, const httplib::Request& req,
                  httplib::Response& res) {
    FaultDecision f = app.faults.decide(action);
    switch (f.mode) {
        case FaultMode::None:
            return false;
        case FaultMode::Late:
            std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
            return false;
        case FaultMode::Error500:
            send_error(res, 500, msg::kInternal);
            return true;
        case FaultMode::Drop:
            if (!drop_connection(req)) {
                fprintf(stderr, "brivana-server: could not find the connection to drop\n");
            }
            res.set_header("Connection", "close");
            return true;
    }
    return false;
}

bool origin_allowed(const App& app, const std::string& origin) {
    if (origin.empty()) return false;
    const auto& list = app.cfg.allow_origins;
    return std::find(list.begin(), list.end(), origin) != list.end();
}

bool is_loopback_peer(const httplib::Request& req) {
    const std::string& a = req.remote_addr;
    return a.rfind("127.", 0) == 0 || a == "::1" || a == "::ffff:127.0.0.1";
}

namespace {

const char* default_error_text(int status) {
    switch (status) {
        case 400:
            return msg::kBadRequest;
        case 401:
            return msg::kClientAuth;
        case 403:
            return msg::kForbidden;
        case 404:
            return msg::kNotFound;
        case 405:
            return "Método no permitido.";
        case 413:
            return msg::kTooLarge;
        case 414:
            return msg::kTooLarge;
        case 429:
            return msg::kTooMany;
        default:
            return msg::kInternal;
    }
}

bool needs_brivana_header(const httplib::Request& req) {
    if (req.path.rfind("/api/", 0) != 0) return false;
    // A file's address is itself the capability; <img src> and downloads cannot add headers.
    if (req.method == "GET" && req.path == "/api/upload.php") return false;
    return true;
}

}  // namespace

void install_common(httplib::Server& svr, App& app) {
    svr.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "OPTIONS") {
            res.status = 204;
            const std::string origin = req.get_header_value("Origin");
            if (origin_allowed(app, origin)) {
                res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
                res.set_header("Access-Control-Allow-Headers",
                               "Content-Type, X-Brivana, X-Client-Auth, X-CSRF");
                res.set_header("Access-Control-Max-Age", "600");
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        if (needs_brivana_header(req) && req.get_header_value("X-Brivana") != "1") {
            send_error(res, 400, msg::kBadRequest);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path.rfind("/_", 0) == 0 && !is_loopback_peer(req)) {
            send_error(res, 404, msg::kNotFound);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.set_post_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        if (origin_allowed(app, origin)) {
            res.set_header("Access-Control-Allow-Origin", origin);
        }
        res.set_header("Vary", "Origin");
        if (!res.has_header("X-Content-Type-Options"))
            res.set_header("X-Content-Type-Options", "nosniff");
        if (req.path.rfind("/api/", 0) == 0 && !res.has_header("Cache-Control")) {
            res.set_header("Cache-Control", "no-store");
        }
        res.set_header("Referrer-Policy", "no-referrer");
    });

    svr.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            int status = res.status;
            send_error(res, status, default_error_text(status));
            return httplib::Server::HandlerResponse::Handled;
        }));

    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                fprintf(stderr, "brivana-server: request failed: %s\n", e.what());
            } catch (...) {}
            send_error(res, 500, msg::kInternal);
        });
}

std::string str_field(const json& j, const char* name, size_t max_len) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw ApiError{400, msg::kBadRequest};
    std::string s = it->get<std::string>();
    if (s.size() > max_len) throw ApiError{413, msg::kTooLarge};
    return s;
}

int64_t int_field(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) throw ApiError{400, msg::kBadRequest};
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    throw ApiError{400, msg::kBadRequest};
}

int64_t id_field(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) throw ApiError{400, msg::kBadRequest};
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        const std::string s = it->get<std::string>();
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
            throw ApiError{400, msg::kBadRequest};
        }
        return std::stoll(s);
    }
    throw ApiError{400, msg::kBadRequest};
}

}  // namespace brivana
