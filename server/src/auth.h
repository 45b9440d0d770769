// Who is calling: the client of a session (X-Client-Auth) or a signed-in technician (cookie
// plus the anti-forgery header X-CSRF).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "app.h"
#include "http_common.h"

namespace brivana {

struct TechCred {
    int64_t techId = 0;
    std::string login;
    std::string name;
    std::string token;  // the cookie value
};

// The session whose client token the request carries in X-Client-Auth, when valid.
std::optional<int64_t> clientSession(App& app, const httplib::Request& req);
// The technician signed in by the request's cookie, when valid and not expired.
std::optional<TechCred> techLogin(App& app, const httplib::Request& req);

// Anti-forgery value for a sign-in token; the console sends it as X-CSRF.
std::string csrfFor(const std::string& token);
bool csrfValid(const httplib::Request& req, const TechCred& tech);

// Checks that the caller may act as `role` on session `sid`: 401 without any valid credential,
// 403 for another session, the wrong role, a session the technician has not taken, or (for a
// technician's POST) a missing or wrong X-CSRF. Returns the technician for Role::Tech.
std::optional<TechCred> authorize(App& app, const httplib::Request& req, int64_t sid, Role role,
                                  bool needCsrf);

// Requires a signed-in technician (401) and, when asked, a valid X-CSRF (403).
TechCred requireTech(App& app, const httplib::Request& req, bool needCsrf);

// Adds or updates an account. Returns "added" or "updated"; throws std::runtime_error with a
// message for the person at the terminal.
std::string addTech(App& app, const std::string& login, const std::string& name,
                    const std::string& password);

// Checks the password and opens a sign-in, or gives nothing.
std::optional<TechCred> signIn(App& app, const std::string& login, const std::string& password);
void signOut(App& app, const TechCred& tech);

std::string cookieValue(const httplib::Request& req, const std::string& name);

}  // namespace brivana
