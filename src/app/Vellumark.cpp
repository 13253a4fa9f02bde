#include "Folders.h"
#include "Main.h"
#include "Options.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool hasDisplay(int argc, char** argv) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    return false;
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

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumark"));

    using namespace vellumark;
    TVellumarkForm form;
    TfrmOptions frmOptions(&form, platform::WindowsDirectory());
    form.setOptionsDialog(&frmOptions);
    form.show();
    return application.exec();
}
