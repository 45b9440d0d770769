// Keysyms for the named keys and for characters.
#pragma once

#include <X11/X.h>

#include "rc/key_names.h"

namespace brivana::rc::x11 {

// The keysym of a named key (Meta is the Super key).
KeySym keysymOf(NamedKey key);

// The keysym that produces a character: Latin-1 keysyms for U+0020..U+007E and
// U+00A0..U+00FF, the function keysyms for tab, newline, return, backspace,
// escape and delete, Unicode keysyms (0x1000000 + code point) for the rest.
// NoSymbol for other control characters, which no key types.
KeySym keysymForChar(char32_t cp);

// A second keysym that layouts commonly use for the same character (for
// example EuroSign for U+20AC), or NoSymbol.
KeySym legacyKeysymForChar(char32_t cp);

}  // namespace brivana::rc::x11
