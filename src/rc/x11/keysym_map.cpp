#include "keysym_map.h"

#include <X11/keysym.h>

namespace brivana::rc::x11 {

KeySym keysymOf(NamedKey key) {
    switch (key) {
        case NamedKey::Alt:
            return XK_Alt_L;
        case NamedKey::Backspace:
            return XK_BackSpace;
        case NamedKey::CapsLock:
            return XK_Caps_Lock;
        case NamedKey::Control:
            return XK_Control_L;
        case NamedKey::Delete:
            return XK_Delete;
        case NamedKey::Down:
            return XK_Down;
        case NamedKey::End:
            return XK_End;
        case NamedKey::Enter:
            return XK_Return;
        case NamedKey::Escape:
            return XK_Escape;
        case NamedKey::F1:
            return XK_F1;
        case NamedKey::F2:
            return XK_F2;
        case NamedKey::F3:
            return XK_F3;
        case NamedKey::F4:
            return XK_F4;
        case NamedKey::F5:
            return XK_F5;
        case NamedKey::F6:
            return XK_F6;
        case NamedKey::F7:
            return XK_F7;
        case NamedKey::F8:
            return XK_F8;
        case NamedKey::F9:
            return XK_F9;
        case NamedKey::F10:
            return XK_F10;
        case NamedKey::F11:
            return XK_F11;
        case NamedKey::F12:
            return XK_F12;
        case NamedKey::Home:
            return XK_Home;
        case NamedKey::Left:
            return XK_Left;
        case NamedKey::Meta:
            return XK_Super_L;
        case NamedKey::PageDown:
            return XK_Next;
        case NamedKey::PageUp:
            return XK_Prior;
        case NamedKey::Right:
            return XK_Right;
        case NamedKey::Shift:
            return XK_Shift_L;
        case NamedKey::Space:
            return XK_space;
        case NamedKey::Tab:
            return XK_Tab;
        case NamedKey::Up:
            return XK_Up;
    }
    return NoSymbol;
}

KeySym keysymForChar(char32_t cp) {
    switch (cp) {
        case U'\t':
            return XK_Tab;
        case U'\n':
        case U'\r':
            return XK_Return;
        case U'\b':
            return XK_BackSpace;
        case 0x1B:
            return XK_Escape;
        case 0x7F:
            return XK_Delete;
        default:
            break;
    }
    if (cp < 0x20 || (cp >= 0x80 && cp < 0xA0)) return NoSymbol;
    if (cp < 0x100) return cp;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return NoSymbol;
    return 0x1000000 + cp;
}

KeySym legacyKeysymForChar(char32_t cp) {
    switch (cp) {
        case 0x20AC:
            return XK_EuroSign;
        default:
            return NoSymbol;
    }
}

}  // namespace brivana::rc::x11
