#pragma once

// What the tests and benchmarks of the window share: expected and shown entries, the window and
// its modal dialogs, peers that connect to it, and the files a test sets up or reads back.

#include "support/Loopback.h"
#include "support/QtPrinters.h"
#include "support/Reports.h"
#include "support/Waiting.h"

#include "app/LogExport.h"
#include "app/Main.h"
#include "capture/ErrorList.h"
#include "settings/Settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QTemporaryDir;
class QWidget;

namespace vellumark::testing {

// --- entries -------------------------------------------------------------------------------

// A row as the window shows it, with the time stamp and call stack of its record.
struct TEntry {
    QString display;
    QByteArray dateTime;
    QByteArray callStack;
    bool operator<(const TEntry& other) const;
    bool operator==(const TEntry& other) const = default;
};

char* toString(const TEntry& entry);

TEntry entryOf(const TErrorEntryView& entry);

// What the capture core makes of one peer's stream fed to it alone, in one piece.
void appendInterpreted(std::vector<TEntry>& out, std::string_view stream);

// The rows the window shows, with their records.
std::vector<TEntry> shownEntries(TVellumarkForm& form);

std::vector<TEntry> sorted(std::vector<TEntry> entries);

// --- the window ----------------------------------------------------------------------------

QAction* action(QWidget& form, const char* name);

// Acts on the next modal window once it is open (the nested event loop of exec() runs it). A
// dialog that the action leaves open is rejected, so that no test can hang on it.
void onNextModal(std::function<void(QWidget*)> act, int timeoutMs = 10000);

// Error boxes are recorded in errors instead of being shown.
void recordErrorBoxes(QStringList& errors);

// A window listening on a loopback port the system picks; errors (the boxes recorded so far) are
// printed if it could not listen.
std::unique_ptr<TVellumarkForm> listeningForm(const QStringList& errors);

// Clicks the middle of a row of the window's list.
void clickRow(TVellumarkForm& form, int row);
// The list's selected row, or -1.
int selectedRow(TVellumarkForm& form);

// --- peers ---------------------------------------------------------------------------------

// Connects `count` clients one at a time, each waited for until accepted() has grown by one. Returns what
// went wrong, or "" when all were accepted.
std::string connectEach(std::uint16_t port, int count, std::vector<std::unique_ptr<TClient>>& clients,
                        const std::function<std::size_t()>& accepted, int timeoutMs = 10000);

// Sends stream to the window on a connection of its own and waits until its list holds
// `entries` entries. Returns what went wrong (with the error boxes recorded in errors), or ""
// when they arrived.
QString sendAndWait(TVellumarkForm& form, std::string_view stream, std::size_t entries,
                    const QStringList& errors, int timeoutMs = 10000);

// --- files ---------------------------------------------------------------------------------

// What readFile gives for a file that cannot be opened.
constexpr char kUnreadable[] = "<unreadable>";

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);

// The log of the list, whole.
std::string logOf(const TErrorList& list);

// The error text of saving the list's log (or reports) to path, empty when the save succeeded.
QString logSaveError(const QString& path, const TErrorList& list, TLogForm form = TLogForm::Text);

// --- a QtTest program of the window ---------------------------------------------------------

// What the window's QtTest programs do around their test functions, called from their slots of the
// same name: error boxes are recorded in errors for the whole program, and every test function
// starts with none recorded and with a configuration folder of its own (see useTemporaryConfigHome),
// which goes when it ends.
void initWindowTestCase(QStringList& errors);
void initWindowTest(std::unique_ptr<QTemporaryDir>& config, QStringList& errors);
void cleanupWindowTest(std::unique_ptr<QTemporaryDir>& config);

// --- settings ------------------------------------------------------------------------------

// Points XDG_CONFIG_HOME to a new empty folder, so that the test finds no settings file and stores
// its own where no other test sees it. The folder goes when home is reset.
void useTemporaryConfigHome(std::unique_ptr<QTemporaryDir>& home);

QString settingsPath();

// Writes the settings file, making its folder first.
void writeSettings(const QByteArray& ini);

TSettings storedSettings();

} // namespace vellumark::testing
