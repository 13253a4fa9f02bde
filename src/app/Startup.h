#pragma once

#include <functional>
#include <string>

namespace vellumark {

// The Qt platform to start with, or "" to leave the choice to Qt. On a Wayland session the program
// starts through XWayland (the xcb platform) when it is there, because Wayland lets no program
// place its own window or keep it on top; a platform the user chose (QT_QPA_PLATFORM, -platform)
// is kept. getenv returns "" for an unset variable.
std::string ChooseQtPlatform(const std::function<std::string(const char*)>& getenv, bool platformArgument,
                             bool xcbAvailable);

} // namespace vellumark
