#include "app/Options.h"

#include "app/ErrorBox.h"
#include "app/NetworkPage.h"
#include "app/SourcePage.h"
#include "app/SpinEdit.h"
#include "app/Text.h"
#include "common/AsciiText.h"
#include "common/VellumarkError.h"
#include "platform/IniFile.h"
#include "settings/Settings.h"
#include "ui_Options.h"

#include <QButtonGroup>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMargins>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vellumark {

namespace {

constexpr const char* kInterpreterIniName = "/php3.ini";
constexpr const char* kDebuggerSection = "Debugger";
constexpr const char* kPortKey = "debugger.port";
constexpr const char* kEnabledKey = "debugger.enabled";

constexpr int kNoItem = -1;
constexpr int kLastItem = 2;

// The values of settings the Source page shows and stores.
TSettings sourceChoicesOf(const TSettings& settings) {
    TSettings choices;
    choices.SourceServers = settings.SourceServers;
    choices.SourceLocals = settings.SourceLocals;
    choices.Editor = settings.Editor;
    return choices;
}

bool sameSourceChoices(const TSettings& a, const TSettings& b) {
    return a.SourceServers == b.SourceServers && a.SourceLocals == b.SourceLocals && a.Editor == b.Editor;
}

} // namespace

TfrmOptions::TfrmOptions(QWidget* parent, std::string interpreterConfigDirectory, const TSettings& settings)
    : QDialog(parent), m_ui(std::make_unique<Ui::TfrmOptions>()),
      m_interpreterConfigDirectory(std::move(interpreterConfigDirectory)) {
    m_ui->setupUi(this);
    m_choiceBoxes[0] = {m_ui->CheckBox2, &TSettings::ErrorsRed};
    m_choiceBoxes[1] = {m_ui->CheckBox3, &TSettings::ListenOnStart};
    m_choiceBoxes[2] = {m_ui->CheckBox4, &TSettings::StayOnTop};
    // A fixed dialog frame with the system menu and the close box alone.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    m_positionGroup = new QButtonGroup(this);
    m_positionGroup->addButton(m_ui->rbScreenCentre, 0);
    m_positionGroup->addButton(m_ui->rbLastPosition, 1);
    m_positionGroup->addButton(m_ui->rbBottomOfScreen, 2);

    const auto handler = [this](void (TfrmOptions::*method)()) { return m_guard.slot(this, method); };

    m_networkPage = new TNetworkPage(this);
    m_ui->PageControl1->addTab(m_networkPage, QStringLiteral("Network"));
    m_networkPage->showChoices(settings);
    m_networkStored.ListenAddress = settings.ListenAddress;
    m_networkStored.Allow = settings.Allow;
    connect(m_networkPage, &TNetworkPage::changed, this, handler(&TfrmOptions::SetApplyButton));

    m_sourcePage = new TSourcePage(this);
    m_ui->PageControl1->addTab(m_sourcePage, QStringLiteral("Source"));
    m_sourcePage->showChoices(settings);
    m_sourceStored = sourceChoicesOf(settings);
    connect(m_sourcePage, &TSourcePage::changed, this, handler(&TfrmOptions::SetApplyButton));
    // The added pages' controls come before the dialog's buttons, as the General page's do; each
    // page keeps its own order.
    QWidget* previous = m_ui->CheckBox4;
    for (QWidget* page : {static_cast<QWidget*>(m_networkPage), static_cast<QWidget*>(m_sourcePage)}) {
        QList<QWidget*> stops;
        for (QWidget* w = page->nextInFocusChain(); w != page; w = w->nextInFocusChain())
            if (page->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus))
                stops << w;
        for (QWidget* stop : stops) {
            QWidget::setTabOrder(previous, stop);
            previous = stop;
        }
    }

    // The change handler is attached before the controls are filled: filling them enables Apply.
    // Losing the selection (item -1) is no click of the group, so only a newly checked item counts.
    connect(m_positionGroup, &QButtonGroup::idToggled, this,
            [setApply = handler(&TfrmOptions::SetApplyButton)](int, bool checked) {
                if (checked)
                    setApply();
            });
    connect(m_ui->CheckBox1, &QCheckBox::toggled, this, handler(&TfrmOptions::SetApplyButton));
    for (const TChoiceBox& choice : choiceBoxes())
        connect(choice.box, &QCheckBox::toggled, this, handler(&TfrmOptions::SetApplyButton));
    connect(m_ui->Edit1, &QLineEdit::textChanged, this, handler(&TfrmOptions::SetApplyButton));
    connect(m_ui->SpinEdit1, &TSpinEdit::editChanged, this, handler(&TfrmOptions::SetApplyButton));

    connect(m_ui->btnApply, &QPushButton::clicked, this, handler(&TfrmOptions::btnApplyClick));
    connect(m_ui->btnOK, &QPushButton::clicked, this, handler(&TfrmOptions::btnOKClick));
    connect(m_ui->btnCancel, &QPushButton::clicked, this, handler(&TfrmOptions::btnCancelClick));

    // Runs while the main window is not yet shown, so its error box goes to the main window.
    THandlerGuard(parent).run([this, &settings] { frmOptionsCreate(settings); });
}

TfrmOptions::~TfrmOptions() = default;

int TfrmOptions::itemIndex() const {
    return m_positionGroup->checkedId();
}

void TfrmOptions::setItemIndex(int index) {
    index = std::clamp(index, kNoItem, kLastItem);
    if (index == kNoItem) {
        // An exclusive group ignores unchecking its checked button.
        QAbstractButton* checked = m_positionGroup->checkedButton();
        if (!checked)
            return;
        m_positionGroup->setExclusive(false);
        checked->setChecked(false);
        m_positionGroup->setExclusive(true);
        return;
    }
    m_positionGroup->button(index)->setChecked(true);
}

void TfrmOptions::showChoices(const TSettings& choices) {
    setItemIndex(choices.PositionStyle);
    for (const TChoiceBox& choice : choiceBoxes())
        choice.box->setChecked(choices.*choice.value);
}

TSettings TfrmOptions::choices() const {
    TSettings choices;
    choices.PositionStyle = itemIndex();
    for (const TChoiceBox& choice : choiceBoxes())
        choices.*choice.value = choice.box->isChecked();
    return choices;
}

void TfrmOptions::frmOptionsCreate(const TSettings& settings) {
    // A stored Style of -1 stands for "not set up": the dialog shows the defaults, and stores them
    // below when php3.ini is there.
    const bool useDefaults = settings.PositionStyle == -1;
    showChoices(useDefaults ? defaultSettings() : settings);

    const std::string folder = m_interpreterConfigDirectory.substr(0, kMaxDirectoryLength);
    m_ui->Edit1->setText(fromBytes(folder));

    const std::string iniPath = folder + kInterpreterIniName;
    if (!platform::isRegularFile(iniPath))
        return;

    const std::string portText = platform::iniReadString(iniPath, kDebuggerSection, kPortKey, "");
    const std::string enabledText = platform::iniReadString(iniPath, kDebuggerSection, kEnabledKey, "");

    // Text that is no number leaves the port as it is, silently.
    std::int32_t port = 0;
    if (tryStrToInt(portText, port))
        m_ui->SpinEdit1->setValue(std::clamp<std::int32_t>(port, kMinPort, kMaxPort));
    m_ui->CheckBox1->setChecked(equalsIgnoringAsciiCase(enabledText, "TRUE"));

    m_ui->btnApply->setEnabled(false);

    if (useDefaults)
        storeChoices();
}

void TfrmOptions::selectPage(const QString& title) {
    for (int i = 0; i < m_ui->PageControl1->count(); ++i) {
        if (m_ui->PageControl1->tabText(i) == title) {
            m_ui->PageControl1->setCurrentIndex(i);
            return;
        }
    }
}

void TfrmOptions::SetApplyButton() {
    m_ui->btnApply->setEnabled(true);
}

void TfrmOptions::storeChoices() {
    // A Network choice that is no address, or an incomplete folder mapping, stops the store before
    // anything is written; the page at fault is shown with the control that holds it.
    const TSettings network = m_networkPage->choices();
    TSettings source;
    try {
        source = m_sourcePage->choices();
    } catch (const EVellumarkError&) {
        m_ui->PageControl1->setCurrentWidget(m_sourcePage);
        throw;
    }
    SaveSettings(choices());
    if (network.ListenAddress != m_networkStored.ListenAddress || network.Allow != m_networkStored.Allow) {
        SaveNetworkSettings(network);
        m_networkStored.ListenAddress = network.ListenAddress;
        m_networkStored.Allow = network.Allow;
        emit networkChoicesStored(network);
    }
    if (!sameSourceChoices(source, m_sourceStored)) {
        SaveSourceSettings(source);
        m_sourceStored = source;
        emit sourceChoicesStored(source);
    }
}

// A refused store ends these handlers where it arises: the dialog stays open and Apply keeps its
// state.
void TfrmOptions::btnApplyClick() {
    storeChoices();
    m_ui->btnApply->setEnabled(false);
}

void TfrmOptions::btnOKClick() {
    storeChoices();
    m_ui->btnApply->setEnabled(false);
    accept();
}

void TfrmOptions::btnCancelClick() {
    m_ui->btnApply->setEnabled(false);
    reject();
}

void TfrmOptions::keyPressEvent(QKeyEvent* event) {
    // Esc is the Cancel button; the close box (closeEvent, then reject) leaves Apply alone.
    if (event->matches(QKeySequence::Cancel)) {
        m_ui->btnCancel->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfrmOptions::setVisible(bool visible) {
    if (visible && !isVisible())
        placeBeforeShowing();
    QDialog::setVisible(visible);
}

void TfrmOptions::hideEvent(QHideEvent* event) {
    if (m_wasShown)
        m_closedAt = pos();
    QDialog::hideEvent(event);
}

void TfrmOptions::placeBeforeShowing() {
    // QDialog centres itself over its parent at each showing; this one opens centred on the screen
    // the first time and where it was closed after that.
    if (m_wasShown) {
        move(m_closedAt);
        return;
    }
    m_wasShown = true;
    adjustSize();
    QWidget* mainWindow = parentWidget() ? parentWidget()->window() : nullptr;
    QScreen* target = mainWindow ? mainWindow->screen() : QGuiApplication::primaryScreen();
    if (!target)
        return;
    // The frame does not exist yet: take the main window's as its size, as QDialog itself does.
    QMargins frame;
    if (mainWindow && mainWindow->isVisible()) {
        const QRect outer = mainWindow->frameGeometry();
        const QRect inner = mainWindow->geometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                         outer.right() - inner.right(), outer.bottom() - inner.bottom());
    }
    const QSize outerSize = size().grownBy(frame);
    move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, outerSize, target->geometry()).topLeft());
}

} // namespace vellumark
