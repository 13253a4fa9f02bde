/*
 * Helpers that drive the window as a user and its peers would, then read back what it shows and
 * stores. Streams reach it through sendAndWait over a real socket, while appendInterpreted feeds
 * the same bytes straight to the capture core; both outcomes become TEntry values that can be
 * sorted and compared. Modal dialogs are handled by a timer set up beforehand, and error boxes go
 * to a list of strings that the caller keeps. Each test's settings live in a temporary folder
 * reached through XDG_CONFIG_HOME.
 */
#include "support/WindowTests.h"

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/LogExport.h"
#include "app/Text.h"
#include "capture/TraceConnection.h"
#include "common/VellumarkError.h"
#include "platform/Folders.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <tuple>

namespace vellumark::testing {

namespace {

QByteArray bytesOf(std::string_view text) {
    // Copies the bytes, so an entry does not depend on the list its view came from.
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace

// --- entries -------------------------------------------------------------------------------

bool TEntry::operator<(const TEntry& other) const {
    // Compares the same three fields as operator==, so two sorted lists are equal exactly when
    // they hold the same entries, duplicates included.
    return std::tie(display, dateTime, callStack) < std::tie(other.display, other.dateTime, other.callStack);
}

// QtTest finds this by argument lookup to print a failed comparison and frees the result with
// delete[], hence qstrdup. Line feeds of the stack are escaped to keep an entry on one line.
char* toString(const TEntry& entry) {
    QString stack = QString::fromUtf8(entry.callStack);
    stack.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return qstrdup(QStringLiteral("{%1 | %2 | %3}")
                       .arg(entry.display, QString::fromUtf8(entry.dateTime), stack)
                       .toUtf8()
                       .constData());
}

TEntry entryOf(const TErrorEntryView& entry) {
    return {fromBytes(displayLine(entry)), bytesOf(entry.DateTime), bytesOf(entry.CallStack)};
}

void appendInterpreted(std::vector<TEntry>& out, std::string_view stream) {
    TErrorList list;
    {
        // The inner scope closes and destroys the connection before the list is read.
        TTraceConnection connection(list);
        connection.feed(stream);
        connection.close();
    }
    for (std::size_t i = 0; i < list.count(); ++i)
        out.push_back(entryOf(list.entry(i)));
}

std::vector<TEntry> shownEntries(TVellumarkForm& form) {
    std::vector<TEntry> entries;
    TErrorListModel& model = form.errorModel();
    for (int row = 0; row < model.rowCount(); ++row) {
        // The model's entryAt turns a row into an index of the error list, so the record is looked
        // up through it. The display text comes from the model itself, which makes this what the
        // window shows rather than what displayLine would give.
        const TErrorEntryView entry = form.errorList().entry(model.entryAt(row));
        entries.push_back(
            {model.index(row).data().toString(), bytesOf(entry.DateTime), bytesOf(entry.CallStack)});
    }
    return entries;
}

std::vector<TEntry> sorted(std::vector<TEntry> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

// --- the window ----------------------------------------------------------------------------

QAction* action(QWidget& form, const char* name) {
    // Searches by object name through all descendants; an unknown name gives nullptr.
    return form.findChild<QAction*>(QString::fromLatin1(name));
}

// Must be called before the code that opens the dialog, since exec() blocks its caller while this
// timer keeps ticking in the nested loop. If no modal window shows up within timeoutMs, the timer
// goes away without calling act.
void onNextModal(std::function<void(QWidget*)> act, int timeoutMs) {
    auto* timer = new QTimer;
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    QObject::connect(timer, &QTimer::timeout, [timer, elapsed, act = std::move(act), timeoutMs] {
        QWidget* modal = QApplication::activeModalWidget();
        const bool open = modal && modal->isVisible();
        if (!open && elapsed->elapsed() <= timeoutMs)
            return;
        // Stopped before act runs, because act may itself run the event loop and a further tick
        // would call it again. The timer is deleted later as this is its own slot.
        timer->stop();
        timer->deleteLater();
        if (!open)
            return;
        act(modal);
        // If act closed the dialog or another modal window now lies on top, there is nothing to
        // reject here.
        if (QApplication::activeModalWidget() == modal)
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
    });
    timer->start(10);
}

void recordErrorBoxes(QStringList& errors) {
    // The recorder keeps a reference, so errors must live as long as boxes can be raised.
    TErrorBox::setRecorder([&errors](const QString& text) { errors << text; });
}

std::unique_ptr<TVellumarkForm> listeningForm(const QStringList& errors) {
    auto form = std::make_unique<TVellumarkForm>("127.0.0.1", 0);
    action(*form, "Listen1")->trigger();
    if (!form->listener().isActive())
        qWarning("not listening: %s", qPrintable(errors.join(QLatin1Char('|'))));
    return form;
}

void clickRow(TVellumarkForm& form, int row) {
    TErrorListView* list = form.errorView();
    // visualRect is in viewport coordinates, so the click goes to the viewport, not to the view.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(form.errorModel().index(row)).center());
}

int selectedRow(TVellumarkForm& form) {
    const QModelIndexList selected = form.errorView()->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// --- peers ---------------------------------------------------------------------------------

QString sendAndWait(TVellumarkForm& form, std::string_view stream, std::size_t entries,
                    const QStringList& errors, int timeoutMs) {
    // The client stays alive until the function returns, so it still exists while the entries are
    // awaited.
    TClient client(form.listener().localPort());
    if (!client.connected())
        return QStringLiteral("could not connect");
    if (!sendServing(client, stream, timeoutMs))
        return QStringLiteral("could not send the stream");
    // The count is the window's total, not the growth: with 3 entries present, a stream of 2 needs
    // entries = 5. The match is exact, so a surplus entry ends in the timeout message. Sending and
    // waiting each get the full timeoutMs.
    if (!waitUntil([&] { return form.errorModel().entryCount() == entries; }, timeoutMs))
        return QStringLiteral("%1 entries instead of %2; error boxes: %3")
            .arg(form.errorModel().entryCount())
            .arg(entries)
            .arg(errors.join(QLatin1Char('|')));
    return {};
}

std::string connectEach(std::uint16_t port, int count, std::vector<std::unique_ptr<TClient>>& clients,
                        const std::function<std::size_t()>& accepted, int timeoutMs) {
    // Counting from the earlier value lets this be called repeatedly: with 2 accepted before, the
    // client of i = 1 waits for 4. Waiting for each in turn keeps clients in order of acceptance.
    const std::size_t before = accepted();
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TClient>(port));
        if (!clients.back()->connected())
            return "client " + std::to_string(i) + " did not connect";
        if (!waitUntil([&] { return accepted() == before + std::size_t(i) + 1; }, timeoutMs))
            return "client " + std::to_string(i) + " was not accepted";
    }
    return {};
}

// --- files ---------------------------------------------------------------------------------

QByteArray readFile(const QString& path) {
    QFile file(path);
    // The marker tells a file that cannot be opened from an empty one, which gives an empty array.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray(kUnreadable);
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A short or failed write (-1) differs from the size and gives false.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

std::string logOf(const TErrorList& list) {
    std::string bytes;
    writeLogLines(list, [&bytes](std::string_view piece) { bytes += piece; });
    return bytes;
}

QString logSaveError(const QString& path, const TErrorList& list, TLogForm form) {
    // Just EVellumarkError becomes text; any other exception passes on to the test.
    try {
        saveLog(path, list, form);
    } catch (const EVellumarkError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// --- a QtTest program of the window ---------------------------------------------------------

void initWindowTestCase(QStringList& errors) {
    recordErrorBoxes(errors);
}

void initWindowTest(std::unique_ptr<QTemporaryDir>& config, QStringList& errors) {
    useTemporaryConfigHome(config);
    errors.clear();
}

void cleanupWindowTest(std::unique_ptr<QTemporaryDir>& config) {
    // Destroying the QTemporaryDir removes its folder with all that the test stored there.
    config.reset();
}

// --- settings ------------------------------------------------------------------------------

void useTemporaryConfigHome(std::unique_ptr<QTemporaryDir>& home) {
    // The new folder is made before the assignment drops the old one, so the two never share a
    // path.
    home = std::make_unique<QTemporaryDir>();
    // On failure QVERIFY returns from here, before the environment is changed.
    QVERIFY(home->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home->path()));
}

QString settingsPath() {
    return QString::fromStdString(platform::settingsFilePath());
}

void writeSettings(const QByteArray& ini) {
    const QString path = settingsPath();
    // QFile creates a missing file but not its folder, and a fresh configuration home is empty.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY2(writeFile(path, ini), qPrintable(path));
}

TSettings storedSettings() {
    TSettings stored;
    // Read from disk into a fresh object, so a test sees what was really saved and not the
    // window's own copy.
    LoadSettings(stored, platform::settingsFilePath());
    return stored;
}

} // namespace vellumark::testing
