// Reads the argument object of rc_apply ({"events": [...]}) from its JSON text.
//
// The reader works on the raw text so that it can refuse what a DOM parser would
// silently accept (a member given twice) and so that unknown members are skipped
// however deeply they nest, without recursion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "input_event.h"

namespace brivana::rc {

struct BatchReadResult {
    bool ok = false;
    std::vector<Ev> events;  // in array order when ok
    std::string reason;      // the reader's reason when !ok
};

// argsJson is the whole argument object of the command.
BatchReadResult readBatch(std::string_view argsJson);

// The rejection text for a refused batch: names the argument, the command and the reason.
std::string batchRejection(const std::string& reason);

}  // namespace brivana::rc
