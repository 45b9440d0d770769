// Server settings, read from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivana {

struct Config {
    std::string host = "127.0.0.1";
    int port = 8787;
    bool allow_public = false;  // --public: allow a non-loopback --host
    std::string db_path;        // empty: default under the user's data directory
    std::vector<std::string> allow_origins;
    std::string console_dir = BRIVANA_CONSOLE_DIR;
    std::string pages_dir = BRIVANA_PAGES_DIR;
    nlohmann::ordered_json ice_servers = nlohmann::ordered_json::array();
    std::string faults;
    uint64_t fault_seed = 1;
    bool fault_control = false;
    bool test_control = false;
    std::string company = "Soporte Brivana";

    // Join attempts that fail: per remote address and per code, within join_window_s.
    int join_fail_per_addr = 5;
    int join_fail_per_code = 10;
    int join_window_s = 600;
    // Failed technician sign-ins per remote address within login_window_s.
    int login_fail_per_addr = 10;
    int login_window_s = 600;

    size_t json_limit = 256 * 1024;
    size_t upload_limit = 10 * 1024 * 1024;
    int tech_session_hours = 12;
};

// Parses the server's options (argv without the program name). Throws std::runtime_error with
// a message for the person at the terminal.
Config parse_server_args(const std::vector<std::string>& args);

// Default database location: $XDG_DATA_HOME/brivana-server/brivana.db, else
// ~/.local/share/brivana-server/brivana.db (the folder is made when missing).
std::string default_db_path();

bool is_loopback_host(const std::string& host);

std::string usage_text();

}  // namespace brivana
