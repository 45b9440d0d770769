/*
 * Carries out the fault that Faults::decide picks for an action. None and Late let the caller go
 * on handling the request, Late after sleeping the rule's delay. Error500 and Drop tell it to
 * stop: one sends a 500, the other closes the connection without any answer.
 */
#include "fault_injection.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "http_common.h"
#include "http_server.h"

namespace brivana {

bool injectFault(App& app, const std::string& action, const httplib::Request&,
                 httplib::Response& res) {
    const FaultDecision f = app.faults.decide(action);
    switch (f.mode) {
        case FaultMode::None:
            return false;
        case FaultMode::Late:
            // Sleeps on the request's own thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
            return false;
        case FaultMode::Error500:
            sendError(res, status::kInternalError, msg::kInternal);
            return true;
        case FaultMode::Drop:
            // The connection ends before any byte of an answer.
            if (!HttpServer::dropCurrentConnection())
                std::fprintf(stderr, "brivana-server: no connection to drop\n");
            return true;
    }
    return false;
}

}  // namespace brivana
