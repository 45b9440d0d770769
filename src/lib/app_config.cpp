#include "lib/app_config.h"

namespace brivana::config {

WindowSettings mainWindow() {
    WindowSettings w;
    w.label = kMainLabel;
    w.page = "index.html";
    w.title = kProductName;
    w.width = 460;
    w.height = 740;
    w.minWidth = 380;
    w.minHeight = 560;
    return w;
}

WindowSettings controlBar() {
    WindowSettings w;
    w.label = kOverlayLabel;
    w.page = "overlay.html";
    w.title = kProductName;
    w.width = 380;
    w.height = 54;
    w.resizable = false;
    w.decorations = false;
    w.alwaysOnTop = true;
    // It is there to be seen and pressed while someone else controls the computer.
    w.aboveEverything = true;
    // The technician's keystrokes go to whatever has the focus; the bar must not take it.
    w.takesFocus = false;
    // The consent texts tell the person the bar is at the top of the screen.
    w.placement = Placement::TopCentre;
    return w;
}

}  // namespace brivana::config
