/*
 * Identifies callers from the database: a client by an "id:token" X-Client-Auth header whose token
 * digest must match the session's client_token_hash, and a technician by the bv_tech cookie whose
 * digest must name an unexpired row in tech_logins. The anti-forgery value is derived from the
 * same cookie token, so it needs no storage of its own. authorize layers these checks per session
 * and role. addTech, signIn and signOut write techs and tech_logins while holding the database
 * lock.
 */
#include "auth.h"

#include <stdexcept>

#include "crypto.h"
#include "clock.h"

namespace brivana {

// Every Cookie header is scanned, split on ';' with leading spaces dropped, and the first pair
// whose name matches exactly wins: for "a=1; bv_tech=xyz" it returns "xyz"; an absent cookie gives
// "", which the 64-character checks reject.
std::string cookieValue(const httplib::Request& req, const std::string& name) {
    for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
        std::string h = req.get_header_value("Cookie", i);
        size_t pos = 0;
        while (pos < h.size()) {
            size_t end = h.find(';', pos);
            if (end == std::string::npos) end = h.size();
            std::string part = h.substr(pos, end - pos);
            size_t a = part.find_first_not_of(' ');
            if (a != std::string::npos) part = part.substr(a);
            size_t eq = part.find('=');
            if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
            pos = end + 1;
        }
    }
    return "";
}

std::optional<int64_t> clientSession(App& app, const httplib::Request& req) {
    const std::string h = req.get_header_value("X-Client-Auth");
    size_t colon = h.find(':');
    // The colon must sit at index 1 to 18, so the id has 1 to 18 digits and std::stoll below
    // cannot overflow int64_t.
    if (colon == std::string::npos || colon == 0 || colon > 18) return std::nullopt;
    const std::string idText = h.substr(0, colon);
    const std::string token = h.substr(colon + 1);
    if (idText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (token.size() != 64) return std::nullopt;
    int64_t id = std::stoll(idText);
    std::string stored;
    {
        auto rd = app.db.read();
        Stmt st(rd, "SELECT client_token_hash FROM sessions WHERE id = ?");
        st.args(id);
        // A session with no client yet has a null digest and matches nothing.
        if (!st.step() || st.isNull(0)) return std::nullopt;
        stored = st.text(0);
    }
    if (!ctEqual(sha256Hex(token), stored)) return std::nullopt;
    return id;
}

std::optional<TechCred> techLogin(App& app, const httplib::Request& req) {
    const std::string token = cookieValue(req, "bv_tech");
    if (token.size() != 64) return std::nullopt;
    auto rd = app.db.read();
    // Looked up by digest: the comparison happens inside the index, on a value an attacker
    // cannot steer byte by byte.
    Stmt st(rd,
            "SELECT t.id, t.login, t.name FROM tech_logins l JOIN techs t ON t.id = l.tech_id "
            "WHERE l.token_hash = ? AND l.expires > ?");
    st.args(sha256Hex(token), nowS());
    // Expiry is strict: a row whose expires equals the current second no longer counts, which
    // matches the purge in signIn.
    if (!st.step()) return std::nullopt;
    return TechCred{st.i64(0), st.text(1), st.text(2), token};
}

// Derived from the token alone, so it stays the same for the whole sign-in; the prefix keeps it
// different from the token's plain digest kept in tech_logins.
std::string csrfFor(const std::string& token) {
    return sha256Hex("brivana-csrf|" + token);
}

bool csrfValid(const httplib::Request& req, const TechCred& tech) {
    return ctEqual(req.get_header_value("X-CSRF"), csrfFor(tech.token));
}

TechCred requireTech(App& app, const httplib::Request& req, bool needCsrf) {
    auto t = techLogin(app, req);
    if (!t) throw ApiError(status::kUnauthorized, msg::kTechAuth);
    if (needCsrf && !csrfValid(req, *t)) throw ApiError(status::kForbidden, msg::kCsrf);
    return *t;
}

// Both credentials are read whatever the role; 401 comes only when neither is valid, so a valid
// credential of the wrong kind gets 403.
std::optional<TechCred> authorize(App& app, const httplib::Request& req, int64_t sid, Role role,
                                  bool needCsrf) {
    auto client = clientSession(app, req);
    auto tech = techLogin(app, req);
    if (!client && !tech)
        throw ApiError(status::kUnauthorized,
                       role == Role::Client ? msg::kClientAuth : msg::kTechAuth);
    if (role == Role::Client) {
        if (!client || *client != sid) throw ApiError(status::kForbidden, msg::kForbidden);
        // For a client, a returned nullopt means success, not failure.
        return std::nullopt;
    }
    if (!tech) throw ApiError(status::kForbidden, msg::kForbidden);
    if (needCsrf && !csrfValid(req, *tech)) throw ApiError(status::kForbidden, msg::kCsrf);
    auto rd = app.db.read();
    Stmt st(rd, "SELECT tech_id FROM sessions WHERE id = ?");
    st.args(sid);
    // A session with no technician (null tech_id), or with another technician, is refused.
    if (!st.step() || st.isNull(0) || st.i64(0) != tech->techId)
        throw ApiError(status::kForbidden, msg::kForbidden);
    return tech;
}

namespace {

bool validLogin(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s) {
        // std::isalnum depends on the C locale; in the default locale only ASCII letters and
        // digits pass.
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@')) return false;
    }
    return true;
}

}  // namespace

std::string addTech(App& app, const std::string& login, const std::string& name,
                    const std::string& password) {
    if (!validLogin(login)) {
        throw std::runtime_error("the login must be 1 to 64 letters, digits or . _ - @");
    }
    if (name.empty() || name.size() > 80)
        throw std::runtime_error("the name must be 1 to 80 bytes");
    if (password.size() < 8 || password.size() > 1024) {
        throw std::runtime_error("the password must be at least 8 characters long");
    }
    // Hashing runs before the lock is taken, so a slow hash does not hold the database.
    std::string hash = hashPassword(password);
    auto lk = app.db.lock();
    Tx tx(app.db);
    Stmt find(app.db, "SELECT id FROM techs WHERE login = ?");
    find.args(login);
    std::string result;
    // An existing login is updated in place instead of being inserted again.
    if (find.step()) {
        int64_t id = find.i64(0);
        Stmt up(app.db, "UPDATE techs SET name = ?, pw_hash = ? WHERE id = ?");
        up.args(name, hash, id).run();
        // A new password ends every open sign-in of the account.
        Stmt del(app.db, "DELETE FROM tech_logins WHERE tech_id = ?");
        del.args(id).run();
        result = "updated";
    } else {
        Stmt ins(app.db, "INSERT INTO techs (login, name, pw_hash, created) VALUES (?, ?, ?, ?)");
        ins.args(login, name, hash, nowS()).run();
        result = "added";
    }
    tx.commit();
    return result;
}

std::optional<TechCred> signIn(App& app, const std::string& login, const std::string& password) {
    int64_t id = 0;
    std::string stored, name;
    {
        auto lk = app.db.lock();
        Stmt st(app.db, "SELECT id, name, pw_hash FROM techs WHERE login = ?");
        st.args(login);
        if (st.step()) {
            id = st.i64(0);
            name = st.text(1);
            stored = st.text(2);
        }
    }
    // Hashing happens outside the database lock; unknown logins cost the same as known ones.
    bool ok = verifyPassword(password, stored);
    // The id check makes an unknown login fail whatever verifyPassword says about the empty stored
    // hash.
    if (!ok || id == 0) return std::nullopt;
    std::string token = randomHex(32);
    auto lk = app.db.lock();
    int64_t now = nowS();
    // Expired sign-ins are purged on each new one, so expired rows do not pile up past the next
    // sign-in.
    Stmt purge(app.db, "DELETE FROM tech_logins WHERE expires <= ?");
    purge.args(now).run();
    Stmt ins(app.db,
             "INSERT INTO tech_logins (token_hash, tech_id, created, expires) VALUES (?, ?, ?, ?)");
    // The hours are widened to int64_t before multiplying; with the default of 12 a sign-in lasts
    // 43,200 seconds.
    ins.args(sha256Hex(token), id, now, now + int64_t{app.cfg.techSessionHours} * 3600).run();
    return TechCred{id, login, name, token};
}

void signOut(App& app, const TechCred& tech) {
    auto lk = app.db.lock();
    // Only this cookie's sign-in ends; the technician's other sign-ins stay open.
    Stmt del(app.db, "DELETE FROM tech_logins WHERE token_hash = ?");
    del.args(sha256Hex(tech.token)).run();
}

}  // namespace brivana
