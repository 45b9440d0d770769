// Who is calling: the client of a session (X-Client-Auth) or a signed-in technician (cookie
// plus the anti-forgery header X-CSRF).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "app.hpp"

namespace brivana {

struct TechCred {
    int64_t tech_id = 0;
    std::string login;
    std::string name;
    std::string token;  // the cookie value
};

enum class Role { Client, Tech };

// The session whose client token the request carries in X-Client-Auth, when valid.
std::optional<int64_t> client_session(App& app, const httplib::Request& req);
// The technician signed in by the request's cookie, when valid and not expired.
std::optional<TechCred> tech_login(App& app, const httplib::Request& req);

// Anti-forgery value for a sign-in token; the console sends it as X-CSRF.
std::string csrf_for(const std::string& token);
bool csrf_valid(const httplib::Request& req, const TechCred& tech);

// Checks that the caller may act as `role` on session `sid`: 401 without any valid credential,
// 403 for another session, the wrong role, a session the technician has not taken, or (for a
// technician's POST) a missing or wrong X-CSRF. Returns the technician for Role::Tech.
std::optional<TechCred> authorize(App& app, const httplib::Request& req, int64_t sid, Role role,
                                  bool need_csrf);

// Requires a signed-in technician (401) and, when asked, a valid X-CSRF (403).
TechCred require_tech(App& app, const httplib::Request& req, bool need_csrf);

// Adds or updates an account. Returns "added" or "updated"; throws std::runtime_error with a
// message for the person at the terminal.
std::string add_tech(App& app, const std::string& login, const std::string& name,
                     const std::string& password);

// Checks the password and opens a sign-in; returns the cookie token, or nothing.
std::optional<TechCred> sign_in(App& app, const std::string& login, const std::string& password);
void sign_out(App& app, const TechCred& tech);

std::string cookie_value(const httplib::Request& req, const std::string& name);

}  // namespace brivana
