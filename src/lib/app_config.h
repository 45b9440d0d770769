// The application's compiled-in configuration: identity, origin and windows.
#pragma once

#include <string>

namespace brivana::config {

inline constexpr const char* kProductName = "Brivana";
inline constexpr const char* kVersion = BRIVANA_VERSION;
inline constexpr const char* kIdentifier = "com.brivana.desktop";

// Pages are served from brivana://app, the same origin in every run.
inline constexpr const char* kScheme = "brivana";
inline constexpr const char* kHost = "app";
// Named (persistent) web profile; its local storage survives restarts.
inline constexpr const char* kProfileName = "brivana";

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kOverlayLabel = "overlay";

enum class Placement { Centred, TopCentre };

struct WindowSettings {
    std::string label;
    std::string page;  // file name in the page set
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int minWidth = 0;  // 0: no minimum
    int minHeight = 0;
    bool resizable = true;
    bool decorations = true;
    bool alwaysOnTop = false;
    // Above every window, full-screen ones too, on every workspace, in no task list.
    bool aboveEverything = false;
    bool takesFocus = true;
    Placement placement = Placement::Centred;
};

WindowSettings mainWindow();
WindowSettings controlBar();

}  // namespace brivana::config
