// Small UTF-8 helpers shared by the key name table and the backends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivana::rc {

// Code points of well-formed UTF-8 text, or nothing when the text is not
// well-formed (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::u32string> decodeUtf8(std::string_view text);

// UTF-8 encoding of one code point (which must be a valid scalar value).
std::string encodeUtf8(char32_t cp);

}  // namespace brivana::rc
