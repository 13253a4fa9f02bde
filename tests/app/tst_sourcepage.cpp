// The options dialog's Source page: folder mappings and the editor's command line, shown from the
// settings and stored by Apply and OK as the dialog's other pages are.

#include "support/WindowTests.h"

#include "app/Options.h"
#include "app/SourcePage.h"
#include "settings/Settings.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// Looks through all descendants by object name and type, so a widget of another type under that
// name counts as not found. qFatal ends the whole run in that case, which is why callers use the
// pointer without a check.
template <class T> T* control(const QWidget& parent, const char* name) {
    T* widget = parent.findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

QTableWidget* table(const QWidget& dialog) {
    return control<QTableWidget>(dialog, "tblMappings");
}

// The table's rows as server and local folder each.
QList<QStringList> rowsOf(const QWidget& dialog) {
    QList<QStringList> rows;
    const QTableWidget* t = table(dialog);
    for (int row = 0; row < t->rowCount(); ++row) {
        QStringList cells;
        // QTableWidget::item returns null for a cell that was never filled; such a cell reads as
        // an empty string, so a new row compares equal to {"", ""}.
        for (int column = 0; column < 2; ++column)
            cells << (t->item(row, column) ? t->item(row, column)->text() : QString());
        rows << cells;
    }
    return rows;
}

// Writes through the table's item, without opening a cell editor, so it also works while another
// page is in front. A cell without an item gets one first, and setItem hands its ownership to the
// table.
void setCell(const QWidget& dialog, int row, int column, const QString& text) {
    QTableWidget* t = table(dialog);
    if (!t->item(row, column))
        t->setItem(row, column, new QTableWidgetItem);
    t->item(row, column)->setText(text);
}

// QAbstractButton::click needs neither focus nor a visible page, but does nothing on a disabled
// button. A test that relies on the click having an effect therefore also relies on the button
// being enabled.
void click(const QWidget& dialog, const char* button) {
    control<QPushButton>(dialog, button)->click();
}

// The Source choices alone, as the dialog stores and signals them.
struct TSourceChoices {
    // The two lists run in parallel: servers[i] and locals[i] together are one mapping.
    std::vector<std::string> servers;
    std::vector<std::string> locals;
    std::string editor;
    // Compares the lists element by element, so the order of the mappings counts as well as their
    // text.
    bool operator==(const TSourceChoices&) const = default;
};

// Leaves out the other settings, so a comparison does not depend on their defaults.
TSourceChoices sourceOf(const TSettings& s) {
    return {s.SourceServers, s.SourceLocals, s.Editor};
}

// QCOMPARE finds this overload through the argument's namespace and prints its result when a
// comparison fails. The text has to come from qstrdup because QTest releases it with delete[].
char* toString(const TSourceChoices& c) {
    QString text;
    // Runs to the end of the longer list, so that lists of unequal length show up in the message.
    // One server "/a" with no local folder prints as "[/a -> ?] Editor=".
    for (std::size_t i = 0; i < c.servers.size() || i < c.locals.size(); ++i)
        text += QStringLiteral("[%1 -> %2] ")
                    .arg(i < c.servers.size() ? QString::fromStdString(c.servers[i]) : QStringLiteral("?"),
                         i < c.locals.size() ? QString::fromStdString(c.locals[i]) : QStringLiteral("?"));
    return qstrdup(qPrintable(text + QStringLiteral("Editor=") + QString::fromStdString(c.editor)));
}

} // namespace

// QTest runs init before and cleanup after each test, and for a test with data before and after
// every row, so no dialog or settings are carried from one to the next.
class TestSourcePage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup() { cleanupWindowTest(m_config); }

    void pageAndTabOrder();
    void storedChoicesShownAndStoredWithoutStaleKeys();
    void onlyAChangeIsStoredAndSignalled();
    void cancelledEditIsShownAgainAndStoredLater();
    void rowsThatAreRefusedOrLeftOut_data();
    void rowsThatAreRefusedOrLeftOut();
    void addEditAndDeleteByKeyboard();
    void folderChooserFillsTheLocalCell();
    void presets();

private:
    // A dialog over the settings, with the page's choices in stored.
    std::unique_ptr<TfrmOptions> dialogFor(const TSettings& settings);
    // Tests that look at the focus need the active window: without it QApplication::focusWidget()
    // can be null and hasFocus() false, however correct the dialog is. Being exposed alone does
    // not ensure that.
    void showDialog(TfrmOptions& dialog) {
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
    }

    // The errors the program reported, as text. Most tests check that it is still empty; the
    // refused rows compare it with the one message they expect and then clear it.
    QStringList m_errors;
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<QWidget> m_parent;
};

void TestSourcePage::initTestCase() {
    initWindowTestCase(m_errors);
    // The chooser is Qt's own dialog, driven below as the user would.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
}

void TestSourcePage::init() {
    initWindowTest(m_config, m_errors);
    // A new parent for each test. The dialogs of the test before are held by local pointers and
    // are gone by now, so replacing the parent deletes none of them.
    m_parent = std::make_unique<QWidget>();
}

// The caller's unique_ptr owns the dialog although it has a parent: a QObject that is deleted
// first takes itself off its parent's list, so it is not deleted twice. It must go before m_parent
// is replaced.
std::unique_ptr<TfrmOptions> TestSourcePage::dialogFor(const TSettings& settings) {
    // The interpreter's folder holds no php3.ini: nothing is stored as the dialog is created.
    return std::make_unique<TfrmOptions>(m_parent.get(), m_config->path().toStdString(), settings);
}

void TestSourcePage::pageAndTabOrder() {
    TSettings settings = defaultSettings();
    // The mapping gives the table a row. With an empty table the Remove and Choose buttons are
    // disabled, as addEditAndDeleteByKeyboard checks, and Tab would pass over them.
    settings.SourceServers = {"/var/www"};
    settings.SourceLocals = {"/home/me/www"};
    auto dialog = dialogFor(settings);

    auto* pages = control<QTabWidget>(*dialog, "PageControl1");
    QCOMPARE(table(*dialog)->accessibleName(), QStringLiteral("Folder mappings"));
    QCOMPARE(control<QLineEdit>(*dialog, "edtEditor")->accessibleName(), QStringLiteral("Editor command"));
    QCOMPARE(table(*dialog)->horizontalHeaderItem(0)->text(), QStringLiteral("Server folder"));
    QCOMPARE(table(*dialog)->horizontalHeaderItem(1)->text(), QStringLiteral("Local folder"));
    const QString help = control<QLabel>(*dialog, "lblEditorHelp")->text();
    // Looks for the parts a user depends on, not the whole text, so the help can be reworded as
    // long as the placeholders, the quoting rule and the two environment variables stay in it.
    for (const char* part :
         {"%f", "%l", "Double quotes", "single quotes or backslashes", "$VISUAL", "$EDITOR"})
        QVERIFY2(help.contains(QLatin1String(part)), part);

    showDialog(*dialog);
    dialog->selectPage(QStringLiteral("Source"));
    QCOMPARE(pages->currentWidget(), dialog->sourcePage());
    table(*dialog)->setFocus(Qt::TabFocusReason);
    // Tab leaves the table instead of moving from cell to cell.
    const QStringList expected = {"tblMappings", "btnAddMapping", "btnRemoveMapping", "btnChooseLocal",
                                  "cmbEditor",   "edtEditor",     "btnApply"};
    // The table is entered first, so the loop sends six Tabs for the seven names. Each key goes to
    // the widget that has the focus at that moment, as a real key press would.
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (qsizetype i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
}

void TestSourcePage::storedChoicesShownAndStoredWithoutStaleKeys() {
    // A folder in Latin-1 and one with a blank at its end; a command line that begins and ends
    // with a double quote, which the file must keep.
    writeSettings("[Source]\nServer1=/var/www\nLocal1=/home/me/shop\n"
                  "Server2=C:\\www\nLocal2=\"/home/me/old \"\n"
                  "Server3=/srv/caf\xe9\nLocal3=/home/me/caf\xe9\n"
                  "Editor=kate --line %l %f\n");
    auto dialog = dialogFor(storedSettings());
    QSignalSpy signalled(dialog.get(), &TfrmOptions::sourceChoicesStored);
    // Local2 loses its outer quotes on reading but keeps the blank they protect, and the single
    // byte 0xE9 is shown as é.
    QCOMPARE(rowsOf(*dialog),
             (QList<QStringList>{{"/var/www", "/home/me/shop"},
                                 {"C:\\www", "/home/me/old "},
                                 {QStringLiteral("/srv/café"), QStringLiteral("/home/me/café")}}));
    QCOMPARE(control<QLineEdit>(*dialog, "edtEditor")->text(), QStringLiteral("kate --line %l %f"));

    showDialog(*dialog);
    table(*dialog)->setCurrentCell(0, 1);
    click(*dialog, "btnRemoveMapping");
    // The row that moves up becomes the current one, so a second press of Remove would act on it
    // without a new selection.
    QCOMPARE(table(*dialog)->currentRow(), 0);
    // Local2 above shows that an outer pair of quotes is taken off on reading. This line starts
    // and ends with quotes of its own, so it comes back whole only if storing protects them.
    const QString editor = QStringLiteral("\"/opt/my editor/ed\" \"+%l\" \"%f\"");
    control<QLineEdit>(*dialog, "edtEditor")->setText(editor);
    click(*dialog, "btnApply");
    QCOMPARE(m_errors, QStringList());

    // The folder goes back as the one byte 0xE9, though the table held it as é. Written as UTF-8
    // it would become the two bytes C3 A9 and name a different folder.
    const TSourceChoices expected{
        {"C:\\www", "/srv/caf\xe9"}, {"/home/me/old ", "/home/me/caf\xe9"}, editor.toStdString()};
    QCOMPARE(sourceOf(storedSettings()), expected);
    const QByteArray file = readFile(settingsPath());
    // Two of three pairs are left, now numbered 1 and 2. A third pair still in the file would
    // bring the removed mapping back, or an old one, on the next read.
    QVERIFY2(!file.contains("Server3") && !file.contains("Local3"), file.constData());
    QCOMPARE(signalled.count(), 1);
    // The signal carries the settings themselves, so a receiver can use them without reading the
    // file; they must match what was stored.
    QCOMPARE(sourceOf(signalled.at(0).at(0).value<TSettings>()), expected);
}

void TestSourcePage::onlyAChangeIsStoredAndSignalled() {
    TSettings settings = defaultSettings();
    settings.SourceServers = {"/var/www"};
    settings.SourceLocals = {"/home/me/www"};
    auto dialog = dialogFor(settings);
    QSignalSpy signalled(dialog.get(), &TfrmOptions::sourceChoicesStored);
    showDialog(*dialog);

    // An added row left empty changes nothing that is stored.
    click(*dialog, "btnAddMapping");
    click(*dialog, "btnApply");
    QCOMPARE(m_errors, QStringList());
    // Not even an empty section may appear: the page's choices equal the ones it was given, so
    // Apply has nothing to write for it.
    QVERIFY(!readFile(settingsPath()).contains("[Source]"));
    QCOMPARE(signalled.count(), 0);

    // Edits the existing row 0; the empty row 1 from above is still in the table when OK is
    // pressed, and the stored result below holds one pair all the same.
    setCell(*dialog, 0, 1, QStringLiteral("/home/me/elsewhere"));
    QVERIFY(control<QPushButton>(*dialog, "btnApply")->isEnabled());
    click(*dialog, "btnOK");
    QVERIFY(!dialog->isVisible());
    QCOMPARE(signalled.count(), 1);
    QCOMPARE(sourceOf(storedSettings()), (TSourceChoices{{"/var/www"}, {"/home/me/elsewhere"}, ""}));

    // Stored once, the same choices are not stored again.
    showDialog(*dialog);
    // OK hides the dialog without destroying it, so it is opened again here. What it compares with
    // must now be the choices stored last, not those it was created with.
    click(*dialog, "btnOK");
    QCOMPARE(signalled.count(), 1);
}

void TestSourcePage::cancelledEditIsShownAgainAndStoredLater() {
    auto dialog = dialogFor(defaultSettings());
    QSignalSpy signalled(dialog.get(), &TfrmOptions::sourceChoicesStored);
    showDialog(*dialog);
    click(*dialog, "btnAddMapping");
    setCell(*dialog, 0, 0, QStringLiteral("/var/www"));
    setCell(*dialog, 0, 1, QStringLiteral("/home/me/www"));
    click(*dialog, "btnCancel");
    // Expects that there is no settings file to read: Cancel must not create one.
    QCOMPARE(readFile(settingsPath()), QByteArray(kUnreadable));
    QCOMPARE(signalled.count(), 0);

    showDialog(*dialog);
    // Cancel leaves the widgets as they are, so the same dialog object shows the unsaved row
    // again, and OK then still sees it as a change.
    QCOMPARE(rowsOf(*dialog), (QList<QStringList>{{"/var/www", "/home/me/www"}}));
    click(*dialog, "btnOK");
    QCOMPARE(signalled.count(), 1);
    QCOMPARE(sourceOf(storedSettings()), (TSourceChoices{{"/var/www"}, {"/home/me/www"}, ""}));
}

// For a refused row the test returns before it looks at pairs, and for a stored one it does not
// look at column, so the 0 there is just a filler.
void TestSourcePage::rowsThatAreRefusedOrLeftOut_data() {
    QTest::addColumn<QString>("server"); // of the second row; the first is complete
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("error"); // empty: stored
    QTest::addColumn<int>("column");    // that gets the focus
    QTest::addColumn<int>("pairs");     // stored

    // Messages count mappings from 1 while the table counts rows from 0: "mapping 2" is row 1. The
    // focus goes to the empty cell, here column 1.
    QTest::newRow("no local folder") << "/var/www"
                                     << ""
                                     << "Folder mapping 2 has no local folder." << 1 << 0;
    // Blanks alone count as empty, so this row has a local folder without a server folder and
    // column 0 is at fault.
    QTest::newRow("blanks are no server folder") << "   "
                                                 << "/home/me/www"
                                                 << "Folder mapping 2 has no server folder." << 0 << 0;
    // Written as it is, the text after the break would become a line of its own in the settings
    // file and be read as another key, here Local9.
    QTest::newRow("a line break") << "/var/www"
                                  << "/home/me\nLocal9=/etc"
                                  << "Folder mapping 2 holds a line break." << 1 << 0;
    // With both cells blank the row is skipped without a message, and the complete first row is
    // the one pair stored.
    QTest::newRow("a row of blanks is left out") << " "
                                                 << ""
                                                 << "" << 0 << 1;
    // Blanks matter when deciding whether a cell is empty, but they are not trimmed from a folder
    // that has other text, since a folder's name may really begin or end with one.
    QTest::newRow("blanks around a folder are kept") << " /var/www"
                                                     << "/home/me/www "
                                                     << "" << 0 << 2;
}

void TestSourcePage::rowsThatAreRefusedOrLeftOut() {
    QFETCH(QString, server);
    QFETCH(QString, local);
    QFETCH(QString, error);
    QFETCH(int, column);
    QFETCH(int, pairs);

    const QByteArray before = "[Source]\nServer1=/srv\nLocal1=/home/me/srv\n";
    writeSettings(before);
    auto dialog = dialogFor(storedSettings());
    showDialog(*dialog);
    // The stored mapping is row 0, so the added one is row 1, the row that the messages call
    // mapping 2.
    click(*dialog, "btnAddMapping");
    setCell(*dialog, 1, 0, server);
    setCell(*dialog, 1, 1, local);
    // Pressed on another page: the refusal shows the Source page with the cell at fault.
    dialog->selectPage(QStringLiteral("General"));
    // Puts the focus away from the table, so that finding it there after the refusal proves that
    // the dialog moved it.
    control<QPushButton>(*dialog, "btnOK")->setFocus();
    click(*dialog, "btnOK");

    if (!error.isEmpty()) {
        QCOMPARE(m_errors, QStringList{error});
        m_errors.clear();
        QVERIFY(dialog->isVisible());
        // Nothing of any page was written.
        QCOMPARE(readFile(settingsPath()), before);
        QCOMPARE(control<QTabWidget>(*dialog, "PageControl1")->currentWidget(), dialog->sourcePage());
        QVERIFY(table(*dialog)->hasFocus());
        QCOMPARE(table(*dialog)->currentRow(), 1);
        QCOMPARE(table(*dialog)->currentColumn(), column);
        return;
    }
    QCOMPARE(m_errors, QStringList());
    QVERIFY(!dialog->isVisible());
    const TSettings stored = storedSettings();
    QCOMPARE(stored.SourceServers.size(), std::size_t(pairs));
    // Only the row with blanks around its folders gets here; the comparison is exact, so a trimmed
    // blank would fail it.
    if (pairs == 2) {
        QCOMPARE(stored.SourceServers[1], server.toStdString());
        QCOMPARE(stored.SourceLocals[1], local.toStdString());
    }
}

void TestSourcePage::addEditAndDeleteByKeyboard() {
    auto dialog = dialogFor(defaultSettings());
    showDialog(*dialog);
    dialog->selectPage(QStringLiteral("Source"));
    auto* remove = control<QPushButton>(*dialog, "btnRemoveMapping");
    QVERIFY(!remove->isEnabled());
    QVERIFY(!control<QPushButton>(*dialog, "btnChooseLocal")->isEnabled());

    // Add opens the new row's server cell for typing; Return ends the edit, not the dialog.
    click(*dialog, "btnAddMapping");
    QVERIFY(remove->isEnabled());
    // The keys go to whatever has the focus, which is the cell editor that Add opened. Had it not
    // been opened, the text would not reach the cell.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("/var/www"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(dialog->isVisible());
    // Qt's item delegate commits the text through the event loop after Return, so the row is
    // waited for.
    QTRY_COMPARE(rowsOf(*dialog), (QList<QStringList>{{"/var/www", ""}}));

    // Delete while the table has the focus removes the row; in a cell's editor it deletes text.
    click(*dialog, "btnAddMapping");
    // Left puts the cursor before the x and Delete takes it away: "/srvx" becomes "/srv", and both
    // rows stay.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("/srvx"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(rowsOf(*dialog), (QList<QStringList>{{"/var/www", ""}, {"/srv", ""}}));
    // The focus returns to the table once the cell editor is closed. Delete is sent to the table
    // after that, or it could meet an edit still open.
    QTRY_VERIFY(table(*dialog)->hasFocus());
    table(*dialog)->setCurrentCell(0, 0);
    QTest::keyClick(table(*dialog), Qt::Key_Delete);
    QCOMPARE(rowsOf(*dialog), (QList<QStringList>{{"/srv", ""}}));
    // The remaining row is current at once, so the button below removes it without another
    // selection.
    QCOMPARE(table(*dialog)->currentRow(), 0);
    click(*dialog, "btnRemoveMapping");
    QCOMPARE(table(*dialog)->rowCount(), 0);
    QVERIFY(!remove->isEnabled());
}

void TestSourcePage::folderChooserFillsTheLocalCell() {
    QTemporaryDir folders;
    QVERIFY(folders.isValid());
    const QString start = folders.filePath(QStringLiteral("old"));
    const QString chosen = folders.filePath(QStringLiteral("new shop"));
    // Both folders must exist, because the chooser can show and accept existing folders only. The
    // blank in the second name shows that the path is taken whole.
    QVERIFY(QDir().mkpath(start) && QDir().mkpath(chosen));
    TSettings settings = defaultSettings();
    settings.SourceServers = {"/var/www", "/srv"};
    settings.SourceLocals = {start.toStdString(), "/home/me/srv"};
    auto dialog = dialogFor(settings);
    showDialog(*dialog);
    dialog->selectPage(QStringLiteral("Source"));
    table(*dialog)->setCurrentCell(0, 0);

    // The chooser opens in the selected row's local folder; cancelled, it changes nothing.
    QString openedIn;
    // Has to be set up before the click: the chooser is modal, so the click returns only after it
    // is closed. For the same reason the lambda may refer to local variables.
    onNextModal([&](QWidget* modal) {
        auto* chooser = qobject_cast<QFileDialog*>(modal);
        QVERIFY(chooser);
        openedIn = chooser->directory().absolutePath();
        chooser->reject();
    });
    click(*dialog, "btnChooseLocal");
    QCOMPARE(openedIn, start);
    QCOMPARE(rowsOf(*dialog).at(0).at(1), start);

    onNextModal([&](QWidget* modal) {
        auto* chooser = qobject_cast<QFileDialog*>(modal);
        QVERIFY(chooser);
        chooser->setDirectory(chosen);
        // accept is protected in QFileDialog but public and virtual in QDialog, so the call
        // through the base class still reaches the chooser's own function.
        static_cast<QDialog*>(chooser)->accept(); // QFileDialog::accept, as its Choose button
    });
    click(*dialog, "btnChooseLocal");
    QCOMPARE(rowsOf(*dialog), (QList<QStringList>{{"/var/www", chosen}, {"/srv", "/home/me/srv"}}));
    click(*dialog, "btnApply");
    QCOMPARE(storedSettings().SourceLocals, (std::vector<std::string>{chosen.toStdString(), "/home/me/srv"}));
}

void TestSourcePage::presets() {
    // A search path with two of the editors, and Vim without a terminal to run it in.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // Empty files with the execute permission are enough, since the page just has to find them and
    // no editor is started here.
    for (const char* program : {"gedit", "kate", "vim"}) {
        QFile file(bin.filePath(QLatin1String(program)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QString kate = QStringLiteral("kate --line %l %f");
    const QString gedit = QStringLiteral("gedit +%l %f");

    struct TCase {
        std::string stored;
        QString shown; // the editor box's choice
    };
    // A preset is recognised by its exact line: a second blank before %f is enough to make it
    // Custom. In every case the edit and choices() return the stored text unchanged.
    for (const TCase& c :
         {TCase{"", "Custom"}, TCase{kate.toStdString(), "Kate"}, TCase{"kate --line %l  %f", "Custom"},
          // A preset not found here is still shown by its name.
          TCase{"subl %f:%l", "Sublime Text"}}) {
        // The folder is passed in as the search path, so the editors installed on the machine do
        // not affect the result.
        TSourcePage page(nullptr, bin.path());
        TSettings settings;
        settings.Editor = c.stored;
        page.showChoices(settings);
        auto* box = control<QComboBox>(page, "cmbEditor");
        QCOMPARE(box->currentText(), c.shown);
        QCOMPARE(control<QLineEdit>(page, "edtEditor")->text(), QString::fromStdString(c.stored));
        QCOMPARE(page.choices().Editor, c.stored);
    }

    TSourcePage page(nullptr, bin.path());
    page.showChoices(TSettings{});
    QSignalSpy changed(&page, &TSourcePage::changed);
    auto* box = control<QComboBox>(page, "cmbEditor");
    auto* edit = control<QLineEdit>(page, "edtEditor");
    QStringList offered;
    for (int i = 0; i < box->count(); ++i)
        offered << box->itemText(i);
    // Kate and gedit are found; Vim is left out though its file exists, and Sublime Text is absent
    // because nothing selected it. Custom comes last.
    QCOMPARE(offered, (QStringList{"Kate", "gedit", "Custom"}));

    // Choosing a preset puts its command line in the edit; editing it by hand makes it Custom,
    // and editing it back to a preset's line shows that preset.
    box->setCurrentIndex(-1);
    // With no entry selected, Down goes to the first one, so Kate is truly chosen by a key and not
    // merely left selected.
    QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(box->currentText(), QStringLiteral("Kate"));
    QCOMPARE(edit->text(), kate);
    QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(edit->text(), gedit);
    // One signal for each of the two keys; the step to index -1 made by the test above adds none.
    QCOMPARE(changed.count(), 2);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClicks(edit, QStringLiteral(" --new-window"));
    QCOMPARE(box->currentText(), QStringLiteral("Custom"));
    QCOMPARE(edit->text(), gedit + QStringLiteral(" --new-window"));
    // " --new-window" has 13 characters, so this leaves exactly gedit's line.
    for (int i = 0; i < 13; ++i)
        QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(box->currentText(), QStringLiteral("gedit"));
    // Custom keeps the line as it is, to be edited.
    QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(box->currentText(), QStringLiteral("Custom"));
    QCOMPARE(edit->text(), gedit);
    QCOMPARE(page.choices().Editor, gedit.toStdString());
}

QTEST_MAIN(TestSourcePage)
#include "tst_sourcepage.moc"
