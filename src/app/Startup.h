#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vellumark {

// The Qt platform to start with, or "" to leave the choice to Qt. On a Wayland session the program
// starts through XWayland (the xcb platform) when it is there, because Wayland lets no program
// place its own window or keep it on top; a platform the user chose (QT_QPA_PLATFORM, -platform)
// is kept. getenv returns "" for an unset variable.
std::string chooseQtPlatform(const std::function<std::string(const char*)>& getenv, bool platformArgument,
                             bool xcbAvailable);

// What the command line asks for. It is read before QApplication exists, so Qt's own options
// (-platform NAME, -style NAME, ...) are known here only to step over their values; they reach
// QApplication as they stand.
struct TCommandLine {
    enum class TAction { Run, Help, Version, UsageError };
    TAction action = TAction::Run;
    bool platformArgument = false; // -platform NAME: Qt's platform is chosen
    bool displayArgument = false;  // -display NAME: an X display is named
    std::string error;             // UsageError: one line, without the program name
    // The files of reports to open, in order: every argument that is not an option (or one after
    // "--"). A file that cannot be read is the window's to report, not the command line's.
    std::vector<std::string> files;
};

// args: the command line without the program name.
TCommandLine parseCommandLine(const std::vector<std::string>& args);

// The project version, as the build states it.
const char* programVersion();

std::string usageText();
std::string versionText();

} // namespace vellumark
