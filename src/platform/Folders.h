#pragma once

#include <string>

namespace vellumark::platform {

// Where the PHP 3 interpreter on Unix reads php3.ini from: its compiled-in configuration folder.
// Stands in for the Windows directory.
inline constexpr const char* kInterpreterConfigDirectory = "/usr/local/lib";

std::string interpreterConfigDirectory();

// The environment variable's value, "" when it is unset.
std::string environment(const char* name);

// $XDG_CONFIG_HOME, or $HOME/.config when it is unset, empty or not absolute.
std::string userConfigDirectory();

// userConfigDirectory() + "/vellumark/Vellumark.ini"
std::string settingsFilePath();

} // namespace vellumark::platform
