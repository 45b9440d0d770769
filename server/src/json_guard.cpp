/*
 * Bounds JSON from outside in two ways, both without recursion. jsonDepthWithin scans raw text,
 * tracking whether it is inside a string so brackets in strings are ignored. jsonSizeWithin walks
 * a parsed value with an explicit stack, adds an estimate of each node's compact size, and stops
 * once the running total passes the limit. The estimate leans high: a comma is counted for every
 * array element and object member, including the last; every control character is counted as six
 * bytes; and every boolean is counted as five. Neither function validates or changes the JSON.
 */
#include "json_guard.h"

#include <charconv>
#include <vector>

namespace brivana {

// Depth rises on each opener and is checked right away. For "[[1]]" with maxDepth 1, the second
// '[' makes depth 2, and the function returns false without reading further.
bool jsonDepthWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Inside a string, only a backslash and a closing quote matter. The escaped flag makes \"
        // stay inside the string, while \\" ends it.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > maxDepth) return false;
                break;
            case ']':
            case '}':
                // Closers never take depth below zero, so stray closers before any opener give
                // later nesting no extra room.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

namespace {

// Bytes of a string in compact JSON: quotes, and escapes for quotes, backslashes and control
// characters (the longest, \u00XX, counted for every control character).
size_t stringSize(const std::string& s) {
    size_t n = 2 + s.size();
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') n += 1;
        if (c < 0x20) n += 5;
    }
    return n;
}

// Bytes of a number in compact JSON (a whole-valued float may gain ".0").
size_t numberSize(const nlohmann::ordered_json& j) {
    char buf[64];
    std::to_chars_result r{};
    // Unsigned is tested first because is_number_integer is also true for unsigned values.
    if (j.is_number_integer() && j.is_number_unsigned()) {
        r = std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>());
    } else if (j.is_number_integer()) {
        r = std::to_chars(buf, buf + sizeof buf, j.get<int64_t>());
    } else {
        r = std::to_chars(buf, buf + sizeof buf, j.get<double>());
        // The two bytes for ".0" are added to every float, whole or not: 1.5 counts as 3 + 2 = 5.
        return static_cast<size_t>(r.ptr - buf) + 2;
    }
    return static_cast<size_t>(r.ptr - buf);
}

}  // namespace

// The visiting order does not matter, because only a sum is kept. For {"a":[1,2]}, the total is 2
// (braces), then 5 (key, colon, comma), 4 (array), 1 and 1, giving 13 against the real 11.
bool jsonSizeWithin(const nlohmann::ordered_json& v, size_t limit) {
    using json = nlohmann::ordered_json;
    size_t total = 0;
    std::vector<const json*> pending{&v};
    while (!pending.empty()) {
        const json* j = pending.back();
        pending.pop_back();
        switch (j->type()) {
            case json::value_t::object:
                // Braces, and per member a key, a colon and a comma.
                total += 2;
                for (auto it = j->begin(); it != j->end(); ++it) {
                    total += stringSize(it.key()) + 2;
                    pending.push_back(&it.value());
                }
                break;
            case json::value_t::array:
                total += 2 + j->size();
                for (const auto& e : *j) pending.push_back(&e);
                break;
            case json::value_t::string:
                total += stringSize(j->get_ref<const std::string&>());
                break;
            case json::value_t::boolean:
            case json::value_t::null:
                // True, false and null are all counted as five bytes, the length of the longest,
                // "false".
                total += 5;
                break;
            case json::value_t::number_integer:
            case json::value_t::number_unsigned:
            case json::value_t::number_float:
                total += numberSize(*j);
                break;
            default:
                total += 2;
                break;
        }
        if (total > limit) return false;
    }
    return true;
}

}  // namespace brivana
