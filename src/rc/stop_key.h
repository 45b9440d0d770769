// The stop key: Control+Alt+Shift+Escape, pressed on the person's own keyboard,
// stops control at once, as the bar's button does. It is grabbed on the X
// server only while control is on (local_input_watch.h). Common desktops leave
// it free: Control+Alt+Escape and Control+Shift+Escape are taken on some of
// them, all four together on none of the usual ones.
//
// The technician must not be able to send it: the injector refuses to press
// Escape while the technician's own events hold Control, Alt and Shift.
#pragma once

#include <vector>

#include "key_names.h"

namespace brivana::rc {

// True when pressing `key` while `held` are down would complete the stop key.
bool completesStopKey(const Key& key, const std::vector<Key>& held);

}  // namespace brivana::rc
