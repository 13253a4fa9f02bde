/*
 * Works out, before any Qt application object exists, what the command line asks for and which Qt
 * platform to request, and supplies the help and version texts. The parser makes one pass over the
 * arguments, sorting them into files, its own flags and Qt options that it checks but does not
 * consume. It also notes whether a platform was named, which is the kind of answer
 * chooseQtPlatform takes as platformArgument. Nothing here prints or exits: the results are
 * returned as values.
 */
#include "app/Startup.h"

#include "common/CommandLine.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vellumark {

namespace {

constexpr const char* kProgramName = "vellumark";

// The options that QGuiApplication, QApplication and the xcb platform take out of argv. Those
// with a value take the next argument, whatever it looks like, as Qt does; a few also take
// "-name=value".
struct TQtOption {
    std::string_view name;
    bool takesValue;
    // Without it "-name=value" is refused as unknown: "-style=Fusion" passes, "-platform=xcb" does
    // not.
    bool takesEqualsForm;
};
constexpr TQtOption kQtOptions[] = {
    {"-platform", true, false},
    {"-platformpluginpath", true, false},
    {"-platformtheme", true, false},
    {"-plugin", true, false},
    {"-qwindowgeometry", true, false},
    {"-geometry", true, false},
    {"-qwindowtitle", true, false},
    {"-title", true, false},
    {"-qwindowicon", true, false},
    {"-icon", true, false},
    {"-display", true, false},
    {"-name", true, false},
    {"-visual", true, false},
    {"-session", true, false},
    {"-style", true, true},
    {"-stylesheet", true, true},
    {"-qmljsdebugger", true, true},
    {"-reverse", false, false},
    {"-testability", false, false},
    {"-widgetcount", false, false},
    {"-nograb", false, false},
    {"-dograb", false, false},
};

} // namespace

std::string chooseQtPlatform(const std::function<std::string(const char*)>& getenv, bool platformArgument,
                             bool xcbAvailable) {
    // A variable that is set but empty counts as unset, here and below.
    if (platformArgument || !getenv("QT_QPA_PLATFORM").empty())
        return {};
    const bool wayland = !getenv("WAYLAND_DISPLAY").empty() || getenv("XDG_SESSION_TYPE") == "wayland";
    const bool xwayland = !getenv("DISPLAY").empty();
    // All three are needed: with WAYLAND_DISPLAY=wayland-0, DISPLAY=:0 and the xcb plugin there
    // the answer is "xcb"; without DISPLAY there is no X server to reach, so the choice stays with
    // Qt.
    if (wayland && xwayland && xcbAvailable)
        return "xcb";
    return {};
}

TCommandLine parseCommandLine(const std::vector<std::string>& args) {
    TCommandLine result;
    bool help = false;
    bool version = false;
    // Returns a copy of result, so the files and flags gathered before the bad argument are still
    // in it.
    const auto fail = [&result](std::string message) {
        result.action = TCommandLine::TAction::UsageError;
        result.error = std::move(message) + " (see --help)";
        return result;
    };

    bool onlyArgumentsFollow = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Tested first, because front() below is undefined on an empty string. It applies after
        // "--" too.
        if (arg.empty())
            return fail("unexpected argument " + inQuotes(arg));
        // After "--" even "-x" is a file. Before it a lone "-" is taken for an option and ends as
        // an unknown one.
        if (onlyArgumentsFollow || arg.front() != '-') {
            result.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyArgumentsFollow = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            help = true;
            continue;
        }
        if (arg == "-v" || arg == "--version") {
            version = true;
            continue;
        }

        // Qt reads "--name" as "-name".
        std::string_view name(arg);
        if (name.starts_with("--"))
            name.remove_prefix(1);
        // For "--style=Fusion" the name is by now "-style=Fusion" and is cut to "-style". Only the
        // view shrinks; arg stays whole, so an error quotes it as typed.
        const std::size_t eq = name.find('=');
        const bool hasInlineValue = eq != std::string_view::npos;
        if (hasInlineValue)
            name = name.substr(0, eq);
        const auto option = std::find_if(std::begin(kQtOptions), std::end(kQtOptions),
                                         [name](const TQtOption& o) { return o.name == name; });
        if (option == std::end(kQtOptions) || (hasInlineValue && !option->takesEqualsForm))
            return fail("unknown option " + inQuotes(arg));
        // The value is stepped over unread, so it cannot pass for a file or a flag: in "-title
        // --help a.json" the title is "--help", no help is asked for, and a.json is the only file.
        if (option->takesValue && !hasInlineValue) {
            if (i + 1 == args.size())
                return fail("option " + inQuotes(arg) + " needs a value");
            ++i;
        }
        if (name == "-platform")
            result.platformArgument = true;
        else if (name == "-display")
            result.displayArgument = true;
    }
    // Settled after the loop, so a usage error anywhere wins over both flags, and help wins over
    // version in whichever order they came.
    if (help)
        result.action = TCommandLine::TAction::Help;
    else if (version)
        result.action = TCommandLine::TAction::Version;
    return result;
}

const char* programVersion() {
    return VELLUMARK_VERSION;
}

std::string usageText() {
    // Begins with a std::string, since + cannot join two plain character pointers. An option added
    // to the parser has to be added to this text by hand.
    return std::string("Usage: ") + kProgramName +
           " [OPTION]... [FILE]...\n"
           "Collects the error reports that the PHP 3 interpreter's remote debugger sends to TCP port\n"
           "7869: every warning, notice or error becomes an entry of a list, with its call stack.\n"
           "Each FILE of reports (JSON Lines, as vellumark-collect --json or Save log as writes them)\n"
           "is opened after the start, its entries added to the list.\n"
           "\n"
           "  -h, --help          show this help and exit\n"
           "  -v, --version       show the version and exit\n"
           "\n"
           "The options of Qt programs are passed on to Qt, among them:\n"
           "  -platform NAME      the Qt platform plugin (xcb, wayland, offscreen, ...)\n"
           "  -display DISPLAY    the X display to open\n"
           "  -style NAME         the widget style (Fusion, Windows)\n"
           "  -reverse            lay the windows out from right to left\n"
           "\n"
           "The manual page vellumark(1) lists the others.\n";
}

std::string versionText() {
    return std::string(kProgramName) + " " + programVersion() +
           "\n"
           "Copyright (c) 2026 The Vellumark developers\n"
           "Released under the MIT licence.\n";
}

} // namespace vellumark
