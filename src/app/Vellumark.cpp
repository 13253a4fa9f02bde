/*
 * Starts the program in two stages. Before Qt exists, the command line is parsed, the requests
 * that need no window are answered, and the platform and descriptor limit are settled. Then the
 * window and its options dialog are built over one shared settings record, and the event loop runs
 * until exit. QT_QPA_PLATFORM has to be set before QApplication is constructed, since Qt reads it
 * then.
 */
#include "app/Main.h"
#include "app/Options.h"
#include "app/Startup.h"
#include "common/TracePort.h"
#include "platform/DescriptorLimit.h"
#include "platform/Folders.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vellumark::platform::environment;

// Looks for the plugin file by its prefix, so the suffix does not matter. A missing directory
// lists nothing and gives false.
bool xcbPluginInstalled() {
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return !platforms.entryList({QStringLiteral("libqxcb*")}, QDir::Files).isEmpty();
}

} // namespace

int main(int argc, char** argv) {
    const vellumark::TCommandLine commandLine =
        vellumark::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
    case vellumark::TCommandLine::TAction::UsageError:
        std::fprintf(stderr, "vellumark: %s\n", commandLine.error.c_str());
        return 2;
    case vellumark::TCommandLine::TAction::Help:
        std::fputs(vellumark::usageText().c_str(), stdout);
        return 0;
    case vellumark::TCommandLine::TAction::Version:
        std::fputs(vellumark::versionText().c_str(), stdout);
        return 0;
    case vellumark::TCommandLine::TAction::Run:
        break;
    }

    const bool platformChosen = commandLine.platformArgument;
    // Qt ends the process when it finds no display, so this exits with a readable message instead.
    // Any one of the two arguments or three variables lets the start go on.
    if (!platformChosen && !commandLine.displayArgument && environment("DISPLAY").empty() &&
        environment("WAYLAND_DISPLAY").empty() && environment("QT_QPA_PLATFORM").empty()) {
        std::fprintf(
            stderr,
            "%s: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); to run it without one: "
            "xvfb-run %s\n",
            argv[0], argv[0]);
        return 1;
    }

    const std::string platform =
        vellumark::chooseQtPlatform(environment, platformChosen, xcbPluginInstalled());
    // An empty choice leaves the variable as it is.
    if (!platform.empty())
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);

    // Every connection takes a descriptor: as servers do, as many as the hard limit allows.
    vellumark::platform::raiseDescriptorLimit();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumark"));
    QApplication::setApplicationVersion(QString::fromLatin1(vellumark::programVersion()));
    QGuiApplication::setDesktopFileName(QStringLiteral("vellumark"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vellumark.svg")));

    using namespace vellumark;
    // The one settings record of the process, loaded by the window and shown by the dialog.
    TVellumarkForm form("0.0.0.0", kTracePort, Settings);
    // Declared after the form and so destroyed before it: the form pointer stays valid for the
    // dialog's whole life.
    TfrmOptions frmOptions(&form, platform::interpreterConfigDirectory(), Settings);
    form.setOptionsDialog(&frmOptions);
    QObject::connect(&frmOptions, &TfrmOptions::networkChoicesStored, &form,
                     [&form](const TSettings& choices) { form.networkChoicesStored(choices); });
    form.show();
    // Files named on the command line load once the window is there; one that cannot be read is
    // reported in it.
    QStringList files;
    for (const std::string& file : commandLine.files)
        files << QFile::decodeName(QByteArray::fromStdString(file));
    // A zero timer fires only once exec runs the event loop. The list is captured by copy.
    if (!files.isEmpty())
        QTimer::singleShot(0, &form, [&form, files] { form.openFiles(files); });
    return application.exec();
}
