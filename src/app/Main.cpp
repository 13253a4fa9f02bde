#include "app/Main.h"

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/LogExport.h"
#include "app/Placement.h"
#include "app/Splitter.h"
#include "app/Text.h"
#include "common/VellumarkError.h"
#include "platform/Folders.h"
#include "settings/Settings.h"
#include "ui_Main.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace vellumark {

namespace {

// How long after the first show a frame that the window manager announces still corrects the
// placement; a frame announced later (a window manager started afterwards) leaves the window
// where it is.
constexpr int kPlacementSettleMs = 10000;

// The atom of the window manager's frame extents on the X display, XCB_ATOM_NONE off X11.
xcb_atom_t frameExtentsAtom() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return XCB_ATOM_NONE;
    static constexpr char kName[] = "_NET_FRAME_EXTENTS";
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, false, sizeof kName - 1, kName), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

constexpr int kCallStackWidth = 192;

} // namespace

TVellumarkForm::TVellumarkForm(std::string address, std::uint16_t port, TSettings& settings, QWidget* parent)
    : QMainWindow(parent), m_settings(settings), m_ui(std::make_unique<Ui::TVellumarkForm>()),
      m_model(std::make_unique<TErrorListModel>(m_list)),
      m_serverSocket(std::make_unique<platform::TServerSocket>(std::move(address), port)) {
    m_ui->setupUi(this);

    // The separators of the File menu carry the names of the menu's design.
    const QList<QAction*> fileActions = m_ui->File1->actions();
    int separators = 0;
    for (QAction* action : fileActions)
        if (action->isSeparator())
            action->setObjectName(QStringLiteral("N%1").arg(++separators));

    m_ui->lbxErrors->setModel(m_model.get());
    m_model->setErrorColour(errorRed(m_ui->lbxErrors->palette()));
    connect(m_model.get(), &TErrorListModel::rowsFlushed, this, [this] { selectNewestRow(); });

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
    connect(m_ui->Listen1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Listen1Click));
    connect(m_ui->Options1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Options1Click));
    connect(m_ui->Exit1, &QAction::triggered, this, m_guard.slot(this, &TVellumarkForm::Exit1Click));
    connect(m_ui->AboutVellumark1, &QAction::triggered, this,
            m_guard.slot(this, &TVellumarkForm::AboutVellumark1Click));

    // A click also reaches a row that is already selected (the newest entry, selected by the
    // program); keyboard moves and mouse drags change the selection.
    connect(m_ui->lbxErrors, &TErrorListView::clicked, this,
            m_guard.slot(this, &TVellumarkForm::lbxErrorsClick));
    connect(m_ui->lbxErrors->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_programmaticSelection)
            m_guard.run([this] { lbxErrorsClick(); });
    });

    m_serverSocket->onClientConnect = [this](ConnectionId id) {
        m_guard.run([&] { ServerSocket1ClientConnect(id); });
    };
    m_serverSocket->onClientRead = [this](ConnectionId id, std::string_view bytes) {
        m_guard.run([&] { ServerSocket1ClientRead(id, bytes); });
    };
    m_serverSocket->onClientDisconnect = [this](ConnectionId id) {
        m_guard.run([&] { ServerSocket1ClientDisconnect(id); });
    };
    m_serverSocket->onError = [this](const std::string& message) {
        m_guard.run([&] { ServerSocket1Error(message); });
    };

    m_ui->lbxCallStack->setFocus();

    m_guard.run([this] { VellumarkFormCreate(); });
}

TVellumarkForm::~TVellumarkForm() {
    // The socket goes first: nothing may reach the assemblers or the list while they go.
    m_serverSocket->onClientConnect = nullptr;
    m_serverSocket->onClientRead = nullptr;
    m_serverSocket->onClientDisconnect = nullptr;
    m_serverSocket->onError = nullptr;
    m_serverSocket.reset();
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

std::size_t TVellumarkForm::largestTail() const {
    std::size_t largest = 0;
    for (const auto& [id, connection] : m_connections)
        largest = std::max(largest, connection.tailSize());
    return largest;
}

void TVellumarkForm::VellumarkFormCreate() {
    LoadSettings(m_settings, platform::settingsFilePath());
    m_model->setErrorsRed(m_settings.ErrorsRed);
    if (m_settings.StayOnTop)
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
    m_ui->Listen1->setChecked(m_settings.ListenOnStart);
    setListening(m_settings.ListenOnStart);
}

// --- listening -------------------------------------------------------------------------------

void TVellumarkForm::Listen1Click() {
    // The action has flipped its check mark already.
    setListening(m_ui->Listen1->isChecked());
}

void TVellumarkForm::setListening(bool on) {
    if (on) {
        try {
            m_serverSocket->setActive(true);
        } catch (...) {
            // The mark shows whether the program listens; the next Listen tries again.
            m_ui->Listen1->setChecked(false);
            throw;
        }
        return;
    }
    // The connections that are open stay open until their peers close them (an interpreter
    // whose receiver closes first is killed by SIGPIPE), but nothing more is taken from them.
    m_serverSocket->setActive(false);
    m_connections.clear();
}

void TVellumarkForm::ServerSocket1ClientConnect(ConnectionId id) {
    m_connections.try_emplace(id, m_list);
}

void TVellumarkForm::ServerSocket1ClientRead(ConnectionId id, std::string_view bytes) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    it->second.feed(bytes);
    m_model->scheduleFlush();
}

void TVellumarkForm::ServerSocket1ClientDisconnect(ConnectionId id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    try {
        it->second.close();
    } catch (...) {
        m_connections.erase(id);
        throw;
    }
    m_connections.erase(it);
    m_model->scheduleFlush();
}

void TVellumarkForm::ServerSocket1Error(const std::string& message) {
    throw EVellumarkError(message);
}

// --- the error list ------------------------------------------------------------------------

void TVellumarkForm::flushRows() {
    m_model->flush();
}

void TVellumarkForm::selectNewestRow() {
    const int rows = m_model->rowCount();
    if (rows == 0)
        return;
    int row = m_list.selectedIndex();
    if (row < 0 || row >= rows)
        row = rows - 1;
    const QModelIndex index = m_model->index(row);
    const QScopedValueRollback<bool> programmatic(m_programmaticSelection, true);
    m_ui->lbxErrors->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    m_ui->lbxErrors->scrollTo(index);
}

void TVellumarkForm::lbxErrorsClick() {
    const QModelIndexList selected = m_ui->lbxErrors->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return;
    const int row = selected.first().row();
    if (row < 0 || static_cast<std::size_t>(row) >= m_list.count())
        return;
    m_list.setSelectedIndex(row);
    m_ui->lbxCallStack->setPlainText(screenText(m_list.entry(static_cast<std::size_t>(row)).CallStack));
}

void TVellumarkForm::Newlog1Click() {
    flushRows();
    const QScopedValueRollback<bool> programmatic(m_programmaticSelection, true);
    m_model->clearList();
}

// --- the log -------------------------------------------------------------------------------

void TVellumarkForm::Savelogas1Click() {
    if (!m_saveDialog) {
        m_saveDialog = new QFileDialog(this, QStringLiteral("Save Vellumark Log"), QDir::homePath());
        m_saveDialog->setObjectName(QStringLiteral("SaveDialog1"));
        m_saveDialog->setAcceptMode(QFileDialog::AcceptSave);
        m_saveDialog->setFileMode(QFileDialog::AnyFile);
        // "*" rather than "*.*": on Linux "*.*" matches only names with a dot.
        m_saveDialog->setNameFilters({QStringLiteral("Log files (*.log)"),
                                      QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
        m_saveDialog->selectNameFilter(QStringLiteral("Log files (*.log)"));
        m_saveDialog->setDefaultSuffix(QStringLiteral("log"));
        m_saveDialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    }
    if (!m_lastSavePath.isEmpty())
        m_saveDialog->selectFile(m_lastSavePath);
    if (m_saveDialog->exec() != QDialog::Accepted)
        return;
    // The dialog adds its default suffix to every name typed without one; a name that exists (a
    // file without an extension, a device) is meant as typed.
    const QString suffix = m_saveDialog->defaultSuffix();
    m_saveDialog->setDefaultSuffix(QString());
    QStringList files = m_saveDialog->selectedFiles();
    m_saveDialog->setDefaultSuffix(suffix);
    if (files.isEmpty() || !QFileInfo::exists(files.first()))
        files = m_saveDialog->selectedFiles();
    if (files.isEmpty() || files.first().isEmpty())
        return;
    m_lastSavePath = files.first();
    // Entries that arrived while the dialog was open are part of the log.
    flushRows();
    saveLog(m_lastSavePath, m_list);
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
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"),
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
    if (m_settings.PositionStyle != 1 && m_settings.PositionStyle != 2)
        return; // the window system's choice
    // The window is not on the screen yet. Without a window manager, or with one that framed it
    // already, this is the placement; a window manager that frames it later announces its frame,
    // and the placement is made once more from that frame.
    applyPlacement(windowFrameMargins());
    m_frameExtentsAtom = frameExtentsAtom();
    if (m_frameExtentsAtom == XCB_ATOM_NONE)
        return;
    m_placementPending = true;
    QTimer::singleShot(kPlacementSettleMs, this, [this] { m_placementPending = false; });
}

QMargins TVellumarkForm::windowFrameMargins() const {
    if (const QWindow* window = windowHandle())
        return window->frameMargins();
    return QMargins();
}

QRect TVellumarkForm::outerGeometry() const {
    if (const QWindow* window = windowHandle())
        return window->frameGeometry();
    return frameGeometry();
}

void TVellumarkForm::applyPlacement(const QMargins& margins) {
    m_placementMargins = margins;
    if (m_settings.PositionStyle == 1) {
        setGeometry(clientGeometry(lastPositionGeometry(m_settings), margins));
        return;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    QRect outer = bottomStripGeometry(area);
    // The height the window takes (not less than its minimum), read back before the top is set,
    // so that the strip still ends above the gap.
    const QSize inner = innerSize(outer.size(), margins).expandedTo(minimumSize()).boundedTo(maximumSize());
    outer.setHeight(inner.height() + margins.top() + margins.bottom());
    outer.moveTop(bottomStripTop(area, outer.height()));
    setGeometry(clientGeometry(outer, margins));
}

void TVellumarkForm::checkPlacementMargins() {
    if (!m_placementPending || !isVisible())
        return;
    m_placementPending = false;
    // A window the user maximised or minimised meanwhile keeps the state they chose.
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    const QMargins margins = windowFrameMargins();
    if (margins != m_placementMargins)
        m_guard.run([&] { applyPlacement(margins); });
}

bool TVellumarkForm::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    // Qt sends no event when the window manager sets _NET_FRAME_EXTENTS: it only notes that its
    // margins are stale when the property notification passes through here, so look after that.
    // Other notifications are no moment to look: before the property is set, Qt measures the
    // frame from the window tree, which is still being built.
    if (m_placementPending && eventType == "xcb_generic_event_t") {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == m_frameExtentsAtom)
            QMetaObject::invokeMethod(this, &TVellumarkForm::checkPlacementMargins, Qt::QueuedConnection);
    }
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
    const QRect frame = outerGeometry();
    // Listening and the open connections end with the window.
    m_guard.run([this] {
        m_connections.clear();
        m_serverSocket->setActive(false);
        m_serverSocket->closeAllConnections();
    });
    {
        const QScopedValueRollback<bool> programmatic(m_programmaticSelection, true);
        m_model->clearList();
    }
    // A geometry that cannot be stored is reported, and the window closes all the same: a
    // read-only settings folder must not keep the program from being quit.
    m_guard.run([&] { storeGeometry(frame.left(), frame.top(), frame.height(), frame.width()); });
}

} // namespace vellumark
