/*
 * Drives the options dialog through its real controls and checks what it shows, what it writes to
 * the settings file and when Apply is enabled. init() gives each test, and each row of a
 * data-driven one, an empty configuration folder, an empty interpreter folder, default Settings
 * and a new parent widget. A test then prepares php3.ini, the settings file or Settings before it
 * creates the dialog, because the constructor already reads them and may store. Error boxes are
 * recorded in m_errors, and cleanup() fails a test that leaves one there, so a test that expects
 * an error must compare the list and clear it.
 */
#include "support/WindowTests.h"

#include "app/ErrorBox.h"
#include "app/Main.h"
#include "app/Options.h"
#include "common/TracePort.h"
#include "settings/Settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// What a test puts at the path of php3.ini. The data tables carry it as an int.
enum TIniKind { NoIni, IniFile, IniFolder, IniFifo };

// What settingsBytes() gives while there is no settings file.
const QByteArray kNoFile(kUnreadable);

// The four choices of the dialog, as it shows them or a settings file holds them.
struct TChoices {
    // -1 stands for no item selected, which the dialog can show and store as well.
    int style = -1;
    bool errorsRed = false;
    bool listenOnStart = false;
    bool stayOnTop = false;
    // QCOMPARE needs this, also to compare an optional with a plain value; an empty optional
    // equals no TChoices.
    bool operator==(const TChoices&) const = default;
};

// QCOMPARE calls this for its failure message and frees the result with delete[], so the text must
// come from qstrdup. The copy also has to be made within this statement, since the temporary byte
// array is gone after it.
char* toString(const TChoices& c) {
    return qstrdup(QStringLiteral("Style=%1 ErrorsRed=%2 ListenOnStart=%3 StayOnTop=%4")
                       .arg(c.style)
                       .arg(int(c.errorsRed))
                       .arg(int(c.listenOnStart))
                       .arg(int(c.stayOnTop))
                       .toLatin1()
                       .constData());
}

// Keeps "nothing was stored" apart from "wrong values were stored" in a failure message.
char* toString(const std::optional<TChoices>& c) {
    return c ? toString(*c) : qstrdup("no settings file");
}

// The values are matched to the fields of TChoices by position. Three of them are bools, so a
// swapped pair would still compile.
TChoices choicesOf(const TSettings& s) {
    return {s.PositionStyle, s.ErrorsRed, s.ListenOnStart, s.StayOnTop};
}

// Finds a child by object name and also by class: a control with the right name but another type
// counts as missing. It ends the whole run instead of failing one test, because it is used inside
// expressions, where QVERIFY could not leave the calling test and a null pointer would be
// dereferenced next.
template <class T> T* control(const QWidget& dialog, const char* name) {
    T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

// The four choices as the dialog's controls show them.
TChoices shown(const TfrmOptions& dialog) {
    return {dialog.itemIndex(), control<QCheckBox>(dialog, "CheckBox2")->isChecked(),
            control<QCheckBox>(dialog, "CheckBox3")->isChecked(),
            control<QCheckBox>(dialog, "CheckBox4")->isChecked()};
}

// Apply tells whether the dialog has something to store. It starts disabled when php3.ini was read
// and enabled when it was not, so the tests choose the starting state by writing that file or
// leaving it out.
bool applyEnabled(const TfrmOptions& dialog) {
    return control<QPushButton>(dialog, "btnApply")->isEnabled();
}

} // namespace

// Lets TChoices be a column type for addColumn and QFETCH. The macro specialises a Qt template, so
// it has to stay outside the unnamed namespace.
Q_DECLARE_METATYPE(TChoices)

class TestOptions : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the tests, and init() and cleanup() around each test function
    // or data row. A slot ending in _data supplies the rows for the slot of the same name without
    // that ending, so the two must be renamed together.
    void initTestCase();
    void init();
    void cleanup();

    void controlsAndCaptions_data();
    void controlsAndCaptions();
    void dialogFrame();

    void interpreterSettings_data();
    void interpreterSettings();
    void storedChoices_data();
    void storedChoices();
    void defaultsStoredAtStartup_data();
    void defaultsStoredAtStartup();
    void startupThatListensStillRewrites();
    void refusedStoreAtCreation();

    void applyThenCancelKeepsWhatApplyStored();
    void dismissing_data();
    void dismissing();
    void cancelledChangeIsShownAgainAndStoredLater();
    void refusedStoreKeepsDialogOpen_data();
    void refusedStoreKeepsDialogOpen();

    void portBox_data();
    void portBox();

    void placement();
    void tabOrder();

private:
    std::string interpreterFolder() const { return m_interpreterDir.toStdString(); }
    QString iniPath() const { return m_interpreterDir + QStringLiteral("/php3.ini"); }
    // Read from disk at each call, with the path worked out anew, so it follows a change made by
    // refuseStores() or allowStores().
    QByteArray settingsBytes() const { return readFile(settingsPath()); }
    // The choices in the settings file; none while there is no file.
    std::optional<TChoices> storedFile() const;
    // QVERIFY2 returns from this helper only. A failure is recorded, but the calling test runs on;
    // the same holds for the other helpers that verify something.
    void writeInterpreterIni(const QByteArray& text) const {
        QVERIFY2(writeFile(iniPath(), text), qPrintable(iniPath()));
    }
    // Points the settings file below a regular file, so that every store is refused.
    void refuseStores() const;
    // The variable belongs to the process and outlives a test, so init() calls this to undo an
    // earlier refuseStores().
    void allowStores() const { qputenv("XDG_CONFIG_HOME", m_configHome.toLocal8Bit()); }
    void showDialog(TfrmOptions& dialog) const;

    // Replacing the object in init() removes the previous test's folder with everything in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_configHome;
    QString m_interpreterDir;
    // Parent of most dialogs. These live on the stack of the test function, so they are destroyed,
    // and leave the parent's list of children, before cleanup() deletes the parent.
    std::unique_ptr<QWidget> m_parent;
    // Handed over once in initTestCase() and filled from then on, so it is cleared between tests,
    // never replaced.
    QStringList m_errors;
};

void TestOptions::initTestCase() {
    recordErrorBoxes(m_errors);
}

void TestOptions::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_configHome = m_dir->filePath(QStringLiteral("config"));
    m_interpreterDir = m_dir->filePath(QStringLiteral("interpreter"));
    QVERIFY(QDir().mkpath(m_configHome));
    QVERIFY(QDir().mkpath(m_interpreterDir));
    allowStores();
    // Settings is global and several tests change it, so without this reset the result of a test
    // would depend on the ones before it.
    Settings = defaultSettings(); // as loaded from a missing file
    m_parent = std::make_unique<QWidget>();
    m_errors.clear();
}

// An error box that the test did not expect and clear makes it fail here, even if all its own
// checks passed.
void TestOptions::cleanup() {
    m_parent.reset();
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QStringLiteral(" | "))));
}

// Asks for the file first, so that a missing file is not mistaken for one that holds the default
// choices.
std::optional<TChoices> TestOptions::storedFile() const {
    if (settingsBytes() == kNoFile)
        return std::nullopt;
    return choicesOf(storedSettings());
}

// No folder can be created below a regular file, so the store fails whatever rights the user has.
// Taking away write permission would not stop a test run as root.
void TestOptions::refuseStores() const {
    const QString plain = m_dir->filePath(QStringLiteral("plain"));
    QVERIFY2(writeFile(plain, "a regular file"), qPrintable(plain));
    qputenv("XDG_CONFIG_HOME", (plain + QStringLiteral("/config")).toLocal8Bit());
}

// Waits until the window is really on screen, as the size, position and visibility checks that
// follow depend on it.
void TestOptions::showDialog(TfrmOptions& dialog) const {
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
}

// Each row pairs an object name with its caption. The ampersands belong to the text property,
// where they mark the shortcut letter.
void TestOptions::controlsAndCaptions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");

    QTest::newRow("RadioGroup1") << "RadioGroup1"
                                 << "Position";
    QTest::newRow("item 0") << "rbScreenCentre"
                            << "Screen centre";
    QTest::newRow("item 1") << "rbLastPosition"
                            << "Last position used";
    QTest::newRow("item 2") << "rbBottomOfScreen"
                            << "Bottom of screen";
    QTest::newRow("GroupBox1") << "GroupBox1"
                               << "PHP3 Settings";
    QTest::newRow("Label1") << "Label1"
                            << "INI file location :";
    QTest::newRow("Label2") << "Label2"
                            << "Debug port :";
    QTest::newRow("CheckBox1") << "CheckBox1"
                               << "Debugging enabled";
    QTest::newRow("GroupBox2") << "GroupBox2"
                               << "Trace Settings";
    QTest::newRow("CheckBox2") << "CheckBox2"
                               << "Color errors red";
    QTest::newRow("CheckBox3") << "CheckBox3"
                               << "Start listending on start-up";
    QTest::newRow("CheckBox4") << "CheckBox4"
                               << "Stay On Top";
    QTest::newRow("btnOK") << "btnOK"
                           << "&OK";
    QTest::newRow("btnCancel") << "btnCancel"
                               << "&Cancel";
    QTest::newRow("btnApply") << "btnApply"
                              << "&Apply";
}

void TestOptions::controlsAndCaptions() {
    QFETCH(QString, name);
    QFETCH(QString, caption);

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    QWidget* widget = dialog.findChild<QWidget*>(name);
    QVERIFY2(widget, qPrintable(name));
    // A group box keeps its caption in "title", the labels and buttons in "text". Reading the
    // property by name lets one test serve all these classes.
    const char* property = qobject_cast<QGroupBox*>(widget) ? "title" : "text";
    QCOMPARE(widget->property(property).toString(), caption);
}

void TestOptions::dialogFrame() {
    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vellumark Options"));

    const auto* pages = control<QTabWidget>(dialog, "PageControl1");
    QCOMPARE(pages->count(), 3);
    QCOMPARE(pages->widget(0)->objectName(), QStringLiteral("tsGeneral"));
    QCOMPARE(pages->tabText(0), QStringLiteral("General"));
    QCOMPARE(pages->widget(1)->objectName(), QStringLiteral("tsNetwork"));
    QCOMPARE(pages->tabText(1), QStringLiteral("Network"));
    QCOMPARE(pages->widget(2)->objectName(), QStringLiteral("tsSource"));
    QCOMPARE(pages->tabText(2), QStringLiteral("Source"));
    dialog.selectPage(QStringLiteral("Source"));
    QCOMPARE(pages->currentIndex(), 2);
    dialog.selectPage(QStringLiteral("Network"));
    QCOMPARE(pages->currentIndex(), 1);
    // An unknown name must leave the current page alone. The page is 1 at this point, so a fall
    // back to the first page would be noticed.
    dialog.selectPage(QStringLiteral("No such page"));
    QCOMPARE(pages->currentIndex(), 1);
    dialog.selectPage(QStringLiteral("General"));
    QCOMPARE(pages->currentIndex(), 0);

    const Qt::WindowFlags flags = dialog.windowFlags();
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                       Qt::WindowContextHelpButtonHint)));

    QVERIFY(control<QPushButton>(dialog, "btnOK")->isDefault());
    const auto* port = control<QSpinBox>(dialog, "SpinEdit1");
    // These limits are what the out-of-range rows of interpreterSettings and portBox are clamped
    // to.
    QCOMPARE(port->minimum(), 1);
    QCOMPARE(port->maximum(), 16384);

    // A fixed size, no smaller than the designed one.
    showDialog(dialog);
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(dialog.width() >= 367 && dialog.height() >= 392);
    QVERIFY(pages->width() >= 357 && pages->height() >= 349);
}

// Each row gives the kind and content of php3.ini, then the port, the debugging box and the Apply
// state expected from it. Apply is expected to be enabled just where no regular file could be
// read.
void TestOptions::interpreterSettings_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("debugging");
    QTest::addColumn<bool>("apply");

    const QByteArray enabled = "[Debugger]\ndebugger.port=80\ndebugger.enabled=true\n";
    QTest::newRow("port 80, enabled true") << int(IniFile) << enabled << 80 << true << false;
    // Only the word "true" switches debugging on, in any mix of case; "On" leaves the box
    // unchecked.
    QTest::newRow("enabled On") << int(IniFile)
                                << QByteArray("[Debugger]\ndebugger.port=80\ndebugger.enabled=On\n") << 80
                                << false << false;
    // The section name is matched without regard to case too, and a missing port key gives the
    // program's own port.
    QTest::newRow("enabled in mixed case")
        << int(IniFile) << QByteArray("[debugger]\ndebugger.enabled=tRuE\n") << int(kTracePort) << true
        << false;
    // A number outside 1 to 16384 is moved to the nearer limit: 99999 becomes 16384 and, in the
    // next row, 0 becomes 1.
    QTest::newRow("port above the range")
        << int(IniFile) << QByteArray("[Debugger]\ndebugger.port=99999\n") << 16384 << false << false;
    QTest::newRow("port 0") << int(IniFile) << QByteArray("[Debugger]\ndebugger.port=0\n") << 1 << false
                            << false;
    // The blank after the equals sign is skipped and 0x50 is read as 5 * 16 + 0 = 80.
    QTest::newRow("port in hexadecimal")
        << int(IniFile) << QByteArray("[Debugger]\ndebugger.port= 0x50\n") << 80 << false << false;
    // Text that is no number gives the program's own port, not a limit of the range.
    QTest::newRow("port abc") << int(IniFile) << QByteArray("[Debugger]\ndebugger.port=abc\n")
                              << int(kTracePort) << false << false;
    // An empty file still counts as read: the values are the same as without a file, but Apply
    // starts disabled.
    QTest::newRow("empty file") << int(IniFile) << QByteArray() << int(kTracePort) << false << false;
    QTest::newRow("keys in another section")
        << int(IniFile) << QByteArray("[PHP]\ndebugger.port=80\ndebugger.enabled=true\n") << int(kTracePort)
        << false << false;
    // The spin edit starts at the port in Options.ui, which must be the program's own.
    QTest::newRow("no file") << int(NoIni) << QByteArray() << int(kTracePort) << false << true;
    QTest::newRow("a folder named php3.ini")
        << int(IniFolder) << QByteArray() << int(kTracePort) << false << true;
    QTest::newRow("a FIFO named php3.ini")
        << int(IniFifo) << QByteArray() << int(kTracePort) << false << true;
}

void TestOptions::interpreterSettings() {
    QFETCH(int, kind);
    QFETCH(QByteArray, ini);
    QFETCH(int, port);
    QFETCH(bool, debugging);
    QFETCH(bool, apply);

    // The file has to be in place before the dialog is created, as the constructor reads it.
    switch (kind) {
    case IniFile:
        writeInterpreterIni(ini);
        break;
    case IniFolder:
        QVERIFY(QDir().mkpath(iniPath()));
        break;
    case IniFifo: // opening it would block: it must be taken for no file
        QCOMPARE(::mkfifo(QFile::encodeName(iniPath()).constData(), 0600), 0);
        break;
    default:
        break;
    }

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    QCOMPARE(control<QLineEdit>(dialog, "Edit1")->text(), m_interpreterDir);
    QCOMPARE(control<QSpinBox>(dialog, "SpinEdit1")->value(), port);
    QCOMPARE(control<QCheckBox>(dialog, "CheckBox1")->isChecked(), debugging);
    QCOMPARE(applyEnabled(dialog), apply);
    // Loaded settings (Style 0) are never stored at creation, and php3.ini is only read.
    QCOMPARE(settingsBytes(), kNoFile);
    if (kind == IniFile)
        QCOMPARE(QFile(iniPath()).size(), qint64(ini.size()));
}

// The first four columns go into Settings; the last is what the dialog must make of them.
void TestOptions::storedChoices_data() {
    QTest::addColumn<int>("style");
    QTest::addColumn<bool>("errorsRed");
    QTest::addColumn<bool>("listenOnStart");
    QTest::addColumn<bool>("stayOnTop");
    QTest::addColumn<TChoices>("expected"); // shown, and stored again by Apply

    QTest::newRow("0") << 0 << true << false << true << TChoices{0, true, false, true};
    QTest::newRow("1") << 1 << false << true << false << TChoices{1, false, true, false};
    QTest::newRow("2") << 2 << false << false << true << TChoices{2, false, false, true};
    // The items are numbered 0 to 2, so 5 selects the last one. The other three choices are taken
    // over unchanged.
    QTest::newRow("5 is clamped") << 5 << true << true << true << TChoices{2, true, true, true};
    // A style below -1 is shown and stored as -1, with no item checked, and the other choices are
    // kept.
    QTest::newRow("-2 selects no item") << -2 << false << true << false << TChoices{-1, false, true, false};
    // A style of exactly -1 means that no choices were made yet, so all four are replaced:
    // listening and staying on top are loaded as true here but shown as false.
    QTest::newRow("-1 takes the defaults") << -1 << false << true << true << TChoices{0, true, false, false};
}

void TestOptions::storedChoices() {
    QFETCH(int, style);
    QFETCH(bool, errorsRed);
    QFETCH(bool, listenOnStart);
    QFETCH(bool, stayOnTop);
    QFETCH(TChoices, expected);

    Settings.PositionStyle = style;
    Settings.ErrorsRed = errorsRed;
    Settings.ListenOnStart = listenOnStart;
    Settings.StayOnTop = stayOnTop;

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    QCOMPARE(shown(dialog), expected);
    // itemIndex() reports -1 for the "-2" row; the buttons themselves must agree with it.
    if (dialog.itemIndex() == -1) {
        for (QRadioButton* item : control<QGroupBox>(dialog, "RadioGroup1")->findChildren<QRadioButton*>())
            QVERIFY2(!item->isChecked(), qPrintable(item->objectName()));
    }

    // Without php3.ini Apply is enabled from the start and stores what is shown.
    showDialog(dialog);
    QVERIFY(applyEnabled(dialog));
    control<QPushButton>(dialog, "btnApply")->click();
    // The clamped or defaulted values are written, not the loaded ones: a loaded style of 5 ends
    // up in the file as 2.
    QCOMPARE(storedFile(), expected);
    QVERIFY(!applyEnabled(dialog));
    QVERIFY(dialog.isVisible());
    // Storing changes the file only: the running program keeps what it loaded.
    QCOMPARE(Settings.PositionStyle, style);
}

void TestOptions::defaultsStoredAtStartup_data() {
    QTest::addColumn<bool>("withIni");
    QTest::addColumn<bool>("apply");
    QTest::newRow("php3.ini present: stored at once") << true << false;
    QTest::newRow("no php3.ini: nothing stored") << false << true;
}

// With a style of -1 the dialog takes the defaults, but it stores them during creation only if
// php3.ini was read. Without php3.ini the settings file must stay the same byte for byte, and
// Apply is enabled so that the user can store them.
void TestOptions::defaultsStoredAtStartup() {
    QFETCH(bool, withIni);
    QFETCH(bool, apply);

    const QByteArray before = "[Position]\nStyle=-1\n[General]\nErrorsRed=0\nListenOnStart=1\nStayOnTop=1\n";
    writeSettings(before);
    if (withIni)
        writeInterpreterIni("[Debugger]\ndebugger.port=7870\n");
    LoadSettings();

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(shown(dialog), (TChoices{0, true, false, false}));
    QCOMPARE(applyEnabled(dialog), apply);
    if (withIni)
        QCOMPARE(storedFile(), (TChoices{0, true, false, false}));
    else
        QCOMPARE(settingsBytes(), before);
    // Even where the file was rewritten, the global Settings keep the values LoadSettings() put
    // there.
    QCOMPARE(choicesOf(Settings), (TChoices{-1, false, true, true}));
}

// The window acts on the loaded choices, while the dialog created after it replaces them in the
// file. Listening and staying on top are therefore in force for this run although the file already
// says 0 for both.
void TestOptions::startupThatListensStillRewrites() {
    writeSettings("[Position]\nStyle=-1\n[General]\nListenOnStart=1\nStayOnTop=1\n");
    writeInterpreterIni("[Debugger]\ndebugger.port=7869\ndebugger.enabled=true\n");

    // The start-up order: the window loads the settings and listens, then the dialog is created.
    TVellumarkForm form("127.0.0.1", 0);
    TfrmOptions dialog(&form, interpreterFolder());

    QVERIFY(form.listener().isActive());
    QVERIFY(form.listener().localPort() != 0);
    QVERIFY(form.windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(storedFile(), (TChoices{0, true, false, false}));
    QCOMPARE(shown(dialog), (TChoices{0, true, false, false}));
    QVERIFY(control<QCheckBox>(dialog, "CheckBox1")->isChecked());
    QVERIFY(!applyEnabled(dialog));
    form.listener().setListening(false);
}

// A style of -1 together with a readable php3.ini makes the constructor store the defaults, which
// fails here. The dialog must still be complete and usable afterwards.
void TestOptions::refusedStoreAtCreation() {
    Settings.PositionStyle = -1;
    writeInterpreterIni("[Debugger]\ndebugger.port=80\n");
    refuseStores();

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    QCOMPARE(m_errors, QStringList{QStringLiteral("Unable to write to %1.").arg(settingsPath())});
    // The expected message has to go, or cleanup() would fail the test.
    m_errors.clear();
    // Everything before the store was done; Apply was disabled before it.
    QCOMPARE(control<QSpinBox>(dialog, "SpinEdit1")->value(), 80);
    QCOMPARE(shown(dialog), (TChoices{0, true, false, false}));
    QVERIFY(!applyEnabled(dialog));
    QVERIFY(!QFileInfo::exists(settingsPath()));
}

void TestOptions::applyThenCancelKeepsWhatApplyStored() {
    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    showDialog(dialog);

    control<QRadioButton>(dialog, "rbBottomOfScreen")->click();
    control<QCheckBox>(dialog, "CheckBox4")->click();
    control<QPushButton>(dialog, "btnApply")->click();
    // The dialog starts from the defaults {0, true, false, false}. The third radio button makes
    // the style 2 and the click on CheckBox4 turns the last value to true.
    const TChoices applied{2, true, false, true};
    QCOMPARE(storedFile(), applied);
    QVERIFY(!applyEnabled(dialog));

    // Turns the red errors off after Apply. Cancel must drop this change without taking back what
    // Apply wrote.
    control<QCheckBox>(dialog, "CheckBox2")->click();
    QVERIFY(applyEnabled(dialog));
    control<QPushButton>(dialog, "btnCancel")->click();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(storedFile(), applied);
}

// "how" is the name of the control that gets the click or the Esc key, or "close" for closing the
// window. Cancel and Esc leave Apply disabled, while the close box leaves it as it was.
void TestOptions::dismissing_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("applyAfter");
    QTest::newRow("Cancel button") << "btnCancel" << false;
    QTest::newRow("Esc in the edit") << "Edit1" << false;
    QTest::newRow("Esc in the spin edit") << "SpinEdit1" << false;
    QTest::newRow("Esc on a check box") << "CheckBox3" << false;
    QTest::newRow("close box") << "close" << true;
}

void TestOptions::dismissing() {
    QFETCH(QString, how);
    QFETCH(bool, applyAfter);

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    showDialog(dialog);
    control<QCheckBox>(dialog, "CheckBox3")->click();
    QVERIFY(applyEnabled(dialog));

    // Esc is sent to the child control, not to the dialog, so the line edit, spin box and check
    // box must each let the key through to the dialog.
    if (how == QLatin1String("close"))
        QVERIFY(dialog.close());
    else if (how == QLatin1String("btnCancel"))
        control<QPushButton>(dialog, "btnCancel")->click();
    else
        QTest::keyClick(control<QWidget>(dialog, how.toLatin1().constData()), Qt::Key_Escape);

    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(applyEnabled(dialog), applyAfter);
    QCOMPARE(settingsBytes(), kNoFile);
}

// Cancelling hides the dialog but does not reset its controls, so the same object shows the
// abandoned values the next time. The style is 1 and not -1, so creation stores nothing and the
// file stays missing until OK is pressed.
void TestOptions::cancelledChangeIsShownAgainAndStoredLater() {
    Settings.PositionStyle = 1;
    writeInterpreterIni("[Debugger]\ndebugger.port=80\n");
    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    QVERIFY(!applyEnabled(dialog));

    showDialog(dialog);
    control<QRadioButton>(dialog, "rbBottomOfScreen")->click();
    control<QSpinBox>(dialog, "SpinEdit1")->setValue(81);
    QTest::keyClick(control<QWidget>(dialog, "CheckBox2"), Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(settingsBytes(), kNoFile);

    showDialog(dialog);
    QCOMPARE(shown(dialog), (TChoices{2, true, false, false}));
    QCOMPARE(control<QSpinBox>(dialog, "SpinEdit1")->value(), 81);
    // Apply stays disabled although the style shown is 2 and was never stored: it follows edits
    // made since the last dismissal, not the content of the file.
    QVERIFY(!applyEnabled(dialog));

    // OK stores even while Apply is disabled, so the cancelled style 2 reaches the file now.
    control<QPushButton>(dialog, "btnOK")->click();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(storedFile(), (TChoices{2, true, false, false}));
}

void TestOptions::refusedStoreKeepsDialogOpen_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("Apply") << "btnApply";
    QTest::newRow("OK") << "btnOK";
}

// A store that fails must neither close the dialog nor disable Apply, or the user could not try
// again. Stores are refused only after the dialog is open, so the failure comes from the button
// and not from creation.
void TestOptions::refusedStoreKeepsDialogOpen() {
    QFETCH(QString, button);

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    showDialog(dialog);
    control<QCheckBox>(dialog, "CheckBox4")->click();
    auto* pressed = control<QPushButton>(dialog, button.toLatin1().constData());

    refuseStores();
    // settingsPath() follows the environment, so the path in the message is the one below the
    // regular file.
    const QString refusedPath = settingsPath();
    pressed->click();
    QCOMPARE(m_errors, QStringList{QStringLiteral("Unable to write to %1.").arg(refusedPath)});
    m_errors.clear();
    QVERIFY(dialog.isVisible());
    QVERIFY(applyEnabled(dialog));

    // Once the file can be written the same press stores.
    allowStores();
    pressed->click();
    QCOMPARE(storedFile(), (TChoices{0, true, false, true}));
    QVERIFY(!applyEnabled(dialog));
    // After a successful store OK closes the dialog and Apply leaves it open.
    QCOMPARE(dialog.isVisible(), button == QLatin1String("btnApply"));
}

// Typing is checked at two points: which keys the box accepts, and what it makes of the text once
// the focus leaves. Only a number out of range is rewritten; other accepted text stays as typed,
// even if the value behind it differs.
void TestOptions::portBox_data() {
    QTest::addColumn<QString>("typed");   // after Ctrl+A, key by key
    QTest::addColumn<QString>("inBox");   // before the focus leaves: refused keys are not in it
    QTest::addColumn<bool>("enter");      // Enter (OK) instead of Tab
    QTest::addColumn<QString>("leaving"); // once the focus has left, and when the dialog shows again
    QTest::addColumn<int>("value");

    QTest::newRow("0 is clamped on leaving") << "0"
                                             << "0" << false << "1" << 1;
    QTest::newRow("99999 is typed whole, then clamped") << "99999"
                                                        << "99999" << false << "16384" << 16384;
    QTest::newRow("a number in range stays as typed") << "+080"
                                                      << "+080" << false << "+080" << 80;
    // A lone sign holds no number, so the value stays at the port loaded before, while the box
    // goes on showing the sign.
    QTest::newRow("a sign alone stays as typed") << "-"
                                                 << "-" << false << "-" << int(kTracePort);
    QTest::newRow("-5 is clamped") << "-5"
                                   << "-5" << false << "1" << 1;
    // The value is read up to the point, giving 1, while the text keeps "1.5".
    QTest::newRow("a decimal number stays as typed") << "1.5"
                                                     << "1.5" << false << "1.5" << 1;
    // The x is dropped on its own and the digits around it stay, so "8x0" becomes "80".
    QTest::newRow("letters are refused") << "8x0"
                                         << "80" << false << "80" << 80;
    // Ctrl+A has selected the old port. A refused key must not delete the selection, so the text
    // does not change and Apply stays disabled.
    QTest::newRow("a refused key keeps the selection") << "a"
                                                       << "7869" << false << "7869" << int(kTracePort);
    QTest::newRow("Enter closes and keeps the text") << "+080"
                                                     << "+080" << true << "+080" << 80;
    QTest::newRow("Enter, then a number out of range") << "0"
                                                       << "0" << true << "1" << 1;
}

void TestOptions::portBox() {
    QFETCH(QString, typed);
    QFETCH(QString, inBox);
    QFETCH(bool, enter);
    QFETCH(QString, leaving);
    QFETCH(int, value);

    // With php3.ini read, Apply starts disabled: typing in the box enables it.
    writeInterpreterIni("[Debugger]\ndebugger.port=7869\n");
    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    QVERIFY(!applyEnabled(dialog));
    showDialog(dialog);
    // A widget gets the keyboard focus only in an active window, so hasFocus() below would fail
    // without this wait.
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* port = control<QSpinBox>(dialog, "SpinEdit1");
    port->setFocus(Qt::MouseFocusReason);
    QVERIFY(port->hasFocus());

    // Selects the old port, so that the first accepted key replaces it.
    QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(port, typed);
    QCOMPARE(port->text(), inBox);
    // Typing enables Apply at once, before the number is clamped. It stays disabled only where the
    // text is still the loaded port.
    QCOMPARE(applyEnabled(dialog), inBox != QStringLiteral("7869"));
    if (enter) {
        // The default button: the dialog closes with OK.
        QTest::keyClick(port, Qt::Key_Return);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    } else {
        // Leaving the box is what triggers the clamping, so text and value are compared only after
        // Tab. Cancel then closes the dialog without resetting the box.
        QTest::keyClick(port, Qt::Key_Tab);
        QVERIFY(!port->hasFocus());
        QCOMPARE(port->text(), leaving);
        QCOMPARE(port->value(), value);
        control<QPushButton>(dialog, "btnCancel")->click();
    }

    // Shown again, the box shows what the user left in it.
    showDialog(dialog);
    QCOMPARE(port->text(), leaving);
    QCOMPARE(port->value(), value);
    // The arrows step from the value by one.
    port->stepUp();
    // At the upper limit the step has no effect: 16384 stays 16384, while 80 becomes 81.
    QCOMPARE(port->value(), std::min(value + 1, 16384));
}

void TestOptions::placement() {
    // A parent away from the screen's centre, so that centring over it would show.
    m_parent->setGeometry(10, 10, 120, 90);
    m_parent->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_parent.get()));

    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    showDialog(dialog);
    const QRect screen = dialog.screen()->geometry();
    const QPoint offCentre = dialog.frameGeometry().center() - screen.center();
    // Allows one pixel on each axis, since the centre of a rectangle with an even width or height
    // is rounded.
    QVERIFY2(offCentre.manhattanLength() <= 2,
             qPrintable(QStringLiteral("%1,%2").arg(offCentre.x()).arg(offCentre.y())));

    // The user moves it (through the window system, as a drag would) and closes it.
    const QPoint moved(37, 23);
    dialog.windowHandle()->setFramePosition(moved);
    // The window system carries out the move later, so the position is polled instead of read
    // once.
    QTRY_COMPARE(dialog.frameGeometry().topLeft(), moved);
    control<QPushButton>(dialog, "btnCancel")->click();

    // Moving the parent makes sure that a dialog placed relative to it, or centred once more,
    // would not land on the old spot.
    m_parent->move(400, 300);
    showDialog(dialog);
    QCOMPARE(dialog.frameGeometry().topLeft(), moved);
}

void TestOptions::tabOrder() {
    TfrmOptions dialog(m_parent.get(), interpreterFolder());
    // A disabled button is skipped by Tab. This test writes no php3.ini, so that Apply is enabled
    // and takes its place in the order.
    QVERIFY(applyEnabled(dialog));
    showDialog(dialog);
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    control<QTabWidget>(dialog, "PageControl1")->setFocus(Qt::TabFocusReason);

    // The named control that has the focus (a tab bar or a spin box's edit stands for its owner).
    auto focused = [] {
        QWidget* w = QApplication::focusWidget();
        while (w && (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))))
            w = w->parentWidget();
        return w ? w->objectName() : QString();
    };

    // Only the checked radio button of a group is a Tab stop, so the default style 0 brings in
    // rbScreenCentre alone. The list ends where it began, which shows that the order is a closed
    // ring.
    const QStringList expected = {"PageControl1", "rbScreenCentre", "Edit1",     "CheckBox1",
                                  "SpinEdit1",    "CheckBox2",      "CheckBox3", "CheckBox4",
                                  "btnApply",     "btnOK",          "btnCancel", "PageControl1"};
    QStringList visited{focused()};
    // Starts at 1 because the first entry is the control focused before any key: twelve names take
    // eleven presses.
    for (qsizetype i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << focused();
    }
    QCOMPARE(visited, expected);
}

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestOptions)
#include "tst_options.moc"
