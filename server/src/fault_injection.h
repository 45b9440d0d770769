// Applying the fault rules (tests only) to a request: no answer at all, a 500, or a late answer.
#pragma once

#include <string>

#include <httplib.h>

#include "app.h"

namespace brivana {

// Returns true when the request must not be handled (it was dropped, or answered 500); a late
// fault sleeps and returns false.
bool injectFault(App& app, const std::string& action, const httplib::Request& req,
                 httplib::Response& res);

}  // namespace brivana
