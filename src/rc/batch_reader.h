// Reads the argument object of rc_apply ({"events": [...]}) from its JSON text.
//
// The reader works on the raw text so that it can refuse what a DOM parser would
// silently accept (a member given twice) and so that unknown members are skipped
// however deeply they nest, without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What one batch may ask for. Carrying a batch out holds the UI thread, and
// with it the person's stop button: these bounds keep the longest batch to a
// few tens of milliseconds (see bench/rc). A batch over any of them is refused
// whole, like a batch that cannot be read.
struct BatchBudget {
    std::size_t records;
    std::int64_t wheelLines;  // the sum of |amount| over the "wheel" records
    std::size_t textChars;    // code points over the "text" records
};
inline constexpr BatchBudget kBatchBudget{2000, 2000, 10000};

// Why the batch goes over the budget, or the empty string when it does not.
std::string overBudget(const std::vector<Ev>& events, const BatchBudget& budget = kBatchBudget);

// The rejection text for a refused batch: names the argument, the command and the reason.
std::string batchRejection(const std::string& reason);

}  // namespace brivana::rc
