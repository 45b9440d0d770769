// Checks on JSON that comes from outside, made before anything walks it recursively.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brivana {

// Deepest nesting of arrays and objects a request body may have. The pages send at most five
// levels (a signal batch: body, list, record, payload, one object inside).
inline constexpr int kMaxJsonDepth = 32;

// True when no array or object in the JSON text nests deeper than maxDepth. Reads the text once,
// without recursion; it does not check that the text is valid JSON.
bool jsonDepthWithin(std::string_view text, int maxDepth);

// True when the compact JSON text of v would take at most limit bytes. Walks v without
// recursion and stops as soon as the limit is passed.
bool jsonSizeWithin(const nlohmann::ordered_json& v, size_t limit);

}  // namespace brivana
