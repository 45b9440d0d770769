// Answers, request fields, CORS and the rules every request goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api_error.h"
#include "app.h"

namespace brivana {

using json = nlohmann::ordered_json;

enum class Role { Client, Tech };

void sendJson(httplib::Response& res, int status, const json& body);
void sendOk(httplib::Response& res, json fields = json::object());
void sendError(httplib::Response& res, int status, const std::string& message);

// The request body as a JSON object: 413 over the JSON limit, 400 when it is not an object or
// nests deeper than kMaxJsonDepth (checked before it is parsed).
json readJsonBody(const App& app, const httplib::Request& req);

bool originAllowed(const App& app, const std::string& origin);
// A request made on this machine, directly (not forwarded by a proxy).
bool isLoopbackPeer(const httplib::Request& req);

// The key under which the caller's attempts are counted: its address, or, for a request from a
// trusted proxy, the address that the proxy added last to X-Forwarded-For; IPv6 addresses by
// their /64.
std::string clientAddress(const App& app, const httplib::Request& req);

// Pre- and post-routing rules (preflight, X-Brivana, CORS headers), JSON error bodies, and the
// exception handler that turns an ApiError (or any other failure, as 500) into the answer.
void installCommon(httplib::Server& svr, App& app);

// Text field of a JSON object, or "" when absent or null; 400 when not text, 413 over maxLen.
std::string strField(const json& j, const char* name, size_t maxLen);
// Whole-number field; 400 when absent or not a whole number.
int64_t intField(const json& j, const char* name);

// A session or file id: a whole number, or text holding one; 400 otherwise.
int64_t readId(const json& j, const char* name = "id");
int64_t idFromText(std::string_view text);
// The "role" field: "client" or "tech"; 400 otherwise.
Role readRole(const json& j);
Role roleFromText(std::string_view text);
const char* roleName(Role r);

}  // namespace brivana
