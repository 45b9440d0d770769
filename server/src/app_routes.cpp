// api/app.php: the client's join with a code, and the resume of a saved session.
#include <algorithm>

#include "actions.h"
#include "auth.h"
#include "clock.h"
#include "crypto.h"
#include "routes.h"
#include "sessions.h"

namespace brivana {

namespace {

// Strips the same six whitespace bytes from both ends; an empty or all-whitespace input gives "",
// and "  Ana \n" keeps bytes 2 to 4 and returns "Ana".
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

// Counts bytes below 0x20 and DEL; reading them as unsigned char keeps UTF-8 bytes above 0x7f from
// matching, so accented names pass.
bool hasControlChars(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void join(Call& c) {
    App& app = c.app;
    const std::string name = trim(strField(c.body, "name", 1000));
    if (name.empty()) throw ApiError(status::kBadRequest, "Escribe tu nombre.");
    // The 80 limit counts bytes after trimming, so surrounding spaces do not use it up but
    // multibyte characters use it faster.
    if (name.size() > 80 || hasControlChars(name))
        throw ApiError(status::kBadRequest, "El nombre no es válido.");
    const std::string platform = strField(c.body, "platform", 32);
    std::string code;
    // Spaces and hyphens are dropped, so "123-456 789" becomes "123456789"; a missing or
    // non-string code stays empty and is refused below.
    if (auto it = c.body.find("code"); it != c.body.end() && it->is_string()) {
        for (char ch : it->get<std::string>()) {
            if (ch != ' ' && ch != '-') code.push_back(ch);
        }
    }

    // Every attempt counts against the caller's address before it is tried; one that joins is
    // taken back.
    const std::string addr = clientAddress(app, c.req);
    // Counted before the format check, so malformed codes also use up the address's allowance.
    if (!app.joinByAddr.tryAttempt(addr)) throw ApiError(status::kTooManyRequests, msg::kTooMany);
    const bool wellFormed =
        code.size() == 9 && code.find_first_not_of("0123456789") == std::string::npos;
    // A malformed code gets the same 404 as an unknown one and is not counted against any code.
    if (!wellFormed) throw ApiError(status::kNotFound, msg::kBadCode);

    // Only the SHA-256 digest of the token is stored; the raw value leaves the server once, in
    // this reply.
    const std::string token = randomHex(32);
    int64_t sid = 0;
    {
        Tx tx(app.db);
        Stmt find(app.db,
                  "SELECT id FROM sessions WHERE code = ? AND status = 'waiting' AND joined = 0");
        find.args(code);
        if (find.step()) {
            sid = find.i64(0);
            // The UPDATE repeats joined = 0 and changes() must be 1, so if another join claimed
            // the row first, sid falls back to 0; join_seq takes one more than the highest in the
            // table.
            Stmt up(app.db,
                    "UPDATE sessions SET client_name = ?, client_platform = ?, "
                    "client_token_hash = ?, joined = ?, "
                    "join_seq = (SELECT IFNULL(MAX(join_seq), 0) + 1 FROM sessions) "
                    "WHERE id = ? AND joined = 0");
            up.args(name, platform, sha256Hex(token), nowS(), sid).run();
            if (app.db.changes() != 1) sid = 0;
        }
        tx.commit();
    }
    if (sid == 0) {
        // A code that keeps failing (tried from many addresses) is refused for a while; a code
        // that is right still joins, whatever others tried before.
        if (!app.joinByCode.tryAttempt(code))
            throw ApiError(status::kTooManyRequests, msg::kTooMany);
        throw ApiError(status::kNotFound, msg::kBadCode);
    }
    app.joinByAddr.forgive(addr);
    sendOk(c.res, {{"id", sid},
                   {"token", token},
                   {"code", code},
                   {"company", app.cfg.company},
                   {"name", name}});
}

// A bad X-Client-Auth and a session that loadSession cannot find both answer 401 with the same
// message.
void resume(Call& c) {
    auto sid = clientSession(c.app, c.req);
    if (!sid) throw ApiError(status::kUnauthorized, msg::kClientAuth);
    auto s = loadSession(c.app, *sid);
    if (!s) throw ApiError(status::kUnauthorized, msg::kClientAuth);
    sendOk(c.res, {{"id", s->id},
                   {"status", s->status},
                   {"code", s->code},
                   {"name", s->clientName},
                   {"company", c.app.cfg.company}});
}

}  // namespace

void registerAppRoutes(httplib::Server& svr, App& app) {
    static const ActionTable actions = {
        {"join", join},
        {"resume", resume},
    };
    // The lambda keeps a reference to app, so App must outlive the server.
    svr.Post("/api/app.php", [&app](const httplib::Request& req, httplib::Response& res) {
        serveActions(app, actions, req, res);
    });
}

}  // namespace brivana
