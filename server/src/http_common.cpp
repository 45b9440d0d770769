/*
 * Shared request helpers: they write JSON answers carrying an "ok" flag, read and bound-check the
 * request body and its fields, and work out the address a caller's attempts are counted under. Bad
 * input is reported by throwing ApiError with a status and a message. installCommon registers the
 * server-wide rules, which run in order. First, a pre-routing pass answers preflights and turns
 * away requests that lack X-Brivana or reach "/_" paths from off the machine. Then a post-routing
 * pass adds CORS and cache headers, an error handler gives bodiless errors a JSON body, and an
 * exception handler turns a thrown ApiError into the answer.
 */
#include "http_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "http_server.h"
#include "json_guard.h"

namespace brivana {

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // With error_handler_t::replace, dump writes U+FFFD in place of invalid UTF-8 instead of
    // throwing, so a bad byte in stored text does not turn the answer into a 500.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void sendOk(httplib::Response& res, json fields) {
    json body = {{"ok", true}};
    // ordered_json keeps "ok" as the first key; a field named "ok" in fields overwrites it.
    for (auto& [k, v] : fields.items()) body[k] = v;
    sendJson(res, status::kOk, body);
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, json{{"ok", false}, {"error", message}});
}

json readJsonBody(const App& app, const httplib::Request& req) {
    // Size is checked first and nesting depth before parsing, so an oversized or deeply nested
    // body is refused without ever being parsed.
    if (req.body.size() > app.cfg.jsonLimit)
        throw ApiError(status::kPayloadTooLarge, msg::kTooLarge);
    if (!jsonDepthWithin(req.body, kMaxJsonDepth))
        throw ApiError(status::kBadRequest, msg::kBadRequest);
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
    // the check below turns that into a 400.
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw ApiError(status::kBadRequest, msg::kBadRequest);
    return j;
}

bool originAllowed(const App& app, const std::string& origin) {
    // A request without Origin never gets CORS headers. Matching is exact text, so scheme, host
    // and port must all equal one listed entry.
    if (origin.empty()) return false;
    const auto& list = app.cfg.allowOrigins;
    return std::find(list.begin(), list.end(), origin) != list.end();
}

bool isLoopbackPeer(const httplib::Request& req) {
    const std::string& a = req.remote_addr;
    const bool loopback = a.rfind("127.", 0) == 0 || a == "::1" || a == "::ffff:127.0.0.1";
    // Any X-Forwarded-For header disqualifies even a loopback peer, so a request relayed by a
    // proxy on this machine is not treated as local.
    return loopback && !req.has_header("X-Forwarded-For");
}

namespace {

bool sameAddress(const std::string& a, const std::string& b) {
    unsigned char x[sizeof(in6_addr)] = {}, y[sizeof(in6_addr)] = {};
    // The family of the first argument decides: IPv4 compares 4 bytes and IPv6 all 16. Differently
    // written forms of one IPv6 address therefore compare equal, and text that parses as neither
    // gives false.
    if (inet_pton(AF_INET, a.c_str(), x) == 1)
        return inet_pton(AF_INET, b.c_str(), y) == 1 && std::equal(x, x + 4, y);
    if (inet_pton(AF_INET6, a.c_str(), x) == 1)
        return inet_pton(AF_INET6, b.c_str(), y) == 1 && std::equal(x, x + sizeof x, y);
    return false;
}

bool isAddress(const std::string& s) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string clientAddress(const App& app, const httplib::Request& req) {
    const auto& proxies = app.cfg.trustedProxies;
    const bool fromProxy = std::any_of(proxies.begin(), proxies.end(), [&](const std::string& p) {
        return sameAddress(p, req.remote_addr);
    });
    if (fromProxy) {
        // The proxy appends the address it saw; entries before it are the client's own claims.
        std::string chain;
        // Several X-Forwarded-For lines are joined in order with commas, so one line "a, b" and
        // two lines "a" and "b" both end in b.
        for (size_t i = 0, n = req.get_header_value_count("X-Forwarded-For"); i < n; ++i)
            chain += (chain.empty() ? "" : ",") + req.get_header_value("X-Forwarded-For", i);
        // Only the last entry is used. With no header the chain is empty, the trims keep it empty,
        // isAddress fails and the peer's own address is used.
        const size_t comma = chain.find_last_of(',');
        std::string last = comma == std::string::npos ? chain : chain.substr(comma + 1);
        last.erase(0, last.find_first_not_of(" \t"));
        last.erase(last.find_last_not_of(" \t") + 1);
        // A last entry that is not a bare address (one carrying a port, say, or blank) falls back
        // to the proxy's address.
        if (isAddress(last)) return clientKey(last);
    }
    return clientKey(req.remote_addr);
}

namespace {

// Maps a status to the fixed message used for bodiless errors. 413 and 414 share one text, and any
// unlisted code gets the internal-error text.
const char* defaultErrorText(int code) {
    switch (code) {
        case status::kBadRequest:
            return msg::kBadRequest;
        case status::kUnauthorized:
            return msg::kClientAuth;
        case status::kForbidden:
            return msg::kForbidden;
        case status::kNotFound:
            return msg::kNotFound;
        case status::kMethodNotAllowed:
            return msg::kMethodNotAllowed;
        case status::kPayloadTooLarge:
        case status::kUriTooLong:
            return msg::kTooLarge;
        case status::kTooManyRequests:
            return msg::kTooMany;
        default:
            return msg::kInternal;
    }
}

bool needsBrivanaHeader(const httplib::Request& req) {
    // Only paths under /api/ require X-Brivana. A custom header makes a browser send a CORS
    // preflight first, and that preflight carries allow headers only for listed origins.
    if (req.path.rfind("/api/", 0) != 0) return false;
    // A file's address is itself the capability; <img src> and downloads cannot add headers.
    if (req.method == "GET" && req.path == "/api/upload.php") return false;
    return true;
}

}  // namespace

void installCommon(httplib::Server& svr, App& app) {
    using HandlerResponse = httplib::Server::HandlerResponse;
    svr.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
        // Every preflight gets 204, listed origin or not; without the allow headers a browser does
        // not send the real request.
        if (req.method == "OPTIONS") {
            res.status = status::kNoContent;
            const std::string origin = req.get_header_value("Origin");
            if (originAllowed(app, origin)) {
                res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
                res.set_header("Access-Control-Allow-Headers",
                               "Content-Type, X-Brivana, X-Client-Auth, X-CSRF");
                res.set_header("Access-Control-Max-Age", "600");
            }
            return HandlerResponse::Handled;
        }
        if (needsBrivanaHeader(req) && req.get_header_value("X-Brivana") != "1") {
            sendError(res, status::kBadRequest, msg::kBadRequest);
            return HandlerResponse::Handled;
        }
        // Paths starting with "/_" answer 404 to anything but a direct local caller, as though
        // they did not exist.
        if (req.path.rfind("/_", 0) == 0 && !isLoopbackPeer(req)) {
            sendError(res, status::kNotFound, msg::kNotFound);
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });

    svr.set_post_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        if (originAllowed(app, origin)) res.set_header("Access-Control-Allow-Origin", origin);
        // Vary is set on every answer because Allow-Origin depends on the request's Origin, so a
        // cache must not reuse one origin's answer for another.
        res.set_header("Vary", "Origin");
        // Headers that a handler already set are kept; only missing ones get these defaults.
        if (!res.has_header("X-Content-Type-Options"))
            res.set_header("X-Content-Type-Options", "nosniff");
        if (req.path.rfind("/api/", 0) == 0 && !res.has_header("Cache-Control"))
            res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
    });

    svr.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // A handler that wrote its own body keeps it. Only empty error answers get the JSON
            // form, and res.status stays as it is.
            if (!res.body.empty()) return HandlerResponse::Unhandled;
            sendError(res, res.status, defaultErrorText(res.status));
            return HandlerResponse::Handled;
        }));

    // The one place where a handler's failure becomes an answer.
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                // Rethrowing is how the exception's type is recovered. An ApiError keeps its
                // status and message; anything else is logged and answered 500 with the generic
                // text, so its details stay out of the answer.
                if (ep) std::rethrow_exception(ep);
            } catch (const ApiError& e) {
                sendError(res, e.status(), e.what());
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "brivana-server: request failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "brivana-server: request failed\n");
            }
            sendError(res, status::kInternalError, msg::kInternal);
        });
}

std::string strField(const json& j, const char* name, size_t maxLen) {
    auto it = j.find(name);
    // Absent and null both read as "", so a caller cannot tell them apart from an empty string.
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw ApiError(status::kBadRequest, msg::kBadRequest);
    std::string s = it->get<std::string>();
    // maxLen counts bytes of the UTF-8 text, not characters.
    if (s.size() > maxLen) throw ApiError(status::kPayloadTooLarge, msg::kTooLarge);
    return s;
}

int64_t intField(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) throw ApiError(status::kBadRequest, msg::kBadRequest);
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Floats count when whole and within about ±9e18, which keeps the cast inside int64_t. For
        // example, 3.0 gives 3, while 3.5 or 1e19 give 400.
        if (d >= -9.0e18 && d <= 9.0e18 && d == static_cast<double>(static_cast<int64_t>(d)))
            return static_cast<int64_t>(d);
    }
    throw ApiError(status::kBadRequest, msg::kBadRequest);
}

int64_t idFromText(std::string_view text) {
    // At most 18 digits, so the largest value, 999999999999999999, fits int64_t and the loop
    // cannot overflow. Signs, spaces and empty text are refused.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
        throw ApiError(status::kBadRequest, msg::kBadRequest);
    int64_t v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    return v;
}

int64_t readId(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) throw ApiError(status::kBadRequest, msg::kBadRequest);
    // Integers are returned as they are, negative ones included; only text goes through
    // idFromText's digit rule.
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) return idFromText(it->get_ref<const std::string&>());
    throw ApiError(status::kBadRequest, msg::kBadRequest);
}

Role roleFromText(std::string_view text) {
    if (text == "client") return Role::Client;
    if (text == "tech") return Role::Tech;
    throw ApiError(status::kBadRequest, msg::kBadRequest);
}

Role readRole(const json& j) {
    // 16 bytes is more than either role name needs; longer text gives 413, while other text gives
    // 400.
    return roleFromText(strField(j, "role", 16));
}

const char* roleName(Role r) {
    // Any value other than Tech reads as "client".
    return r == Role::Tech ? "tech" : "client";
}

}  // namespace brivana
