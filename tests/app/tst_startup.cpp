/*
 * Checks how the program decides what to do at start, on two levels. The table-driven tests call
 * the platform choice and the command line parser directly, with made-up environments and
 * arguments, so their results do not depend on the machine. The later tests start the built
 * executable as a child process through runProgram and compare its exit code and its two output
 * streams. A message tested at both levels has to change in both tables, since the program puts
 * its own prefix before the parser's text.
 */
#include "app/Startup.h"

#include "support/Child.h"

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

// The test tables store their cells by meta type, so the enum must be declared as one before a
// column can hold it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(vellumark::TCommandLine::TAction)

namespace {

// The program with no display in its environment, as on a server or in a plain terminal.
struct TRun {
    // The defaults describe a run that did not end in time; runProgram hands them back untouched
    // in that case.
    int exitCode = -1;
    bool crashed = true; // ended by a signal, or not in time
    QString out;
    QString err;
};

// Starts the executable with the given arguments, waits for its end and collects what it wrote.
// With an empty configHome, XDG_CONFIG_HOME is not touched here.
TRun runProgram(const QStringList& arguments, const QString& configHome = {}) {
    vellumark::testing::TChildSetup setup{.argv = {VELLUMARK_EXE}};
    for (const QString& argument : arguments)
        setup.argv.push_back(argument.toStdString());
    // An entry without a value stands for a variable the child must not have. Left in place on a
    // desktop, these could give the program a display or a platform, and the tests that expect a
    // refusal would depend on where they run.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        setup.env.emplace_back(name, std::nullopt);
    if (!configHome.isEmpty())
        setup.env.emplace_back("XDG_CONFIG_HOME", configHome.toStdString());
    // The setup is moved from here, so arguments and environment have to be complete by now.
    vellumark::testing::TChild program(std::move(setup));
    TRun run;
    const std::optional<int> status = program.wait(std::chrono::seconds(60));
    // On a timeout crashed stays true and both texts stay empty. Tests that require a normal end
    // fail on that flag, and programHandsQtItsOptions, which accepts a crash, fails because the
    // expected name is not in err.
    if (!status)
        return run;
    run.exitCode = *status;
    run.crashed = program.killedBySignal();
    run.out = QString::fromLocal8Bit(program.output());
    run.err = QString::fromLocal8Bit(program.errors());
    return run;
}

} // namespace

// Qt Test runs each private slot as a test and pairs it by name with the slot ending in _data,
// which supplies its rows. Renaming one of a pair means renaming the other. A failed check leaves
// only the current row's call, so the remaining rows still run.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    // Qt gives up on a platform it cannot load with abort(); no core file for that. The program
    // inherits the limit.
    void initTestCase() {
        // Soft and hard limit are both zero. An unprivileged process cannot raise a hard limit
        // again, so this holds for the rest of the test run.
        const rlimit none{0, 0};
        QCOMPARE(setrlimit(RLIMIT_CORE, &none), 0);
    }

    void choosesThePlatform_data() {
        QTest::addColumn<QString>("environment"); // NAME=value;NAME=value
        QTest::addColumn<bool>("platformArgument");
        QTest::addColumn<bool>("xcbAvailable");
        // An empty value means that no platform is chosen. The first two rows give xcb: a sign of
        // Wayland, a DISPLAY, the xcb plugin, and no choice by the user. Each of the next four
        // rows changes one of these conditions, and the last two have no sign of Wayland at all.
        QTest::addColumn<QString>("expected");
        QTest::newRow("wayland with xwayland")
            << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0" << false << true << "xcb";
        // Here the session type is the only sign of Wayland, without WAYLAND_DISPLAY, and it is
        // enough.
        QTest::newRow("session type only") << "XDG_SESSION_TYPE=wayland;DISPLAY=:1" << false << true << "xcb";
        QTest::newRow("wayland without xwayland") << "WAYLAND_DISPLAY=wayland-0" << false << true << "";
        QTest::newRow("no xcb plugin") << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0" << false << false << "";
        QTest::newRow("user's choice kept")
            << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0;QT_QPA_PLATFORM=wayland" << false << true << "";
        QTest::newRow("-platform kept") << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0" << true << true << "";
        QTest::newRow("plain x11") << "DISPLAY=:0;XDG_SESSION_TYPE=x11" << false << true << "";
        QTest::newRow("nothing") << "" << false << true << "";
    }
    void choosesThePlatform() {
        QFETCH(QString, environment);
        QFETCH(bool, platformArgument);
        QFETCH(bool, xcbAvailable);
        QFETCH(QString, expected);
        std::map<std::string, std::string> env;
        // Splits at the first equals sign only, so a value may contain more of them, but no
        // semicolon. "DISPLAY=:0" becomes the name DISPLAY with the value ":0".
        for (const QString& pair : environment.split(';', Qt::SkipEmptyParts))
            env[pair.section('=', 0, 0).toStdString()] = pair.section('=', 1).toStdString();
        // Stands in for the real environment. A missing variable gives an empty string, so unset
        // and empty look the same to the function under test.
        const auto lookup = [&](const char* name) {
            const auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        };
        QCOMPARE(QString::fromStdString(vellumark::chooseQtPlatform(lookup, platformArgument, xcbAvailable)),
                 expected);
    }

    void readsTheCommandLine_data() {
        using Action = vellumark::TCommandLine::TAction;
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        // This column and the next are not compared for rows that expect UsageError; the values
        // there are only fillers.
        QTest::addColumn<bool>("platformArgument");
        QTest::addColumn<bool>("displayArgument");
        QTest::addColumn<QString>("error");
        const QString none;
        QTest::newRow("no arguments") << QStringList{} << Action::Run << false << false << none;
        QTest::newRow("--help") << QStringList{"--help"} << Action::Help << false << false << none;
        QTest::newRow("-h") << QStringList{"-h"} << Action::Help << false << false << none;
        QTest::newRow("--version") << QStringList{"--version"} << Action::Version << false << false << none;
        QTest::newRow("-v") << QStringList{"-v"} << Action::Version << false << false << none;
        // Help wins over version even though it comes second.
        QTest::newRow("help before version")
            << QStringList{"--version", "--help"} << Action::Help << false << false << none;
        QTest::newRow("-platform NAME")
            << QStringList{"-platform", "offscreen"} << Action::Run << true << false << none;
        QTest::newRow("--platform NAME")
            << QStringList{"--platform", "offscreen"} << Action::Run << true << false << none;
        // Qt takes whatever follows -platform as the platform's name, so this starts the window.
        QTest::newRow("value that looks like an option")
            << QStringList{"-platform", "--help"} << Action::Run << true << false << none;
        // A display argument is recorded apart from a platform argument and does not set the other
        // flag.
        QTest::newRow("-display NAME")
            << QStringList{"-display", ":1"} << Action::Run << false << true << none;
        // An option the parser did not know would turn this row into a usage error. Note that
        // -platformtheme and -platformpluginpath leave platformArgument false: names are matched
        // whole, not by their beginning.
        QTest::newRow("Qt options with values") << QStringList{"-style",
                                                               "Fusion",
                                                               "-qwindowgeometry",
                                                               "500x300+10+20",
                                                               "-geometry",
                                                               "500x300",
                                                               "-qwindowtitle",
                                                               "T",
                                                               "-title",
                                                               "T",
                                                               "-qwindowicon",
                                                               "i.svg",
                                                               "-icon",
                                                               "i.svg",
                                                               "-name",
                                                               "n",
                                                               "-session",
                                                               "id_key",
                                                               "-platformtheme",
                                                               "gtk3",
                                                               "-platformpluginpath",
                                                               "/p",
                                                               "-plugin",
                                                               "evdevmouse",
                                                               "-qmljsdebugger",
                                                               "port:1234",
                                                               "-visual",
                                                               "0x21",
                                                               "-stylesheet",
                                                               "a.qss"}
                                                << Action::Run << false << false << none;
        // These options also accept their value after an equals sign, in one argument. Not every
        // option with a value does, as the row with -platform=xcb shows.
        QTest::newRow("Qt options with =")
            << QStringList{"-style=Fusion", "--style=Fusion", "-stylesheet=a.qss", "-qmljsdebugger=port:1"}
            << Action::Run << false << false << none;
        QTest::newRow("Qt flags") << QStringList{"-reverse",     "--reverse", "-testability",
                                                 "-widgetcount", "-nograb",   "-dograb"}
                                  << Action::Run << false << false << none;
        // The value xcb is skipped and the scan goes on to --version. The platform flag is still
        // recorded, although the action is no longer Run.
        QTest::newRow("Qt options and --version")
            << QStringList{"-platform", "xcb", "--version"} << Action::Version << true << false << none;
        QTest::newRow("-- alone") << QStringList{"--"} << Action::Run << false << false << none;

        QTest::newRow("unknown long option") << QStringList{"--bogus"} << Action::UsageError << false << false
                                             << "unknown option '--bogus' (see --help)";
        QTest::newRow("unknown short option") << QStringList{"-x"} << Action::UsageError << false << false
                                              << "unknown option '-x' (see --help)";
        // The argument is looked up as one name and not split into -h and -v.
        QTest::newRow("no bundled letters") << QStringList{"-hv"} << Action::UsageError << false << false
                                            << "unknown option '-hv' (see --help)";
        QTest::newRow("= where Qt takes none") << QStringList{"-platform=xcb"} << Action::UsageError << false
                                               << false << "unknown option '-platform=xcb' (see --help)";
        QTest::newRow("value on a flag") << QStringList{"--help=all"} << Action::UsageError << false << false
                                         << "unknown option '--help=all' (see --help)";
        // A single dash counts as an unknown option, not as a file name.
        QTest::newRow("lone dash") << QStringList{"-"} << Action::UsageError << false << false
                                   << "unknown option '-' (see --help)";
        QTest::newRow("missing value") << QStringList{"-style"} << Action::UsageError << false << false
                                       << "option '-style' needs a value (see --help)";
        // The message repeats the option as it was typed, here with two dashes, and names the one
        // at fault rather than the first argument.
        QTest::newRow("missing value after others")
            << QStringList{"-reverse", "--platform"} << Action::UsageError << false << false
            << "option '--platform' needs a value (see --help)";
        QTest::newRow("a file name") << QStringList{"app.jsonl"} << Action::Run << false << false << none;
        // An empty argument is neither an option nor a file and has a message of its own.
        QTest::newRow("an empty argument") << QStringList{""} << Action::UsageError << false << false
                                           << "unexpected argument '' (see --help)";
        // After the double dash --help is an ordinary file name, so the action stays Run.
        QTest::newRow("after --") << QStringList{"--", "--help"} << Action::Run << false << false << none;
        QTest::newRow("unknown option after a file")
            << QStringList{"a.jsonl", "--bogus"} << Action::UsageError << false << false
            << "unknown option '--bogus' (see --help)";
        // A later error overrides help already seen, so the parser cannot stop at --help; it has
        // to read the arguments to the end.
        QTest::newRow("error before help") << QStringList{"--help", "--bogus"} << Action::UsageError << false
                                           << false << "unknown option '--bogus' (see --help)";
    }
    void readsTheCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(vellumark::TCommandLine::TAction, action);
        QFETCH(bool, platformArgument);
        QFETCH(bool, displayArgument);
        QFETCH(QString, error);
        std::vector<std::string> args;
        for (const QString& argument : arguments)
            args.push_back(argument.toStdString());
        // The list starts with the first real argument; the program's own name is not part of it.
        const vellumark::TCommandLine commandLine = vellumark::parseCommandLine(args);
        QCOMPARE(commandLine.action, action);
        QCOMPARE(QString::fromStdString(commandLine.error), error);
        // After a usage error only the action and the message count.
        if (action != vellumark::TCommandLine::TAction::UsageError) {
            QCOMPARE(commandLine.platformArgument, platformArgument);
            QCOMPARE(commandLine.displayArgument, displayArgument);
        }
    }

    // Every argument that is no option, nor an option's value, is a file to open, in order.
    void readsFileArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("none") << QStringList{"-reverse"} << QStringList{};
        // The name b.jsonl is missing from the result because -style takes it as its value. The
        // path with a space stays one entry, and files are still collected after further options.
        QTest::newRow("files among options")
            << QStringList{"a.jsonl", "-style", "b.jsonl", "/var/c d.jsonl", "--reverse", "e"}
            << QStringList{"a.jsonl", "/var/c d.jsonl", "e"};
        // The double dash itself is not listed; what follows it is, dashes included.
        QTest::newRow("names like options after --")
            << QStringList{"a", "--", "--help", "-x"} << QStringList{"a", "--help", "-x"};
    }
    void readsFileArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, files);
        std::vector<std::string> args;
        for (const QString& argument : arguments)
            args.push_back(argument.toStdString());
        const vellumark::TCommandLine commandLine = vellumark::parseCommandLine(args);
        QCOMPARE(commandLine.action, vellumark::TCommandLine::TAction::Run);
        QStringList got;
        for (const std::string& file : commandLine.files)
            got << QString::fromStdString(file);
        QCOMPARE(got, files);
    }

    // The real program, started with no display: usage and version need none.
    void programPrintsUsageAndVersion() {
        const TRun help = runProgram({QStringLiteral("--help")});
        QVERIFY(!help.crashed);
        QCOMPARE(help.exitCode, 0);
        QCOMPARE(help.err, QString());
        // The program must print the usage text exactly, with nothing added. As both sides come
        // from usageText, the next check fixes the beginning independently.
        QCOMPARE(help.out, QString::fromStdString(vellumark::usageText()));
        QVERIFY(help.out.startsWith(QStringLiteral("Usage: vellumark ")));

        const TRun version = runProgram({QStringLiteral("--version")});
        QVERIFY(!version.crashed);
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.err, QString());
        // Only the first line is compared, so more lines may follow. The expected version must be
        // a string literal, because it is joined to the name at compile time.
        QCOMPARE(version.out.section(QLatin1Char('\n'), 0, 0),
                 QStringLiteral("vellumark " VELLUMARK_EXPECTED_VERSION));
    }

    void programRejectsBadArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        // The line is the parser's message with the program's name in front and a newline behind.
        QTest::addColumn<QString>("line");
        QTest::newRow("unknown option")
            << QStringList{"--bogus"} << "vellumark: unknown option '--bogus' (see --help)\n";
        QTest::newRow("missing value")
            << QStringList{"-platform"} << "vellumark: option '-platform' needs a value (see --help)\n";
        QTest::newRow("unknown option after a file") << QStringList{"-reverse", "x.jsonl", "--bogus"}
                                                     << "vellumark: unknown option '--bogus' (see --help)\n";
    }
    void programRejectsBadArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);
        const TRun run = runProgram(arguments);
        QVERIFY(!run.crashed);
        // Usage errors end with 2, while a missing display ends with 1, so a caller can tell them
        // apart.
        QCOMPARE(run.exitCode, 2);
        // The whole error stream is compared, so any extra warning there fails the test.
        QCOMPARE(run.err, line);
        QCOMPARE(run.out, QString());
    }

    // Without arguments and without a display the start is refused as before.
    void programWantsADisplay() {
        // An empty configuration directory keeps the settings of whoever runs the test out of the
        // result. It is deleted when this object goes out of scope, which is after the program has
        // ended.
        QTemporaryDir config;
        QVERIFY(config.isValid());
        const TRun run = runProgram({}, config.path());
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("no display found")), qPrintable(run.err));
    }

    // With Qt's options the program goes on to Qt, which is handed them as they stand: it names
    // the platform or display it was asked for and cannot open.
    void programHandsQtItsOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("named");
        // The name is made up so that no platform plugin matches it. The other options around it
        // have to pass through without being refused.
        QTest::newRow("-platform") << QStringList{"-style", "Fusion", "-reverse", "-platform",
                                                  "vellumark-no-such-platform"}
                                   << "\"vellumark-no-such-platform\"";
        QTest::newRow("--platform") << QStringList{"--platform", "vellumark-no-such-platform",
                                                   "-qwindowtitle", "T"}
                                    << "\"vellumark-no-such-platform\"";
        // No platform is given here, so the made-up display name is what has to appear in the
        // error text.
        QTest::newRow("-display") << QStringList{"-display", ":vellumark-no-such-display", "-session",
                                                 "id_key"}
                                  << ":vellumark-no-such-display";
    }
    void programHandsQtItsOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, named);
        QTemporaryDir config;
        QVERIFY(config.isValid());
        const TRun run = runProgram(arguments, config.path());
        // Qt may end the process with abort() or the program may exit with an error; both count as
        // the expected failure.
        QVERIFY2(run.crashed || run.exitCode != 0, qPrintable(run.err));
        QVERIFY2(run.err.contains(named), qPrintable(run.err));
        // This check and the next rule out the program's own refusals, so that the failure comes
        // from after the command line and the display were accepted.
        QVERIFY2(!run.err.contains(QStringLiteral("(see --help)")), qPrintable(run.err));
        QVERIFY2(!run.err.contains(QStringLiteral("no display found")), qPrintable(run.err));
    }
};

// This main creates no GUI application, so the test itself runs without a display. The include
// below is needed because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
