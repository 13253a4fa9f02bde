/*
 * Starts editors through openInEditor and checks which words reach them. The programs are shell
 * scripts in a temporary folder; each writes its own name and arguments to one record file, and
 * takeRecord() waits for that file, splits it and deletes it. A recording has to be taken before
 * the next editor is started, or two of them would share the file. Word splitting is also tested
 * by itself, without a process, and the last test drives a real vim inside tmux and reads its
 * screen.
 */
#include "app/Editor.h"

#include "support/Files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

using namespace vellumark;
using vellumark::testing::TTempFolder;
using O = TEditorStart::TOutcome;

namespace {

// An editor that writes the arguments it was started with, each ended by a NUL, under its own
// name, to the file $RECORD_TO, whole once it is there.
const char kRecorder[] =
    "#!/bin/sh\n"
    "{ printf '%s\\0' \"$(basename \"$0\")\"; printf '%s\\0' \"$@\"; } > \"$RECORD_TO.part\"\n"
    "mv \"$RECORD_TO.part\" \"$RECORD_TO\"\n";

// A regular file, as a reader found it, at line.
TEditorTarget shown(const QString& file, std::uint64_t line) {
    return {file, line, true};
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A folder of programs that record their arguments, under the names asked for.
class TRecorders {
public:
    explicit TRecorders(std::initializer_list<const char*> names) {
        QDir().mkpath(bin());
        for (const char* name : names) {
            const std::string path = m_folder.file(std::string("bin/") + name);
            // The stream is a temporary, so the script is flushed and closed at the end of this
            // statement; Linux refuses to execute a file that is still open for writing.
            std::ofstream(path) << kRecorder;
            ::chmod(path.c_str(), 0755);
        }
        // The recorders come first and so win over installed programs of the same name. The system
        // folders must stay in the list, because the scripts themselves call basename and mv.
        m_environment.insert(QStringLiteral("PATH"), bin() + QStringLiteral(":/usr/bin:/bin"));
        m_environment.insert(QStringLiteral("RECORD_TO"), record());
    }
    QString bin() const { return qs(m_folder.file("bin")); }
    QString record() const { return qs(m_folder.file("record")); }
    const QProcessEnvironment& environment() const { return m_environment; }
    QProcessEnvironment& environment() { return m_environment; }
    // A regular file for the editor to open.
    QString file(const std::string& name) const {
        const std::string path = m_folder.file(name);
        std::ofstream(path) << "<?php\n";
        return qs(path);
    }

    // The program's name and arguments of the next recording, once the editor has written them.
    QStringList takeRecord() {
        // Existence is enough to wait for: the script writes to a .part file and renames it when
        // finished, so a half-written record is not seen under this name. On a timeout the list
        // returned matches no expectation, and the comparison shows why.
        if (!QTest::qWaitFor([&] { return QFile::exists(record()); }, 10000))
            return {QStringLiteral("(nothing recorded)")};
        QFile f(record());
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        // Without the removal the next call would find this recording at once and return it for a
        // later start.
        f.remove();
        QStringList out;
        for (const QByteArray& a : bytes.split('\0'))
            out << QString::fromUtf8(a);
        // Two arguments are written with two NULs and so split into three pieces, the last one
        // empty. That piece goes; an empty argument in the middle is kept.
        out.removeLast(); // after the last NUL
        return out;
    }

private:
    TTempFolder m_folder;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
};

} // namespace

class TestEditor : public QObject {
    Q_OBJECT
private slots:
    void presetsStartWithTheirArguments();
    void fileNamesStayOneArgument();
    void substitution_data();
    void substitution();
    void fallsBackToTheEnvironment();
    void refusesWhatIsNoFileAndTellsWhyItCannotStart();
    void vimOpensAtTheLine();
};

void TestEditor::presetsStartWithTheirArguments() {
    // x-terminal-emulator is no preset itself: the vim, nvim and nano presets run inside it, which
    // is why eleven scripts serve ten expected commands.
    TRecorders r({"code", "kate", "gedit", "gnome-text-editor", "emacsclient", "vim", "nvim", "nano", "subl",
                  "phpstorm", "x-terminal-emulator"});
    const QString file = r.file("cart.php3");
    const std::vector<TEditorPreset> found = presetsOnPath(r.bin());
    QCOMPARE(found.size(), editorPresets().size());
    // The rows are matched to the presets by position, so they stand in the order in which
    // presetsOnPath() returns them, and a new preset needs a script above and a row here.
    const QStringList expected[] = {
        {"code", "--goto", file + ":42"},
        {"kate", "--line", "42", file},
        {"gedit", "+42", file},
        {"gnome-text-editor", "+42", file},
        {"emacsclient", "-n", "+42", file},
        {"x-terminal-emulator", "-e", "vim", "+42", file},
        {"x-terminal-emulator", "-e", "nvim", "+42", file},
        {"x-terminal-emulator", "-e", "nano", "+42", file},
        {"subl", file + ":42"},
        {"phpstorm", "--line", "42", file},
    };
    for (std::size_t i = 0; i < found.size(); ++i) {
        const TEditorStart start = openInEditor(found[i].commandLine, shown(file, 42), r.environment());
        QCOMPARE(start.outcome, O::Started);
        QCOMPARE(r.takeRecord(), expected[i]);
    }
    // Only what the path holds is offered; a terminal editor needs the terminal too.
    TRecorders few({"kate", "vim"});
    const std::vector<TEditorPreset> some = presetsOnPath(few.bin());
    QCOMPARE(some.size(), 1u);
    QCOMPARE(some[0].name, QStringLiteral("Kate"));
}

void TestEditor::fileNamesStayOneArgument() {
    TRecorders r({"edit"});
    const QString cwd = QDir::currentPath();
    // The current folder becomes the one checked for pwned at the end: if a shell ran the touch in
    // one of the names, its relative path would put the file there.
    QVERIFY(QDir::setCurrent(r.bin()));
    // Blanks, quotes and shell characters must not split or run anything, and the name with %l and
    // %f in it shows that text put in for a placeholder is not searched for placeholders again.
    const std::string names[] = {
        "with blank.php3",    "quote\"d'.php3", "a;touch pwned;.php3", "$(touch pwned).php3",
        "`touch pwned`.php3", "-rf.php3",       "%l%f.php3",           "*.php3"};
    for (const std::string& name : names) {
        const QString file = r.file(name);
        QCOMPARE(openInEditor(QStringLiteral("edit %f"), shown(file, 3), r.environment()).outcome,
                 O::Started);
        QCOMPARE(r.takeRecord(), (QStringList{"edit", file}));
        QCOMPARE(
            openInEditor(QStringLiteral("edit \"--file=%f\" +%l"), shown(file, 3), r.environment()).outcome,
            O::Started);
        QCOMPARE(r.takeRecord(), (QStringList{"edit", "--file=" + file, "+3"}));
    }
    QVERIFY(!QFile::exists(r.bin() + QStringLiteral("/pwned")));
    QVERIFY(QDir::setCurrent(cwd));
}

void TestEditor::substitution_data() {
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("plain") << "e %f %l" << QStringList{"e", "/f.php3", "12"};
    QTest::newRow("inside words") << "e --goto=%f:%l" << QStringList{"e", "--goto=/f.php3:12"};
    // A doubled percent sign gives one, while %x, which is no placeholder, and a lone percent sign
    // pass through unchanged.
    QTest::newRow("percent") << "e 100%% %x %" << QStringList{"e", "100%", "%x", "%"};
    QTest::newRow("double quotes group")
        << "\"/opt/My Editor/e\" \"+%l\" %f" << QStringList{"/opt/My Editor/e", "+12", "/f.php3"};
    QTest::newRow("no single quotes") << "e 'a b'" << QStringList{"e", "'a", "b'"};
    QTest::newRow("no backslash quoting") << "e a\\ b" << QStringList{"e", "a\\", "b"};
    QTest::newRow("empty") << "  " << QStringList{};
}

void TestEditor::substitution() {
    QFETCH(QString, commandLine);
    QFETCH(QStringList, words);
    QCOMPARE(editorWords(commandLine, QStringLiteral("/f.php3"), 12), words);
}

void TestEditor::fallsBackToTheEnvironment() {
    TRecorders r({"x-terminal-emulator"});
    const QString file = r.file("a.php3");
    // Both variables are set, and VISUAL wins. Its value is split into words like a command line,
    // the terminal goes in front, and the line and the file, for which it has no placeholders, are
    // added at the end.
    r.environment().insert(QStringLiteral("VISUAL"), QStringLiteral("vis -x"));
    r.environment().insert(QStringLiteral("EDITOR"), QStringLiteral("ed"));
    QCOMPARE(openInEditor(QString(), shown(file, 9), r.environment()).outcome, O::Started);
    QCOMPARE(r.takeRecord(), (QStringList{"x-terminal-emulator", "-e", "vis", "-x", "+9", file}));
    r.environment().remove(QStringLiteral("VISUAL"));
    QCOMPARE(openInEditor(QString(), shown(file, 9), r.environment()).outcome, O::Started);
    QCOMPARE(r.takeRecord(), (QStringList{"x-terminal-emulator", "-e", "ed", "+9", file}));
    r.environment().remove(QStringLiteral("EDITOR"));
    const TEditorStart none = openInEditor(QString(), shown(file, 9), r.environment());
    QCOMPARE(none.outcome, O::NoEditor);
    QVERIFY(none.message.contains(QStringLiteral("Options > Source")));
}

void TestEditor::refusesWhatIsNoFileAndTellsWhyItCannotStart() {
    TRecorders r({"edit"});
    const QString file = r.file("a.php3");
    // A relative path, and a file whose reader did not find a regular file (a folder, a device,
    // nothing), are never passed.
    for (const TEditorTarget& notAFile :
         {TEditorTarget{QStringLiteral("a.php3"), 1, true},
          TEditorTarget{QStringLiteral("/dev/zero"), 1, false}, TEditorTarget{file, 1, false}}) {
        // The third target names a file that does exist, so its false flag alone has to bring the
        // refusal.
        const TEditorStart start = openInEditor(QStringLiteral("edit %f"), notAFile, r.environment());
        QCOMPARE(start.outcome, O::NoFile);
    }
    QTest::qWait(100);
    QVERIFY(!QFile::exists(r.record()));

    const TEditorStart missing =
        openInEditor(QStringLiteral("/no/such/editor %f"), shown(file, 1), r.environment());
    QCOMPARE(missing.outcome, O::Failed);
    QVERIFY2(missing.message.startsWith(QStringLiteral("Cannot start the editor: /no/such/editor: ")),
             qPrintable(missing.message));
    QVERIFY2(missing.message.contains(QStringLiteral("No such file or directory")),
             qPrintable(missing.message));
    const TEditorStart unnamed =
        openInEditor(QStringLiteral("no-such-editor-here %f"), shown(file, 1), r.environment());
    QCOMPARE(unnamed.outcome, O::Failed);
    QVERIFY2(unnamed.message.startsWith(QStringLiteral("Cannot start the editor: no-such-editor-here: ")),
             qPrintable(unnamed.message));
}

void TestEditor::vimOpensAtTheLine() {
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    const QString vim = QStandardPaths::findExecutable(QStringLiteral("vim"));
    if (tmux.isEmpty() || vim.isEmpty())
        QSKIP("needs tmux and vim (scripts/install-deps)");
    const TTempFolder folder;
    const QString socket = qs(folder.file("tmux.socket"));
    const QString file = qs(folder.file("cart.php3"));
    {
        std::ofstream out(folder.file("cart.php3"));
        for (int i = 1; i <= 300; ++i)
            out << "line " << i << " of the cart\n";
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), qs(folder.path()));
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    auto run = [&](const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(environment);
        p.start(tmux, QStringList{QStringLiteral("-S"), socket} + arguments);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    run({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "sleep", "600"});
    // Declared after the folder, so the server is stopped before the folder with its socket goes,
    // and also when a check below returns early.
    const auto stopServer = qScopeGuard([&] { run({"kill-server"}); });

    // arg() fills %1 with the socket path and leaves %l and %f for openInEditor, since QString
    // markers are digits. The new window becomes the current one, so the commands below that name
    // no window reach vim.
    const TEditorStart start = openInEditor(
        QStringLiteral("tmux -S \"%1\" new-window vim +%l %f").arg(socket), shown(file, 137), environment);
    QCOMPARE(start.outcome, O::Started);
    QString screen;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     screen = run({"capture-pane", "-p"});
                     return screen.contains(QStringLiteral("line 137 of the cart"));
                 },
                 10000),
             qPrintable(screen));
    run({"send-keys", ":echo line('.')", "Enter"});
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     screen = run({"capture-pane", "-p"});
                     const QStringList lines = screen.trimmed().split(QLatin1Char('\n'));
                     // The echo at the start of the command line; vim's ruler stands at its right.
                     static const QRegularExpression echoed(QStringLiteral("^137(\\s|$)"));
                     return echoed.match(lines.last()).hasMatch();
                 },
                 10000),
             qPrintable(screen));
    run({"send-keys", ":qa!", "Enter"});
}

QTEST_MAIN(TestEditor)
#include "tst_editor.moc"
