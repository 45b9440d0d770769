// Feeds arbitrary bytes to the batch reader. Besides crashes, leaks and
// undefined behaviour, it checks the reader's own promises: a refused batch
// has no events and a reason, an accepted one has no reason, and reading the
// same text twice gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rc/batch_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = brivana::rc::readBatch(text);
    if (first.ok ? !first.reason.empty() : (!first.events.empty() || first.reason.empty()))
        std::abort();
    const auto second = brivana::rc::readBatch(text);
    if (second.ok != first.ok || second.events != first.events || second.reason != first.reason)
        std::abort();
    if (!first.ok &&
        brivana::rc::batchRejection(first.reason).find(first.reason) == std::string::npos)
        std::abort();
    return 0;
}
