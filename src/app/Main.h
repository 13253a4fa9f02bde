#pragma once

#include "app/ErrorBox.h"
#include "app/FramePlacement.h"
#include "app/ReportLoader.h"
#include "app/SaveLogDialog.h"
#include "app/SourcePane.h"
#include "capture/ErrorList.h"
#include "common/TracePort.h"
#include "listener/ListenerRelay.h"
#include "platform/Wakeup.h"
#include "settings/Settings.h"
#include "source/FolderMappings.h"
#include "source/SourceFile.h"
#include "source/SourceReaders.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QDockWidget;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTimer;

namespace Ui {
class TVellumarkForm;
}

namespace vellumark {

class TErrorListModel;
class TErrorListView;
class TSourcePane;
class TSplitter;

// The main window: the error list on the left, the call stack of the selected entry on the right,
// the lines of its file in the source pane below, the menu, and the log export. The listener on the trace
// port reads on a thread of its own and appends to the list; the window learns of new entries and of the
// listener's errors through a wake-up, at most once per display frame.
class TVellumarkForm : public QMainWindow {
    Q_OBJECT
public:
    // The program listens on 0.0.0.0:7869; tests pass 127.0.0.1 and port 0. The window loads the
    // settings into `settings` when it is created and reads them from there.
    explicit TVellumarkForm(std::string address = "0.0.0.0", std::uint16_t port = kTracePort,
                            TSettings& settings = Settings, QWidget* parent = nullptr);
    ~TVellumarkForm() override;

    // The dialog that Options1 shows (created after the window; nothing is shown without one).
    // The options dialog's Source choices are put in force as it stores them.
    void setOptionsDialog(QDialog* dialog);

    // The Network choices, in force at once: who may send applies to the next connection; the
    // address to listen on moves only the listening socket, and the open connections stay. An
    // address that cannot be listened on leaves listening off and raises the error.
    void applyNetworkChoices(const TSettings& choices);
    // As applyNetworkChoices, an error shown in the error box.
    void networkChoicesStored(const TSettings& choices);
    // The folder mappings and the editor, in force at once: the source pane shows its place again.
    void sourceChoicesStored(const TSettings& choices);

    // The listener and its thread; every call waits for that thread.
    TListenerThread& listener() { return m_listener->thread(); }
    // Read from any thread. Written by the listener's thread: elsewhere only while no report
    // arrives, or through listener().call().
    const TErrorList& errorList() const { return m_list; }
    TErrorList& errorList() { return m_list; }
    TErrorListModel& errorModel() { return *m_model; }
    TErrorListView* errorView() const;
    QPlainTextEdit* callStackPane() const;
    TSplitter* splitter() const;
    QLineEdit* filterEdit() const;
    QWidget* filterBar() const;
    QLabel* filterCount() const;
    QMenu* rowMenu() const { return m_popupMenu; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QDockWidget* sourceDock() const;
    TSourcePane* sourcePane() const;

    // The line assemblers of the connections that are read.
    std::size_t assemblerCount() { return listener().assemblerCount(); }
    std::size_t largestTail() { return listener().largestTail(); }

    // The entry selected last, by the user or as the newest entry (for a group's row, its newest
    // entry); -1 when none is.
    int selectedIndex() const { return m_selectedIndex; }

    // The file chosen in the save dialog last, empty before the first save.
    QString lastSavePath() const { return m_saveDialog.lastPath(); }

    // Adds the entries of the files of reports to the list, after those it holds, as if they had
    // arrived: read on a thread of their own, handed to the listener's thread, which writes the
    // list. Files asked for while a load runs are read after it.
    void openFiles(const QStringList& paths);
    // Whether a load runs; its progress bar and Cancel button in the status bar.
    bool loading() const { return m_loader != nullptr; }
    QProgressBar* loadProgress() const { return m_loadBar; }
    QPushButton* loadCancel() const { return m_loadCancel; }
    // Runs on the loading thread before every read of a file (a test holds the load back there).
    void setBeforeLoadRead(std::function<void()> hook) { m_beforeLoadRead = std::move(hook); }
    // Runs on a source reader before it looks at a file (a test counts or holds the reads there);
    // the readers start anew with it.
    void setBeforeSourceRead(std::function<void(const std::string& path)> hook);

public slots:
    void Newlog1Click();
    void Savelogas1Click();
    void Open1Click();
    void Listen1Click();
    void Options1Click();
    void Exit1Click();
    void AboutVellumark1Click();
    void lbxErrorsClick();

    // Edit and View menus, and the row's context menu.
    void Copy1Click();
    void Copy2Click(); // the row menu's
    void Copymessage1Click();
    void Copyfileandline1Click();
    void Find1Click();
    void Groupidenticalreports1Click();
    void KindsClick(); // Errors1, Warnings1, Notices1
    void Nexterror1Click();
    void Previouserror1Click();
    void Statusbar1Click();
    void Source1Click();
    void Openineditor1Click();
    void edtFilterChange();
    void edtFilterReturn();
    void CloseFilterClick(); // Esc in the filter bar or the list while the bar is shown

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void VellumarkFormCreate();
    void VellumarkFormShow();
    void VellumarkFormClose();

    void setListening(bool on);
    // The line the empty list shows: whether and where the program listens.
    void updateEmptyHint();
    // The listener announced entries, connections or errors.
    void listenerWoke();
    // The row selected in the list, -1 for none.
    int selectedRow() const;
    // Selects the row and scrolls it into view; as the user's choice (running lbxErrorsClick) or
    // as the program's (the pane keeps its text).
    void selectRow(int row, bool byUser);
    // Lays the rows out anew by `change`, the rows finished so far announced first; the entry
    // selected before stays selected when a row still shows it (while grouping, its group's row).
    template <class Change> void relayRows(Change&& change);
    void nextError(bool forward);
    // Sets the View menu's marks and the view by the settings.
    void applyViewChoices();
    // Sets the View menu's marks to the View choices of `choices`.
    void showViewChoices(const TSettings& choices);
    // Hands the View choices the marks show now to `apply`, which makes the view show them. Should
    // it fail, the marks go back to what the view shows; else each choice that changed is stored.
    template <class Apply> void changeViewChoices(Apply&& apply);
    void updateFilterCount();
    // Shows the status bar's text anew, at most a few times a second.
    void scheduleStatus();
    void updateStatus();
    void popupRowMenu(const QPoint& viewportPos);
    // The entry of the row that the row menu was opened on, if it is still there.
    std::optional<std::size_t> rowMenuEntry() const;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Announces the rows finished so far, so the view and the list agree (before an error box
    // opens, before New log and Save log).
    void flushRows();
    void selectNewestRow();
    // The load of the files asked for, its progress in the status bar, its end.
    void startNextLoad();
    void updateLoadProgress();
    void loadFinished();

    // The source pane: what it is to show (the selected entry's place, or a frame's of its call
    // stack), asked of the readers, and their result once it is handed over.
    void showEntrySource(std::size_t entry);
    void showFrameSource(const QPoint& viewportPos);
    void showSourcePlace();
    void takeSourceResult();
    void showSourceMessage(const QString& message);
    void startSourceReaders(std::function<void(const std::string& path)> beforeRead);
    // Opens the shown file in the editor; whenRead: the place asked for last, once it is read.
    void openSourceInEditor(bool whenRead);
    void updateEditorAction();
    // The dock's height the user chose, as the dock is resized.
    void sourceDockResized();

    TSettings& m_settings;
    std::unique_ptr<Ui::TVellumarkForm> m_ui;
    // Every handler runs guarded; the row batch is closed before an error box shows.
    THandlerGuard m_guard{this, [this] { flushRows(); }};
    // Floods of reports fill it: its memory is faulted in ahead of the listener.
    TErrorList m_list{TErrorList::TMemory::Reserved};
    std::unique_ptr<TErrorListModel> m_model;
    int m_selectedIndex = -1;

    // The View menu's choices: the action whose check mark shows one, and the setting that keeps
    // it (a row of the ViewMenu writer).
    struct TViewChoice {
        QAction* action;
        bool TSettings::*value;
    };
    std::vector<TViewChoice> m_viewChoices;
    TSettings m_viewShown; // the View choices the view shows now

    QSocketNotifier* m_wakeNotifier = nullptr; // on the listener's wake-up
    // The open connections, as the listener's last notice told, for the status bar.
    std::size_t m_openConnections = 0;
    // The port listened on, 0 when not listening; the port that Listen listens on.
    std::uint16_t m_listenPort = 0;
    std::uint16_t m_port = kTracePort;
    // Where an empty "Listen on" listens (the constructor's address), and the port asked for.
    std::string m_defaultAddress;
    std::uint16_t m_requestedPort = 0;
    // Connections closed as they came, as the listener's last notice told.
    std::uint64_t m_refused = 0;
    // Reports the full list did not take, as the last notice told.
    std::uint64_t m_notTaken = 0;
    std::unique_ptr<TListenerRelay> m_listener; // after the list its thread writes
    // The files being loaded (after the listener, whose thread it hands the entries to), those
    // asked for since, and the status bar's progress of the load.
    std::unique_ptr<TReportLoader> m_loader;
    QStringList m_waitingLoads;
    QProgressBar* m_loadBar = nullptr;
    QPushButton* m_loadCancel = nullptr;
    QTimer* m_loadTimer = nullptr;
    std::function<void()> m_beforeLoadRead;

    // The place the source pane shows or reads: a reported file and line, from a peer.
    struct TSourcePlace {
        std::string file;
        std::uint64_t line = 0;
        std::optional<std::string> peer;
        bool error = false; // marked in the error colour while errors are red
        bool valid = false;
    };
    TSourcePlace m_sourcePlace;
    // The entry whose call stack the call-stack pane shows, and the list's generation then.
    std::optional<std::size_t> m_stackEntry;
    std::uint64_t m_stackGeneration = 0;
    // What a reader hands over: guarded by its lock, taken on this thread when the wake-up's
    // descriptor turns readable. Nothing else passes between the threads.
    struct TSourceMailbox {
        std::mutex mutex;
        std::optional<std::pair<std::uint64_t, TSourceResult>> result;
        // The text of a window built on a reader, for the result of the same readers and
        // generation.
        struct TPrepared {
            std::uint64_t readers = 0;
            std::uint64_t generation = 0;
            TPreparedSourceText text;
        };
        std::optional<TPrepared> prepared;
        platform::TWakeup wakeup;
    };
    std::shared_ptr<TSourceMailbox> m_sourceMailbox = std::make_shared<TSourceMailbox>();
    QSocketNotifier* m_sourceNotifier = nullptr;
    std::uint64_t m_sourceGeneration = 0;     // of the request shown or awaited; 0 for none
    std::uint64_t m_sourceReadersStarted = 0; // how many readers were started, these the last
    bool m_sourceReading = false;
    bool m_openWhenRead = false;
    bool m_sourceRegularFile = false; // the reader found the shown file a regular file
    int m_sourceHeight = 0;
    bool m_draggingSeparator = false; // a mouse button is down on the window itself
    std::unique_ptr<TSourceReaders> m_sourceReaders;

    QPointer<QDialog> m_optionsDialog;
    QMenu* m_popupMenu = nullptr; // PopupMenu1, the row's context menu
    QAction* m_closeFilter = nullptr;
    std::int64_t m_rowMenuEntry = -1;
    QLabel* m_statusLabel = nullptr;
    QTimer* m_statusTimer = nullptr;
    QElapsedTimer m_sinceStatus;
    TSaveLogDialog m_saveDialog{*this};
    TFramePlacement m_placement{*this, m_settings, m_guard};

    bool m_programmaticSelection = false;
    bool m_shown = false;
    bool m_closed = false;
};

} // namespace vellumark
