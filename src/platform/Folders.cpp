/*
 * Works out where the settings file lies, from the environment and, failing that, the user
 * database. settingsFilePath extends userConfigDirectory, which falls back step by step until it
 * has a folder to name; nothing here checks that the folder exists.
 */
#include "platform/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace vellumark::platform {

namespace {

// The home folder from the user database, for a process started without HOME.
std::string passwdHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means that the entry did not fit, so the buffer doubles and the lookup runs
        // again. Any other outcome ends the loop; without an entry result is null and the caller
        // gets "".
        if (rc != ERANGE)
            break;
        buffer.resize(buffer.size() * 2);
    }
    if (result && result->pw_dir)
        return result->pw_dir;
    return std::string();
}

std::string withoutTrailingSlashes(std::string path) {
    // "/home/a//" becomes "/home/a", while "/" stays as it is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string interpreterConfigDirectory() {
    return kInterpreterConfigDirectory;
}

std::string userConfigDirectory() {
    const std::string configHome = environment("XDG_CONFIG_HOME");
    if (!configHome.empty() && configHome.front() == '/')
        return withoutTrailingSlashes(configHome);

    std::string home = environment("HOME");
    if (home.empty())
        home = passwdHome();
    if (home.empty())
        home = "."; // no home at all: the working folder
    home = withoutTrailingSlashes(home);
    // A home of "/" is emptied first, to give "/.config" and not "//.config".
    return (home == "/" ? std::string() : home) + "/.config";
}

std::string settingsFilePath() {
    return userConfigDirectory() + "/vellumark/Vellumark.ini";
}

} // namespace vellumark::platform
