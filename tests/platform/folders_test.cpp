/*
 * Checks where the settings file is looked for, by changing XDG_CONFIG_HOME and HOME and comparing
 * the resulting paths. An absolute XDG_CONFIG_HOME wins; otherwise the folder is .config under the
 * home, which comes from HOME or else from the user database. The scoped variables put the old
 * environment back when a test ends.
 */
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

using vellumark::platform::settingsFilePath;
using vellumark::platform::userConfigDirectory;

namespace {

// Sets or unsets an environment variable for the scope of a test and puts the old value back.
class TScopedEnv {
public:
    // The old value is copied before the change, since a later setenv may invalidate the pointer
    // from getenv.
    TScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        set(value);
    }
    ~TScopedEnv() { set(m_old); }
    // An empty string sets the variable to nothing, while nullopt removes it; the cases need to
    // tell these apart.
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(m_name, value->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

struct TFolderCase {
    const char* name;
    std::optional<std::string> configHome;
    std::optional<std::string> home;
    std::string expected;
};

TEST(FoldersTest, UserConfigDirectoryFollowsTheXdgRule) {
    const std::vector<TFolderCase> cases = {
        {"XDG_CONFIG_HOME set", "/srv/conf", "/home/ann", "/srv/conf"},
        {"trailing slash dropped", "/srv/conf/", "/home/ann", "/srv/conf"},
        {"XDG_CONFIG_HOME unset", std::nullopt, "/home/ann", "/home/ann/.config"},
        {"XDG_CONFIG_HOME empty", "", "/home/ann", "/home/ann/.config"},
        {"XDG_CONFIG_HOME relative", "conf", "/home/ann", "/home/ann/.config"},
        {"XDG_CONFIG_HOME dot-relative", "./conf", "/home/ann/", "/home/ann/.config"},
        {"home is the root", std::nullopt, "/", "/.config"},
    };
    TScopedEnv configHome("XDG_CONFIG_HOME", std::nullopt);
    TScopedEnv home("HOME", std::nullopt);
    for (const TFolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        configHome.set(c.configHome);
        home.set(c.home);
        EXPECT_EQ(userConfigDirectory(), c.expected);
        EXPECT_EQ(settingsFilePath(), c.expected + "/vellumark/Vellumark.ini");
    }
}

TEST(FoldersTest, WithoutHomeTheUserDatabaseGivesTheHome) {
    const passwd* entry = ::getpwuid(::getuid());
    // A home of "/" is skipped as well, because appending to it would expect "//.config".
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/' || std::string(entry->pw_dir) == "/")
        GTEST_SKIP() << "no usable home folder in the user database";
    TScopedEnv configHome("XDG_CONFIG_HOME", std::nullopt);
    TScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(userConfigDirectory(), std::string(entry->pw_dir) + "/.config");

    // An empty HOME counts as no HOME.
    home.set("");
    EXPECT_EQ(userConfigDirectory(), std::string(entry->pw_dir) + "/.config");
}

} // namespace
