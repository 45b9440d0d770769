// Keeps the control bar in sight under any X11 window manager.
#pragma once

class QWidget;

namespace brivana {

// Makes `window` (a top-level widget not shown yet) stay above every other
// window, full-screen ones included, on every workspace, outside the task list
// and the pager. Does nothing on platforms other than X11.
void keepAboveEverything(QWidget* window);

}  // namespace brivana
