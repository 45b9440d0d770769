// The error a request handler throws to answer {ok:false, error} with an HTTP status; the
// server's exception handler turns it into the answer (see installCommon).
#pragma once

#include <stdexcept>
#include <string>

namespace brivana {

// HTTP statuses the server answers with.
namespace status {
inline constexpr int kOk = 200;
inline constexpr int kNoContent = 204;
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kForbidden = 403;
inline constexpr int kNotFound = 404;
inline constexpr int kMethodNotAllowed = 405;
inline constexpr int kConflict = 409;
inline constexpr int kPayloadTooLarge = 413;
inline constexpr int kUriTooLong = 414;
inline constexpr int kTooManyRequests = 429;
inline constexpr int kInternalError = 500;
inline constexpr int kServiceUnavailable = 503;
}  // namespace status

// Texts of the error answers (shown to the person as they stand).
namespace msg {
inline constexpr const char* kBadRequest = "Solicitud no válida.";
inline constexpr const char* kUnknownAction = "Acción desconocida.";
inline constexpr const char* kTooLarge = "La solicitud es demasiado grande.";
inline constexpr const char* kClientAuth = "Sesión no válida. Vuelve a unirte con el código.";
inline constexpr const char* kTechAuth = "Inicia sesión de nuevo.";
inline constexpr const char* kForbidden = "No tienes acceso a esta sesión.";
inline constexpr const char* kCsrf = "Solicitud rechazada. Recarga la página.";
inline constexpr const char* kNotFound = "No encontrado.";
inline constexpr const char* kMethodNotAllowed = "Método no permitido.";
inline constexpr const char* kTooMany = "Demasiados intentos. Espera unos minutos.";
inline constexpr const char* kInternal = "Error interno del servidor.";
inline constexpr const char* kBadCode = "Código no válido o sesión no disponible.";
inline constexpr const char* kEnded = "La sesión ya terminó.";
}  // namespace msg

class ApiError : public std::runtime_error {
public:
    ApiError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}

    int status() const { return status_; }

private:
    int status_;
};

}  // namespace brivana
