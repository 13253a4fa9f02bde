#include "app/Main.h"

#include "app/Editor.h"
#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/LogExport.h"
#include "app/MessageBox.h"
#include "app/Options.h"
#include "app/SourcePane.h"
#include "app/Splitter.h"
#include "app/Text.h"
#include "app/ViewText.h"
#include "common/VellumarkError.h"
#include "platform/AllowList.h"
#include "platform/Folders.h"
#include "settings/Settings.h"
#include "source/FrameLine.h"
#include "ui_Main.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumark {

namespace {

constexpr int kCallStackWidth = 192;

// The status bar's text changes at most this often; "No further error" stays this long.
constexpr int kStatusIntervalMs = 250;
constexpr int kNoFurtherErrorMs = 3000;

TKindsShown kindsOf(const TSettings& choices) {
    return {choices.ShowErrors, choices.ShowWarnings, choices.ShowNotices};
}

std::vector<TFolderMapping> mappingsOf(const TSettings& settings) {
    std::vector<TFolderMapping> mappings;
    const std::size_t n = std::min(settings.SourceServers.size(), settings.SourceLocals.size());
    for (std::size_t i = 0; i < n; ++i)
        mappings.push_back({settings.SourceServers[i], settings.SourceLocals[i]});
    return mappings;
}

// A reported line number; 0 (no line to mark) for one that is not a number.
std::uint64_t lineOf(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    std::uint64_t line = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), line);
    return error == std::errc() && end == text.data() + text.size() ? line : 0;
}

// Line `number` (from 0) of a call stack, as the call-stack pane breaks it into lines.
std::string_view stackLine(std::string_view stack, int number) {
    for (int i = 0; i < number; ++i) {
        const std::size_t lf = stack.find('\n');
        if (lf == std::string_view::npos)
            return {};
        stack.remove_prefix(lf + 1);
    }
    return stack.substr(0, stack.find('\n'));
}

} // namespace

TVellumarkForm::TVellumarkForm(std::string address, std::uint16_t port, TSettings& settings, QWidget* parent)
    : QMainWindow(parent), m_settings(settings), m_ui(std::make_unique<Ui::TVellumarkForm>()),
      m_model(std::make_unique<TErrorListModel>(m_list)), m_defaultAddress(address), m_requestedPort(port) {
    m_ui->setupUi(this);
    // The window takes the size it is given, as stored or by the window manager: the smallest
    // sizes of its bars (menu, status, filter) do not enlarge it; what does not fit is cut off.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    m_viewChoices = {{m_ui->Groupidenticalreports1, &TSettings::GroupIdentical},
                     {m_ui->Errors1, &TSettings::ShowErrors},
                     {m_ui->Warnings1, &TSettings::ShowWarnings},
                     {m_ui->Notices1, &TSettings::ShowNotices},
                     {m_ui->Statusbar1, &TSettings::StatusBar},
                     {m_ui->Source1, &TSettings::SourcePane}};

    // The separators of the menus carry the names of the menu's design, numbered in menu order.
    int separators = 0;
    for (QMenu* menu : {m_ui->File1, m_ui->Edit1, m_ui->View1, m_ui->Help1})
        for (QAction* action : menu->actions())
            if (action->isSeparator())
                action->setObjectName(QStringLiteral("N%1").arg(++separators));

    // The row's context menu, and the status bar's text.
    m_popupMenu = new QMenu(this);
    m_popupMenu->setObjectName(QStringLiteral("PopupMenu1"));
    m_popupMenu->addActions({m_ui->Copy2, m_ui->Copymessage1, m_ui->Copyfileandline1});
    m_statusLabel = new QLabel(m_ui->StatusBar1);
    m_statusLabel->setObjectName(QStringLiteral("lblStatus"));
    m_ui->StatusBar1->addWidget(m_statusLabel, 1);
    // A load's progress and its Cancel button, shown while a load runs.
    m_loadBar = new QProgressBar(m_ui->StatusBar1);
    m_loadBar->setObjectName(QStringLiteral("barLoad"));
    m_loadBar->setTextVisible(true);
    m_loadBar->setMinimumWidth(320);
    m_loadBar->hide();
    m_ui->StatusBar1->addPermanentWidget(m_loadBar);
    m_loadCancel = new QPushButton(QStringLiteral("Cancel"), m_ui->StatusBar1);
    m_loadCancel->setObjectName(QStringLiteral("btnCancelLoad"));
    m_loadCancel->hide();
    m_ui->StatusBar1->addPermanentWidget(m_loadCancel);
    connect(m_loadCancel, &QPushButton::clicked, this, [this] {
        m_waitingLoads.clear();
        if (m_loader)
            m_loader->cancel();
    });
    // The load's progress and its outcomes are looked at every 50 ms.
    m_loadTimer = new QTimer(this);
    m_loadTimer->setInterval(50);
    connect(m_loadTimer, &QTimer::timeout, this, [this] { updateLoadProgress(); });
    setAcceptDrops(true);
    m_statusTimer = new QTimer(this);
    m_statusTimer->setSingleShot(true);
    connect(m_statusTimer, &QTimer::timeout, this, [this] { updateStatus(); });

    m_ui->lbxErrors->setModel(m_model.get());
    m_model->setErrorColour(errorRed(m_ui->lbxErrors->palette()));
    connect(m_model.get(), &TErrorListModel::entriesFlushed, this, [this] {
        selectNewestRow();
        updateFilterCount();
        scheduleStatus();
    });

    // The call-stack pane keeps its width when the window is resized; only it can be closed.
    m_ui->Splitter1->setStretchFactor(0, 1);
    m_ui->Splitter1->setStretchFactor(1, 0);
    m_ui->Splitter1->setCollapsible(0, false);
    m_ui->Splitter1->setCollapsible(1, true);
    m_ui->Splitter1->setSizes(
        {std::max(0, width() - kCallStackWidth - m_ui->Splitter1->handleWidth()), kCallStackWidth});

    connect(m_ui->Newlog1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Newlog1Click));
    connect(m_ui->Savelogas1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Savelogas1Click));
    connect(m_ui->Open1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Open1Click));
    connect(m_ui->Listen1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Listen1Click));
    connect(m_ui->Options1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Options1Click));
    connect(m_ui->Exit1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Exit1Click));
    connect(m_ui->AboutVellumark1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::AboutVellumark1Click));
    connect(m_ui->Copy1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Copy1Click));
    connect(m_ui->Copy2, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Copy2Click));
    connect(m_ui->Copymessage1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Copymessage1Click));
    connect(m_ui->Copyfileandline1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Copyfileandline1Click));
    connect(m_ui->Find1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Find1Click));
    connect(m_ui->Groupidenticalreports1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Groupidenticalreports1Click));
    for (QAction* kind : {m_ui->Errors1, m_ui->Warnings1, m_ui->Notices1})
        connect(kind, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::KindsClick));
    connect(m_ui->Nexterror1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Nexterror1Click));
    connect(m_ui->Previouserror1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Previouserror1Click));
    connect(m_ui->Statusbar1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Statusbar1Click));
    connect(m_ui->Source1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Source1Click));
    connect(m_ui->Openineditor1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::Openineditor1Click));

    // The filter bar: typing filters at once; Return goes to the list; Esc there or in the list
    // closes the bar.
    connect(m_ui->edtFilter, &QLineEdit::textChanged, this,
            m_guard.slot(this, &TVellumarkForm::edtFilterChange));
    connect(m_ui->edtFilter, &QLineEdit::returnPressed, this,
            m_guard.slot(this, &TVellumarkForm::edtFilterReturn));
    m_closeFilter = new QAction(m_ui->pnlErrors);
    m_closeFilter->setObjectName(QStringLiteral("CloseFilter1"));
    m_closeFilter->setShortcut(Qt::Key_Escape);
    m_closeFilter->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_closeFilter->setEnabled(false);
    m_ui->pnlErrors->addAction(m_closeFilter);
    connect(m_closeFilter, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::CloseFilterClick));
    m_ui->pnlFilter->installEventFilter(this);
    // The line edit's own clear button is named by its action.
    if (auto* clear = m_ui->edtFilter->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction")))
        clear->setText(QStringLiteral("Clear filter"));

    // A right-click selects the row under the mouse, as a click does, and offers the row's menu.
    m_ui->lbxErrors->viewport()->installEventFilter(this);
    m_ui->lbxErrors->installEventFilter(this);

    // A click also reaches a row that is already selected (the newest entry, selected by the
    // program); keyboard moves and mouse drags change the selection.
    connect(m_ui->lbxErrors, &TErrorListView::clicked, this,
            m_guard.slot(this, &TVellumarkForm::lbxErrorsClick));
    connect(m_ui->lbxErrors->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_programmaticSelection)
            m_guard.run([this] { lbxErrorsClick(); });
    });

    // The source pane follows the user's choice of an entry or of a frame line of its call stack;
    // the files are read on readers of their own. A double-click on a row, on a frame line or in
    // the pane, and Return on a row, open the place in the editor.
    startSourceReaders({});
    m_sourceNotifier = new QSocketNotifier(m_sourceMailbox->wakeup.fd(), QSocketNotifier::Read, this);
    connect(m_sourceNotifier, &QSocketNotifier::activated, this, [this] {
        m_sourceMailbox->wakeup.acknowledge();
        m_guard.run([this] { takeSourceResult(); });
    });
    m_ui->pnlSource->text()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    m_ui->dockSource->setMinimumHeight(0);
    m_ui->dockSource->installEventFilter(this);
    m_ui->lbxCallStack->viewport()->installEventFilter(this);
    installEventFilter(this);
    connect(m_ui->lbxErrors, &TErrorListView::doubleClicked, this,
            [this] { m_guard.run([this] { openSourceInEditor(true); }); });
    connect(m_ui->pnlSource, &TSourcePane::openRequested, this,
            [this] { m_guard.run([this] { openSourceInEditor(false); }); });

    // The listener's thread wakes this one when a pass of its loop changed the list or the
    // connections, or raised an error; it never waits for this thread.
    m_listener = std::make_unique<TListenerRelay>(m_list, std::move(address), port);
    m_port = port != 0 ? port : kTracePort;
    updateEmptyHint();
    m_wakeNotifier = new QSocketNotifier(m_listener->wakeFd(), QSocketNotifier::Read, this);
    connect(m_wakeNotifier, &QSocketNotifier::activated, this, [this] { listenerWoke(); });

    m_ui->lbxCallStack->setFocus();

    m_guard.run([this] { VellumarkFormCreate(); });
    updateStatus();
}

TVellumarkForm::~TVellumarkForm() {
    // The readers hand nothing over once they are gone; one still reading finishes on its own.
    m_sourceReaders.reset();
    // A load, then the listener go first: nothing may reach the list or this window while they go.
    m_loader.reset();
    listener().stop();
    m_ui->lbxErrors->setModel(nullptr);
}

TErrorListView* TVellumarkForm::errorView() const {
    return m_ui->lbxErrors;
}

QPlainTextEdit* TVellumarkForm::callStackPane() const {
    return m_ui->lbxCallStack;
}

TSplitter* TVellumarkForm::splitter() const {
    return m_ui->Splitter1;
}

QLineEdit* TVellumarkForm::filterEdit() const {
    return m_ui->edtFilter;
}

QWidget* TVellumarkForm::filterBar() const {
    return m_ui->pnlFilter;
}

QLabel* TVellumarkForm::filterCount() const {
    return m_ui->lblFilterCount;
}

QDockWidget* TVellumarkForm::sourceDock() const {
    return m_ui->dockSource;
}

TSourcePane* TVellumarkForm::sourcePane() const {
    return m_ui->pnlSource;
}

void TVellumarkForm::setOptionsDialog(QDialog* dialog) {
    m_optionsDialog = dialog;
    if (auto* options = qobject_cast<TfrmOptions*>(dialog))
        connect(options, &TfrmOptions::sourceChoicesStored, this,
                [this](const TSettings& choices) { sourceChoicesStored(choices); });
}

void TVellumarkForm::VellumarkFormCreate() {
    LoadSettings(m_settings, platform::settingsFilePath());
    m_sourceHeight = m_settings.SourceHeight;
    m_model->setErrorsRed(m_settings.ErrorsRed);
    applyViewChoices();
    if (m_settings.StayOnTop)
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
    applyNetworkChoices(m_settings);
    m_ui->Listen1->setChecked(m_settings.ListenOnStart);
    setListening(m_settings.ListenOnStart);
}

void TVellumarkForm::networkChoicesStored(const TSettings& choices) {
    m_guard.run([&] { applyNetworkChoices(choices); });
}

void TVellumarkForm::applyNetworkChoices(const TSettings& choices) {
    scheduleStatus();
    listener().setAllowList(platform::TAllowList::ofValidEntries(choices.Allow));
    const std::string address = choices.ListenAddress.empty()      ? m_defaultAddress
                                : choices.ListenAddress == "local" ? std::string("127.0.0.1")
                                                                   : choices.ListenAddress;
    try {
        listener().moveListener(address, m_requestedPort);
    } catch (...) {
        m_ui->Listen1->setChecked(false);
        m_listenPort = 0;
        throw;
    }
    if (m_listenPort != 0)
        m_listenPort = listener().localPort();
}

// --- listening -------------------------------------------------------------------------------

void TVellumarkForm::Listen1Click() {
    // The action has flipped its check mark already.
    setListening(m_ui->Listen1->isChecked());
}

void TVellumarkForm::setListening(bool on) {
    scheduleStatus();
    try {
        listener().setListening(on);
    } catch (...) {
        // The mark shows whether the program listens; the next Listen tries again.
        if (on)
            m_ui->Listen1->setChecked(false);
        m_listenPort = 0;
        updateEmptyHint();
        throw;
    }
    m_listenPort = on ? listener().localPort() : 0;
    updateEmptyHint();
}

void TVellumarkForm::updateEmptyHint() {
    m_ui->lbxErrors->setEmptyHint(emptyListHint(m_listenPort, m_port));
}

void TVellumarkForm::listenerWoke() {
    const TListenerNotice notice = m_listener->takeNotice();
    m_openConnections = notice.connections;
    m_refused = notice.refused;
    m_notTaken = notice.notTaken;
    m_model->scheduleFlush();
    scheduleStatus();
    // One box at a time: an error box runs an event loop, in which this runs again.
    for (const std::string& message : notice.errors)
        m_guard.run([&] { throw EVellumarkError(message); });
}

// --- the error list ------------------------------------------------------------------------

void TVellumarkForm::flushRows() {
    m_model->flush();
}

void TVellumarkForm::selectNewestRow() {
    // The newest entry is selected when a row shows it (its group's row while grouping); one that
    // the filter or the kinds hide leaves the selection as it is.
    const std::size_t entries = m_model->entryCount();
    if (entries == 0)
        return;
    const int row = m_model->rowOfEntry(entries - 1);
    if (row >= 0) {
        selectRow(row, false);
        return;
    }
    const int selected = selectedRow();
    m_selectedIndex = selected < 0 ? -1 : static_cast<int>(m_model->entryAt(selected));
}

int TVellumarkForm::selectedRow() const {
    const QModelIndexList selected = m_ui->lbxErrors->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void TVellumarkForm::selectRow(int row, bool byUser) {
    const QModelIndex index = m_model->index(row);
    {
        const QScopedValueRollback<bool> programmatic(m_programmaticSelection, true);
        m_ui->lbxErrors->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    }
    m_ui->lbxErrors->scrollTo(index);
    m_selectedIndex = static_cast<int>(m_model->entryAt(row));
    scheduleStatus();
    if (byUser)
        lbxErrorsClick();
}

void TVellumarkForm::lbxErrorsClick() {
    const int row = selectedRow();
    if (row < 0 || row >= m_model->rowCount())
        return;
    // A group's row stands for its newest entry.
    const std::size_t entry = m_model->entryAt(row);
    m_selectedIndex = static_cast<int>(entry);
    scheduleStatus();
    m_ui->lbxCallStack->setPlainText(screenText(m_list.entry(entry).CallStack));
    m_stackEntry = entry;
    m_stackGeneration = m_list.generation();
    showEntrySource(entry);
}

template <class Change> void TVellumarkForm::relayRows(Change&& change) {
    flushRows();
    const int before = selectedRow();
    const std::size_t entry = before < 0 ? 0 : m_model->entryAt(before);
    {
        const QScopedValueRollback<bool> programmatic(m_programmaticSelection, true);
        change();
    }
    const int after = before < 0 ? -1 : m_model->rowOfEntry(entry);
    if (after >= 0)
        selectRow(after, false);
    else
        m_selectedIndex = -1;
    updateFilterCount();
    scheduleStatus();
}

void TVellumarkForm::Newlog1Click() {
    {
        const QScopedValueRollback<bool> programmatic(m_programmaticSelection, true);
        m_model->clearList([this] { m_listener->clearList(); });
    }
    m_selectedIndex = -1;
    m_rowMenuEntry = -1;
    updateFilterCount();
    scheduleStatus();
}

// --- finding -------------------------------------------------------------------------------

void TVellumarkForm::Copy1Click() {
    // The window's Ctrl+C reaches here before the call-stack pane sees it.
    QPlainTextEdit* pane = m_ui->lbxCallStack;
    if (pane->hasFocus() && pane->textCursor().hasSelection()) {
        pane->copy();
        return;
    }
    const int row = selectedRow();
    if (row >= 0)
        QGuiApplication::clipboard()->setText(copyText(m_list.entry(m_model->entryAt(row))));
}

void TVellumarkForm::Copy2Click() {
    if (const std::optional<std::size_t> entry = rowMenuEntry())
        QGuiApplication::clipboard()->setText(copyText(m_list.entry(*entry)));
}

void TVellumarkForm::Copymessage1Click() {
    if (const std::optional<std::size_t> entry = rowMenuEntry())
        QGuiApplication::clipboard()->setText(messageText(m_list.entry(*entry)));
}

void TVellumarkForm::Copyfileandline1Click() {
    if (const std::optional<std::size_t> entry = rowMenuEntry())
        QGuiApplication::clipboard()->setText(fileAndLineText(m_list.entry(*entry)));
}

std::optional<std::size_t> TVellumarkForm::rowMenuEntry() const {
    // A New log since the menu opened took the entry away.
    if (m_rowMenuEntry < 0 || static_cast<std::size_t>(m_rowMenuEntry) >= m_model->entryCount())
        return std::nullopt;
    return static_cast<std::size_t>(m_rowMenuEntry);
}

void TVellumarkForm::Find1Click() {
    m_ui->pnlFilter->show();
    m_ui->edtFilter->setFocus(Qt::ShortcutFocusReason);
    m_ui->edtFilter->selectAll();
}

void TVellumarkForm::edtFilterChange() {
    std::vector<std::string> words;
    for (const QString& word :
         m_ui->edtFilter->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        words.push_back(word.toStdString());
    relayRows([&] { m_model->setFilter(TTextFilter(std::move(words))); });
}

void TVellumarkForm::edtFilterReturn() {
    m_ui->lbxErrors->setFocus(Qt::OtherFocusReason);
    if (m_model->rowCount() > 0)
        selectRow(0, true);
}

void TVellumarkForm::CloseFilterClick() {
    m_ui->edtFilter->clear();
    // The list takes the focus before the bar goes, so that it never passes through another
    // control on the way (a screen reader would name it).
    m_ui->lbxErrors->setFocus(Qt::OtherFocusReason);
    m_ui->pnlFilter->hide();
}

void TVellumarkForm::applyViewChoices() {
    showViewChoices(m_settings);
    m_viewShown = m_settings;
    m_ui->StatusBar1->setVisible(m_settings.StatusBar);
    m_ui->dockSource->setVisible(m_settings.SourcePane);
    m_model->setGrouped(m_settings.GroupIdentical);
    m_model->setKinds(kindsOf(m_settings));
    updateFilterCount();
}

void TVellumarkForm::showViewChoices(const TSettings& choices) {
    for (const TViewChoice& choice : m_viewChoices)
        choice.action->setChecked(choices.*choice.value);
}

template <class Apply> void TVellumarkForm::changeViewChoices(Apply&& apply) {
    // The actions have flipped their check marks already.
    TSettings chosen = m_viewShown;
    for (const TViewChoice& choice : m_viewChoices)
        chosen.*choice.value = choice.action->isChecked();
    try {
        apply(chosen);
    } catch (...) {
        // The view stays as it was (memory ran out); so do the marks.
        showViewChoices(m_viewShown);
        throw;
    }
    const TSettings before = std::exchange(m_viewShown, chosen);
    for (const TViewChoice& choice : m_viewChoices)
        if (chosen.*choice.value != before.*choice.value)
            storeViewChoice(choice.value, chosen.*choice.value);
}

void TVellumarkForm::Groupidenticalreports1Click() {
    changeViewChoices(
        [this](const TSettings& chosen) { relayRows([&] { m_model->setGrouped(chosen.GroupIdentical); }); });
}

void TVellumarkForm::KindsClick() {
    changeViewChoices(
        [this](const TSettings& chosen) { relayRows([&] { m_model->setKinds(kindsOf(chosen)); }); });
}

void TVellumarkForm::Nexterror1Click() {
    nextError(true);
}

void TVellumarkForm::Previouserror1Click() {
    nextError(false);
}

void TVellumarkForm::nextError(bool forward) {
    const int selected = selectedRow();
    const std::optional<std::size_t> from =
        selected < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(selected));
    const std::optional<std::size_t> row = m_model->nextErrorRow(from, forward);
    if (!row) {
        if (m_ui->StatusBar1->isVisible())
            m_ui->StatusBar1->showMessage(kNoFurtherError, kNoFurtherErrorMs);
        return;
    }
    // As a click does, but the keyboard focus stays where it is.
    selectRow(static_cast<int>(*row), true);
}

void TVellumarkForm::Statusbar1Click() {
    changeViewChoices([this](const TSettings& chosen) { m_ui->StatusBar1->setVisible(chosen.StatusBar); });
}

void TVellumarkForm::Source1Click() {
    changeViewChoices([this](const TSettings& chosen) { m_ui->dockSource->setVisible(chosen.SourcePane); });
    showSourcePlace();
}

void TVellumarkForm::updateFilterCount() {
    m_ui->lblFilterCount->setText(
        shownOfTotalText(m_model->shownRows().rowCount(), m_model->shownRows().totalRows(), QLocale()));
}

void TVellumarkForm::scheduleStatus() {
    if (m_statusTimer->isActive())
        return;
    const qint64 since = m_sinceStatus.isValid() ? m_sinceStatus.elapsed() : kStatusIntervalMs;
    m_statusTimer->start(static_cast<int>(std::max<qint64>(0, kStatusIntervalMs - since)));
}

void TVellumarkForm::updateStatus() {
    m_sinceStatus.start();
    const TShownRows& rows = m_model->shownRows();
    // Where the selected entry came from.
    std::string peer;
    if (m_selectedIndex >= 0 && static_cast<std::size_t>(m_selectedIndex) < m_list.count())
        peer = m_list.entry(static_cast<std::size_t>(m_selectedIndex)).Peer;
    m_statusLabel->setText(statusText(m_listenPort, m_openConnections, m_model->entryCount(),
                                      {rows.rowCount(), rows.totalRows(), rows.grouped()}, QLocale()) +
                           networkStatusText({m_refused, m_notTaken, std::move(peer)}, QLocale()));
}

void TVellumarkForm::popupRowMenu(const QPoint& viewportPos) {
    const QModelIndex index = m_ui->lbxErrors->indexAt(viewportPos);
    if (!index.isValid())
        return;
    selectRow(index.row(), true);
    // The items act on this row's entry, even when a newer entry is selected meanwhile.
    m_rowMenuEntry = static_cast<std::int64_t>(m_model->entryAt(index.row()));
    m_popupMenu->popup(m_ui->lbxErrors->viewport()->mapToGlobal(viewportPos));
}

bool TVellumarkForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu &&
        (watched == m_ui->lbxErrors || watched == m_ui->lbxErrors->viewport())) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        // From the keyboard the menu belongs to the selected row, wherever the mouse is.
        QPoint pos = menuEvent->pos();
        if (menuEvent->reason() != QContextMenuEvent::Mouse) {
            const int row = selectedRow();
            if (row < 0)
                return true;
            pos = m_ui->lbxErrors->visualRect(m_model->index(row)).center();
        } else if (watched == m_ui->lbxErrors) {
            pos = m_ui->lbxErrors->viewport()->mapFrom(m_ui->lbxErrors, pos);
        }
        m_guard.run([&] { popupRowMenu(pos); });
        return true;
    }
    // Return on a row opens its place in the editor (the filter's Return is the line edit's).
    if (watched == m_ui->lbxErrors && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            m_guard.run([this] { openSourceInEditor(true); });
            return true;
        }
    }
    // A click on a frame line shows its place; a double-click opens it too. A drag that selects
    // text is no click.
    if (watched == m_ui->lbxCallStack->viewport()) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton &&
            !m_ui->lbxCallStack->textCursor().hasSelection())
            m_guard.run([&] { showFrameSource(mouse->position().toPoint()); });
        if (event->type() == QEvent::MouseButtonDblClick && mouse->button() == Qt::LeftButton)
            m_guard.run([&] {
                showFrameSource(mouse->position().toPoint());
                openSourceInEditor(true);
            });
    }
    // The height the user gives the source pane: the separator is dragged on the window itself.
    if (watched == this &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease))
        m_draggingSeparator = event->type() == QEvent::MouseButtonPress;
    if (watched == m_ui->dockSource && event->type() == QEvent::Resize && m_draggingSeparator)
        m_sourceHeight = m_ui->dockSource->height();
    // Esc belongs to the bar only while it is shown.
    if (watched == m_ui->pnlFilter && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        m_closeFilter->setEnabled(event->type() == QEvent::Show);
    return QMainWindow::eventFilter(watched, event);
}

// --- the log -------------------------------------------------------------------------------

void TVellumarkForm::Savelogas1Click() {
    const QString path = m_saveDialog.choose();
    if (path.isEmpty())
        return;
    // Entries that arrived while the dialog was open are part of the log.
    flushRows();
    saveLog(path, m_list, logFormFor(path, m_saveDialog.reportsTypeChosen()));
}

// --- opening files of reports ---------------------------------------------------------------

void TVellumarkForm::Open1Click() {
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, QStringLiteral("Open Vellumark Reports"), QString(),
                                      QStringLiteral("Vellumark reports (*.jsonl);;All files (*)"), nullptr,
                                      QFileDialog::DontUseNativeDialog);
    openFiles(paths);
}

void TVellumarkForm::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TVellumarkForm::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    openFiles(paths);
}

void TVellumarkForm::openFiles(const QStringList& paths) {
    if (m_closed)
        return;
    m_waitingLoads << paths;
    if (!m_loader)
        startNextLoad();
}

void TVellumarkForm::startNextLoad() {
    if (m_waitingLoads.isEmpty())
        return;
    std::vector<std::string> paths;
    for (const QString& path : std::as_const(m_waitingLoads))
        paths.push_back(QFile::encodeName(path).toStdString());
    m_waitingLoads.clear();
    TReportLoader::THooks hooks;
    hooks.append = [relay = m_listener.get()](std::span<const TJsonEntries> entries) {
        return relay->appendEntries(entries);
    };
    hooks.expect = [relay = m_listener.get()](std::size_t entries, std::size_t fieldBytes) {
        relay->expectEntries(entries, fieldBytes);
    };
    hooks.beforeRead = m_beforeLoadRead;
    // The status bar shows itself for the load, hidden or not.
    m_ui->StatusBar1->setVisible(true);
    m_loadBar->show();
    m_loadCancel->show();
    m_loader = std::make_unique<TReportLoader>(std::move(paths), std::move(hooks));
    updateLoadProgress();
    m_loadTimer->start();
}

void TVellumarkForm::updateLoadProgress() {
    if (!m_loader)
        return;
    // The finished flag is read first: every outcome is queued before it is set.
    const TReportLoader* const loader = m_loader.get();
    const bool finished = loader->finished();
    const std::vector<TLoadOutcome> outcomes = m_loader->takeOutcomes();
    if (!outcomes.empty())
        flushRows();
    for (const TLoadOutcome& outcome : outcomes)
        for (const std::string& message : loadMessages(outcome))
            m_guard.run([&] { throw EVellumarkError(message); });
    // An error box runs an event loop, in which this load may have ended already.
    if (m_loader.get() != loader)
        return;
    if (finished) {
        loadFinished();
        return;
    }
    const std::uint64_t size = m_loader->currentSize();
    const std::uint64_t read = m_loader->bytesRead();
    // The bar counts in KiB, so that a file of many GiB fits its int.
    m_loadBar->setRange(0, size == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(size >> 10, INT32_MAX)));
    m_loadBar->setValue(static_cast<int>(std::min<std::uint64_t>(read >> 10, INT32_MAX)));
    const QString name =
        QFileInfo(QFile::decodeName(QByteArray::fromStdString(m_loader->currentPath()))).fileName();
    m_loadBar->setFormat(QStringLiteral("%1: %2 MB read, %3 entries added")
                             .arg(name)
                             .arg(static_cast<double>(read) / 1e6, 0, 'f', 1)
                             .arg(m_loader->entriesAdded()));
}

void TVellumarkForm::loadFinished() {
    m_loadTimer->stop();
    m_loader.reset();
    m_loadBar->hide();
    m_loadCancel->hide();
    m_ui->StatusBar1->setVisible(m_ui->Statusbar1->isChecked());
    flushRows();
    startNextLoad();
}

// --- other commands ------------------------------------------------------------------------

void TVellumarkForm::Options1Click() {
    if (m_optionsDialog)
        m_optionsDialog->exec();
}

void TVellumarkForm::Exit1Click() {
    close();
}

void TVellumarkForm::AboutVellumark1Click() {
    TMessageBox box(QMessageBox::Information, QStringLiteral("Information"),
                    QStringLiteral("Vellumark v1.0\n\nWritten by the Vellumark developers."), QMessageBox::Ok,
                    this);
    box.setObjectName(QStringLiteral("AboutBox"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

// --- placement -----------------------------------------------------------------------------

void TVellumarkForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    m_guard.run([this] { VellumarkFormShow(); });
}

void TVellumarkForm::VellumarkFormShow() {
    m_placement.placeOnFirstShow();
    // The pane's height as it was left, but never more than a third of the window's: the list
    // keeps the most of a small window, and the height chosen is kept for a larger one.
    if (m_sourceHeight > 0)
        resizeDocks({m_ui->dockSource}, {std::min(m_sourceHeight, height() / 3)}, Qt::Vertical);
}

bool TVellumarkForm::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    m_placement.nativeEvent(eventType, message);
    return QMainWindow::nativeEvent(eventType, message, result);
}

void TVellumarkForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        m_model->setErrorColour(errorRed(m_ui->lbxErrors->palette()));
}

// --- closing -------------------------------------------------------------------------------

void TVellumarkForm::closeEvent(QCloseEvent* event) {
    // An error box during the close runs an event loop; a second close request meanwhile must not
    // release or store anything again.
    if (!m_closed) {
        m_closed = true;
        VellumarkFormClose();
    }
    event->accept();
}

void TVellumarkForm::VellumarkFormClose() {
    const QRect frame = m_placement.outerGeometry();
    // A load, listening and the open connections end with the window; the list is this thread's
    // then.
    m_waitingLoads.clear();
    m_loader.reset();
    m_guard.run([this] { listener().stop(); });
    {
        const QScopedValueRollback<bool> programmatic(m_programmaticSelection, true);
        m_model->clearList();
        m_selectedIndex = -1;
    }
    // A geometry that cannot be stored is reported, and the window closes all the same: a
    // read-only settings folder must not keep the program from being quit.
    m_guard.run([&] { storeGeometry(frame.left(), frame.top(), frame.height(), frame.width()); });
    if (m_sourceHeight > 0 && m_sourceHeight != m_settings.SourceHeight)
        m_guard.run([&] { storeSourceHeight(m_sourceHeight); });
}

// --- the source pane -----------------------------------------------------------------------

void TVellumarkForm::startSourceReaders(std::function<void(const std::string& path)> beforeRead) {
    // The readers before go first: they hand nothing over once they are gone.
    m_sourceReaders.reset();
    {
        const std::lock_guard lock(m_sourceMailbox->mutex);
        m_sourceMailbox->result.reset();
        m_sourceMailbox->prepared.reset();
    }
    TSourceReaders::TOptions options;
    options.beforeRead = std::move(beforeRead);
    m_sourceReaders = std::make_unique<TSourceReaders>(std::move(options));
    ++m_sourceReadersStarted;
    m_sourceGeneration = 0;
    m_sourceReading = false;
}

void TVellumarkForm::setBeforeSourceRead(std::function<void(const std::string& path)> hook) {
    startSourceReaders(std::move(hook));
}

void TVellumarkForm::sourceChoicesStored(const TSettings& choices) {
    m_settings.SourceServers = choices.SourceServers;
    m_settings.SourceLocals = choices.SourceLocals;
    m_settings.Editor = choices.Editor;
    m_guard.run([this] { showSourcePlace(); });
}

void TVellumarkForm::showEntrySource(std::size_t entry) {
    const TErrorEntryView view = m_list.entry(entry);
    TSourcePlace place;
    place.file = std::string(view.FileName);
    place.line = lineOf(view.LineNumber);
    if (!view.Peer.empty())
        place.peer = std::string(view.Peer);
    place.error = m_list.kind(entry) == TErrorKind::Error;
    place.valid = true;
    m_sourcePlace = std::move(place);
    m_openWhenRead = false;
    showSourcePlace();
}

void TVellumarkForm::showFrameSource(const QPoint& viewportPos) {
    // The entry whose stack the pane shows is gone after a New log.
    if (!m_stackEntry || m_stackGeneration != m_list.generation() || *m_stackEntry >= m_list.count())
        return;
    const int number = m_ui->lbxCallStack->cursorForPosition(viewportPos).block().blockNumber();
    const TErrorEntryView view = m_list.entry(*m_stackEntry);
    const std::optional<TFramePlace> frame = parseFrameLine(stackLine(view.CallStack, number));
    if (!frame)
        return;
    TSourcePlace place = m_sourcePlace;
    place.file = std::string(frame->File);
    place.line = frame->Line;
    const bool same =
        m_sourcePlace.valid && place.file == m_sourcePlace.file && place.line == m_sourcePlace.line;
    m_sourcePlace = std::move(place);
    // A second click on the line shown or read changes nothing.
    if (same && (m_sourceReading || !m_ui->pnlSource->shownFile().isEmpty()))
        return;
    m_openWhenRead = false;
    showSourcePlace();
}

void TVellumarkForm::showSourcePlace() {
    if (!m_viewShown.SourcePane || !m_sourcePlace.valid) {
        m_sourceReaders->supersede();
        showSourceMessage({});
        return;
    }
    const std::optional<std::string_view> peer =
        m_sourcePlace.peer ? std::optional<std::string_view>(*m_sourcePlace.peer) : std::nullopt;
    const TLocalPath local = mapReportedPath(m_sourcePlace.file, mappingsOf(m_settings), peer);
    if (!local.found()) {
        m_sourceReaders->supersede();
        showSourceMessage(fromBytes(local.message));
        return;
    }
    // The reader hands its result over through the mailbox, whose lock orders it, and wakes this
    // thread through the mailbox's descriptor. It is called only while the readers exist. Before
    // that it builds the text of the window, unless the pane holds that window already.
    const auto deliver = [mailbox = m_sourceMailbox](std::uint64_t generation, TSourceResult result) {
        {
            const std::lock_guard lock(mailbox->mutex);
            mailbox->result.emplace(generation, std::move(result));
        }
        mailbox->wakeup.signal();
    };
    const auto prepare =
        [mailbox = m_sourceMailbox, readers = m_sourceReadersStarted, font = m_ui->pnlSource->text()->font(),
         shown = m_ui->pnlSource->shownDigest()](std::uint64_t generation, const TSourceResult& result) {
            if (!result.window || sourceWindowDigest(*result.window) == shown)
                return;
            TSourceMailbox::TPrepared prepared{readers, generation, prepareSourceText(*result.window, font)};
            const std::lock_guard lock(mailbox->mutex);
            mailbox->prepared = std::move(prepared);
        };
    const TSourceReaders::TTicket ticket =
        m_sourceReaders->request(local.path, m_sourcePlace.line, deliver, prepare);
    m_sourceGeneration = ticket.generation;
    m_sourceReading = true;
    m_sourceRegularFile = false;
    m_ui->pnlSource->showReading(ticket.start == TSourceReaders::TStart::AllReadersBusy);
    updateEditorAction();
}

void TVellumarkForm::takeSourceResult() {
    std::optional<std::pair<std::uint64_t, TSourceResult>> taken;
    std::optional<TSourceMailbox::TPrepared> prepared;
    {
        const std::lock_guard lock(m_sourceMailbox->mutex);
        taken.swap(m_sourceMailbox->result);
        // A text prepared for a later request stays for its result.
        if (taken && m_sourceMailbox->prepared &&
            (m_sourceMailbox->prepared->readers != m_sourceReadersStarted ||
             m_sourceMailbox->prepared->generation <= taken->first))
            prepared.swap(m_sourceMailbox->prepared);
    }
    // A result for a place the pane has left since is dropped.
    if (!taken || !m_sourceReading || taken->first != m_sourceGeneration)
        return;
    TSourceResult& result = taken->second;
    if (!result.window) {
        m_openWhenRead = false;
        showSourceMessage(fromBytes(result.message));
        return;
    }
    m_sourceReading = false;
    const QColor mark =
        m_sourcePlace.error && m_settings.ErrorsRed ? errorRed(m_ui->lbxErrors->palette()) : QColor();
    TPreparedSourceText text;
    if (prepared && prepared->readers == m_sourceReadersStarted && prepared->generation == taken->first)
        text = std::move(prepared->text);
    m_ui->pnlSource->showWindow(QFile::decodeName(QByteArray::fromStdString(result.path)), *result.window,
                                result.line, mark, std::move(text));
    m_sourceRegularFile = true;
    updateEditorAction();
    if (std::exchange(m_openWhenRead, false))
        openSourceInEditor(false);
}

void TVellumarkForm::showSourceMessage(const QString& message) {
    m_sourceReading = false;
    m_sourceRegularFile = false;
    m_ui->pnlSource->showMessage(message);
    updateEditorAction();
}

void TVellumarkForm::updateEditorAction() {
    m_ui->Openineditor1->setEnabled(!m_ui->pnlSource->shownFile().isEmpty());
}

void TVellumarkForm::Openineditor1Click() {
    openSourceInEditor(false);
}

void TVellumarkForm::openSourceInEditor(bool whenRead) {
    if (whenRead && m_sourceReading) {
        m_openWhenRead = true;
        return;
    }
    const TSourcePane* pane = m_ui->pnlSource;
    if (pane->shownFile().isEmpty())
        return;
    const TEditorStart start = openInEditor(QString::fromStdString(m_settings.Editor),
                                            {pane->shownFile(), pane->shownLine(), m_sourceRegularFile});
    using O = TEditorStart::TOutcome;
    switch (start.outcome) {
    case O::Started:
        return;
    case O::NoEditor:
        if (auto* options = qobject_cast<TfrmOptions*>(m_optionsDialog.data()))
            options->selectPage(QStringLiteral("Source"));
        if (m_optionsDialog)
            m_optionsDialog->exec();
        return;
    case O::NoFile:
    case O::Failed:
        throw EVellumarkError(start.message.toStdString());
    }
}

} // namespace vellumark
