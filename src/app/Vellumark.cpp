#include "Folders.h"
#include "Main.h"
#include "Options.h"
#include "Startup.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool platformArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    return false;
}

bool hasDisplay(int argc, char** argv) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return platformArgument(argc, argv);
}

bool xcbPluginInstalled() {
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return !platforms.entryList({QStringLiteral("libqxcb*")}, QDir::Files).isEmpty();
}

} // namespace

int main(int argc, char** argv) {
    if (!hasDisplay(argc, argv)) {
        std::fprintf(
            stderr,
            "%s: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); to run it without one: "
            "xvfb-run %s\n",
            argv[0], argv[0]);
        return 1;
    }

    const std::string platform = vellumark::ChooseQtPlatform(
        [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        },
        platformArgument(argc, argv), xcbPluginInstalled());
    if (!platform.empty())
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumark"));
    QGuiApplication::setDesktopFileName(QStringLiteral("vellumark"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vellumark.svg")));

    using namespace vellumark;
    TVellumarkForm form;
    TfrmOptions frmOptions(&form, platform::WindowsDirectory());
    form.setOptionsDialog(&frmOptions);
    form.show();
    return application.exec();
}
