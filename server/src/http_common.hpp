// Answers, errors, CORS and the other rules every request goes through.
#pragma once

#include <cstdio>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app.hpp"

namespace brivana {

using json = nlohmann::ordered_json;

// Thrown by handlers; becomes {ok:false,error} with the status.
struct ApiError {
    int status;
    std::string message;
};

namespace msg {
inline const char* kBadRequest = "Solicitud no válida.";
inline const char* kUnknownAction = "Acción desconocida.";
inline const char* kTooLarge = "La solicitud es demasiado grande.";
inline const char* kClientAuth = "Sesión no válida. Vuelve a unirte con el código.";
inline const char* kTechAuth = "Inicia sesión de nuevo.";
inline const char* kForbidden = "No tienes acceso a esta sesión.";
inline const char* kCsrf = "Solicitud rechazada. Recarga la página.";
inline const char* kNotFound = "No encontrado.";
inline const char* kTooMany = "Demasiados intentos. Espera unos minutos.";
inline const char* kInternal = "Error interno del servidor.";
inline const char* kBadCode = "Código no válido o sesión no disponible.";
inline const char* kEnded = "La sesión ya terminó.";
}  // namespace msg

void send_json(httplib::Response& res, int status, const json& body);
void send_ok(httplib::Response& res, json fields = json::object());
void send_error(httplib::Response& res, int status, const std::string& message);

// Runs fn, turning ApiError and other exceptions into JSON answers.
template <typename F>
void guarded(httplib::Response& res, F&& fn) {
    try {
        fn();
    } catch (const ApiError& e) {
        send_error(res, e.status, e.message);
    } catch (const std::exception& e) {
        fprintf(stderr, "brivana-server: request failed: %s\n", e.what());
        send_error(res, 500, msg::kInternal);
    }
}

// The request body as a JSON object (413 when over the JSON limit, 400 when not an object).
json json_body(const App& app, const httplib::Request& req);

// The JSON "action" of a body, or "" when the body is not a JSON object with a text action.
std::string action_of(const httplib::Request& req);

// Applies the fault rules to one request. Returns true when the request must not be handled
// (it was dropped, or answered 500); a late fault sleeps and returns false.
bool inject_fault(App& app, const std::string& action, const httplib::Request& req,
                  httplib::Response& res);

// Closes the request's connection without writing any answer.
bool drop_connection(const httplib::Request& req);

bool origin_allowed(const App& app, const std::string& origin);
bool is_loopback_peer(const httplib::Request& req);

// Pre- and post-routing rules: preflight, X-Brivana, CORS headers, JSON error bodies.
void install_common(httplib::Server& svr, App& app);

// Text field of a JSON object, or "" when absent; 400 when present but not text.
std::string str_field(const json& j, const char* name, size_t max_len);
// Whole-number field; 400 when absent or not a whole number.
int64_t int_field(const json& j, const char* name);
// Session id field: a whole number, or text holding one.
int64_t id_field(const json& j, const char* name = "id");

}  // namespace brivana
