// Server settings, read from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "turn_credentials.h"

namespace brivana {

struct Config {
    std::string host = "127.0.0.1";
    int port = 8787;
    bool allowPublic = false;  // --public: allow a non-loopback --host
    std::string dbPath;        // empty: default under the user's data directory
    std::vector<std::string> allowOrigins;
    std::string consoleDir = BRIVANA_CONSOLE_DIR;
    std::string pagesDir = BRIVANA_PAGES_DIR;
    nlohmann::ordered_json iceServers = nlohmann::ordered_json::array();
    TurnSettings turn;
    std::string faults;
    uint64_t faultSeed = 1;
    bool faultControl = false;
    bool testControl = false;
    std::string company = "Soporte Brivana";

    // Join attempts that fail: per remote address and per code, within joinWindowS.
    int joinFailPerAddr = 5;
    int joinFailPerCode = 10;
    int joinWindowS = 600;
    // Failed technician sign-ins per remote address within loginWindowS.
    int loginFailPerAddr = 10;
    int loginWindowS = 600;

    // Clients counted by the address a trusted proxy names in X-Forwarded-For (--trusted-proxy).
    std::vector<std::string> trustedProxies;

    // Connections: see HttpLimits.
    int threads = 16;
    int maxConnsPerAddr = 64;
    int requestTimeoutS = 30;
    int keepAliveS = 15;

    // What one session may store: bytes of files, messages and signal payloads together, and
    // how many files, messages and signals.
    int64_t quotaBytes = int64_t{100} * 1024 * 1024;
    int64_t quotaFiles = 200;
    int64_t quotaMessages = 5000;
    int64_t quotaSignals = 50000;

    size_t jsonLimit = 256 * 1024;
    size_t uploadLimit = 10 * 1024 * 1024;
    int techSessionHours = 12;
};

// Parses the server's options (argv without the program name). Throws std::runtime_error with
// a message for the person at the terminal.
Config parseServerArgs(const std::vector<std::string>& args);

// Default database location: $XDG_DATA_HOME/brivana-server/brivana.db, else
// ~/.local/share/brivana-server/brivana.db (the folder is made when missing).
std::string defaultDbPath();

bool isLoopbackHost(const std::string& host);

std::string usageText();

}  // namespace brivana
