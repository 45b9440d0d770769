/*
 * Turns the command-line words into a Config, starting from its defaults. parseServerArgs walks
 * the words in order: each option that takes a value consumes the next word, numbers go through
 * toInt with an inclusive range, and an unknown option or --help throws with the usage text. A
 * repeated option overwrites the earlier value, except --allow-origin and --trusted-proxy, which
 * add to lists. Rules that tie options together run after the loop, so the order of the options
 * does not matter for them.
 */
#include "config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brivana {

namespace {

// The whole text must be a number: "12abc" stops std::stoll after 2 of 5 characters and fails. A
// value outside lo to hi, a parse error and an overflow all become the same message naming the
// flag and the range.
int toInt(const std::string& flag, const std::string& v, int lo, int hi) {
    try {
        size_t used = 0;
        long long n = std::stoll(v, &used);
        if (used != v.size() || n < lo || n > hi) throw std::out_of_range("range");
        return static_cast<int>(n);
    } catch (const std::exception&) {
        throw std::runtime_error(flag + ": expected a whole number from " + std::to_string(lo) +
                                 " to " + std::to_string(hi) + ", got '" + v + "'");
    }
}

}  // namespace

// --help throws this same text, so the caller prints it the way it prints any error.
std::string usageText() {
    return "usage: brivana-server [--host 127.0.0.1] [--port 8787] [--db PATH|:memory:]\n"
           "                      [--allow-origin ORIGIN]... [--console-dir DIR] [--pages-dir "
           "DIR]\n"
           "                      [--ice-servers JSON] [--company NAME] [--public]\n"
           "                      [--turn-url URL --turn-secret SECRET [--turn-ttl SEC]]\n"
           "                      [--faults RULES] [--fault-seed N] [--fault-control]\n"
           "                      [--join-limit-addr N] [--join-limit-code N] [--join-window SEC]\n"
           "                      [--login-limit-addr N] [--json-limit BYTES] [--upload-limit "
           "BYTES]\n"
           "                      [--trusted-proxy ADDR]... [--threads N] [--max-conns-per-addr "
           "N]\n"
           "                      [--request-timeout SEC] [--keep-alive SEC]\n"
           "                      [--quota-bytes BYTES] [--quota-files N] [--quota-messages N]\n"
           "                      [--quota-signals N]\n"
           "       brivana-server add-tech --db PATH --user LOGIN --name \"Display Name\"\n"
           "                      (reads the password, one line, from standard input)\n";
}

// Judged by the text alone, with no name lookup: any host beginning with "127." counts, while a
// name that only resolves to loopback is treated as public.
bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" ||
           (host.rfind("127.", 0) == 0);
}

std::string defaultDbPath() {
    namespace fs = std::filesystem;
    fs::path base;
    // Order of choice: a non-empty XDG_DATA_HOME, else HOME/.local/share, else the current
    // directory.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = fs::path(h) / ".local" / "share";
    } else {
        base = ".";
    }
    fs::path dir = base / "brivana-server";
    std::error_code ec;
    // Errors from making the folder or setting it to owner-only access are kept in ec and not
    // reported; the path is returned either way, and an existing folder is also reset to
    // owner-only.
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return (dir / "brivana.db").string();
}

Config parseServerArgs(const std::vector<std::string>& args) {
    Config c;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advancing i here keeps the value from being read as an option on the next pass; the next
        // word is taken even when it looks like an option.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::runtime_error(a + ": missing value");
            return args[++i];
        };
        if (a == "--host") {
            c.host = value();
        } else if (a == "--port") {
            c.port = toInt(a, value(), 0, 65535);
        } else if (a == "--db") {
            c.dbPath = value();
        } else if (a == "--allow-origin") {
            std::string o = value();
            while (!o.empty() && o.back() == '/') o.pop_back();
            c.allowOrigins.push_back(o);
        } else if (a == "--console-dir") {
            c.consoleDir = value();
        } else if (a == "--pages-dir") {
            c.pagesDir = value();
        } else if (a == "--ice-servers") {
            const std::string& v = value();
            // Parsing with exceptions off yields a discarded value for bad JSON, which is turned
            // into a message below.
            nlohmann::ordered_json j = nlohmann::ordered_json::parse(v, nullptr, false);
            if (j.is_discarded() || !j.is_array()) {
                throw std::runtime_error(
                    "--ice-servers: expected a JSON list of ICE server entries");
            }
            for (const auto& e : j) {
                // Only "urls" is checked; other keys in an entry pass as given.
                if (!e.is_object() || !e.contains("urls") ||
                    !(e["urls"].is_string() || e["urls"].is_array())) {
                    throw std::runtime_error(
                        "--ice-servers: every entry needs \"urls\" (text or list)");
                }
            }
            c.iceServers = j;
        } else if (a == "--turn-url") {
            c.turn.url = value();
            // Only the turn: or turns: prefix is checked.
            if (c.turn.url.rfind("turn:", 0) != 0 && c.turn.url.rfind("turns:", 0) != 0)
                throw std::runtime_error("--turn-url: expected a turn: or turns: address");
        } else if (a == "--turn-secret") {
            c.turn.secret = value();
            if (c.turn.secret.empty()) throw std::runtime_error("--turn-secret: empty");
        } else if (a == "--turn-ttl") {
            // Accepts 1 second up to 604,800 seconds (seven days).
            c.turn.ttlS = toInt(a, value(), 1, 86400 * 7);
        } else if (a == "--faults") {
            c.faults = value();
        } else if (a == "--fault-seed") {
            const std::string& v = value();
            try {
                size_t used = 0;
                c.faultSeed = std::stoull(v, &used);
                if (used != v.size()) throw std::invalid_argument("seed");
            } catch (const std::exception&) {
                throw std::runtime_error("--fault-seed: expected a whole number");
            }
        } else if (a == "--fault-control") {
            c.faultControl = true;
        } else if (a == "--test-control") {
            c.testControl = true;
        } else if (a == "--company") {
            c.company = value();
        } else if (a == "--public") {
            c.allowPublic = true;
        } else if (a == "--join-limit-addr") {
            c.joinFailPerAddr = toInt(a, value(), 1, 1000000);
        } else if (a == "--join-limit-code") {
            c.joinFailPerCode = toInt(a, value(), 1, 1000000);
        } else if (a == "--join-window") {
            c.joinWindowS = toInt(a, value(), 1, 86400 * 7);
        } else if (a == "--login-limit-addr") {
            c.loginFailPerAddr = toInt(a, value(), 1, 1000000);
        } else if (a == "--json-limit") {
            // Both byte limits go through toInt, so their upper ends, 64 MiB and 1 GiB, must fit
            // an int, and they do.
            c.jsonLimit = static_cast<size_t>(toInt(a, value(), 1024, 64 * 1024 * 1024));
        } else if (a == "--upload-limit") {
            c.uploadLimit = static_cast<size_t>(toInt(a, value(), 1, 1024 * 1024 * 1024));
        } else if (a == "--trusted-proxy") {
            const std::string& v = value();
            // in6_addr is large enough for either family; the text itself is stored, not the
            // parsed address.
            in6_addr ignored{};
            if (inet_pton(AF_INET, v.c_str(), &ignored) != 1 &&
                inet_pton(AF_INET6, v.c_str(), &ignored) != 1) {
                throw std::runtime_error(
                    "--trusted-proxy: expected an IPv4 or IPv6 address, got '" + v + "'");
            }
            c.trustedProxies.push_back(v);
        } else if (a == "--threads") {
            c.threads = toInt(a, value(), 1, 1024);
        } else if (a == "--max-conns-per-addr") {
            c.maxConnsPerAddr = toInt(a, value(), 0, 1000000);
        } else if (a == "--request-timeout") {
            c.requestTimeoutS = toInt(a, value(), 1, 3600);
        } else if (a == "--keep-alive") {
            c.keepAliveS = toInt(a, value(), 1, 3600);
        } else if (a == "--quota-bytes") {
            // 2,000,000,000 stays below the int maximum of 2,147,483,647 that toInt returns.
            c.quotaBytes = toInt(a, value(), 0, 2000000000);
        } else if (a == "--quota-files") {
            c.quotaFiles = toInt(a, value(), 0, 100000000);
        } else if (a == "--quota-messages") {
            c.quotaMessages = toInt(a, value(), 0, 100000000);
        } else if (a == "--quota-signals") {
            c.quotaSignals = toInt(a, value(), 0, 100000000);
        } else if (a == "--help" || a == "-h") {
            throw std::runtime_error(usageText());
        } else {
            throw std::runtime_error("unknown option '" + a + "'\n" + usageText());
        }
    }
    // Checked after the loop, so --public may come before or after --host.
    if (!isLoopbackHost(c.host) && !c.allowPublic) {
        throw std::runtime_error("refusing to listen on non-loopback host '" + c.host +
                                 "' (plain HTTP); add --public to do it anyway");
    }
    // The default origin is added only when no --allow-origin was given.
    if (c.allowOrigins.empty()) c.allowOrigins.push_back("brivana://app");
    if (c.dbPath.empty()) c.dbPath = defaultDbPath();
    // TURN needs both the URL and the secret, or neither.
    if (c.turn.url.empty() != c.turn.secret.empty())
        throw std::runtime_error("--turn-url and --turn-secret go together");
    return c;
}

}  // namespace brivana
