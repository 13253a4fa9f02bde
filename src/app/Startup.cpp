#include "Startup.h"

namespace vellumark {

std::string ChooseQtPlatform(const std::function<std::string(const char*)>& getenv, bool platformArgument,
                             bool xcbAvailable) {
    if (platformArgument || !getenv("QT_QPA_PLATFORM").empty())
        return {};
    const bool wayland = !getenv("WAYLAND_DISPLAY").empty() || getenv("XDG_SESSION_TYPE") == "wayland";
    const bool xwayland = !getenv("DISPLAY").empty();
    if (wayland && xwayland && xcbAvailable)
        return "xcb";
    return {};
}

} // namespace vellumark
