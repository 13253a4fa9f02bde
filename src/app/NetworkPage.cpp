/*
 * Turns the listen address and allow list of a TSettings into radio buttons and text fields, and
 * back. showChoices fills the widgets; choices reads them into a fresh TSettings, throwing
 * EVellumarkError at the first entry that does not parse. User edits are passed on through the
 * changed signal, without being checked until choices is called.
 */
#include "app/NetworkPage.h"

#include "app/Text.h"
#include "common/PeerAddress.h"
#include "common/VellumarkError.h"
#include "platform/AllowList.h"
#include "ui_NetworkPage.h"

#include <QPlainTextEdit>

#include <string>

namespace vellumark {

namespace {

// Kept in ListenAddress in place of an address; showChoices and choices must agree on it for the
// choice to survive a round trip.
constexpr const char* kThisMachine = "local";

} // namespace

TNetworkPage::TNetworkPage(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::TNetworkPage>()) {
    m_ui->setupUi(this);
    const auto setEnabled = [this] { m_ui->edtListenAddress->setEnabled(m_ui->rbOneAddress->isChecked()); };
    setEnabled();
    // Switching buttons toggles two of them, one off and one on; emitting only for the checked one
    // announces a switch once.
    for (QRadioButton* button : {m_ui->rbEveryAddress, m_ui->rbThisMachine, m_ui->rbOneAddress})
        connect(button, &QRadioButton::toggled, this, [this, setEnabled](bool checked) {
            setEnabled();
            if (checked)
                emit changed();
        });
    // textEdited ignores setText, whereas the textChanged below also fires when showChoices
    // replaces the list.
    connect(m_ui->edtListenAddress, &QLineEdit::textEdited, this, &TNetworkPage::changed);
    connect(m_ui->memAllow, &QPlainTextEdit::textChanged, this, &TNetworkPage::changed);
}

TNetworkPage::~TNetworkPage() = default;

void TNetworkPage::showChoices(const TSettings& settings) {
    const std::string& address = settings.ListenAddress;
    (address.empty()           ? m_ui->rbEveryAddress
     : address == kThisMachine ? m_ui->rbThisMachine
                               : m_ui->rbOneAddress)
        ->setChecked(true);
    m_ui->edtListenAddress->setText(address.empty() || address == kThisMachine ? QString()
                                                                               : fromBytes(address));
    QString lines;
    for (const std::string& entry : settings.Allow)
        lines += fromBytes(entry) + '\n';
    m_ui->memAllow->setPlainText(lines);
}

// Only ListenAddress and Allow are filled in; the other fields keep their defaults, so a caller
// must not store the result as a whole.
TSettings TNetworkPage::choices() const {
    TSettings choices;
    if (m_ui->rbThisMachine->isChecked()) {
        choices.ListenAddress = kThisMachine;
    } else if (m_ui->rbOneAddress->isChecked()) {
        choices.ListenAddress = m_ui->edtListenAddress->text().trimmed().toStdString();
        if (!parsePeerAddress(choices.ListenAddress)) {
            m_ui->edtListenAddress->setFocus();
            throw EVellumarkError("Not an IPv4 or IPv6 address: '" + choices.ListenAddress + "'");
        }
    }
    for (const QString& line : m_ui->memAllow->toPlainText().split('\n')) {
        const std::string entry = line.trimmed().toStdString();
        // showChoices ends each entry with a newline, so two entries come back as three lines, the
        // last one empty and skipped here.
        if (entry.empty())
            continue;
        if (!platform::parseNetwork(entry)) {
            m_ui->memAllow->setFocus();
            throw EVellumarkError("Not an address or network: '" + entry + "'");
        }
        choices.Allow.push_back(entry);
    }
    // Checked after the loop, so blank lines do not count towards the limit.
    if (choices.Allow.size() > kMaxSettingListLength)
        throw EVellumarkError("At most " + std::to_string(kMaxSettingListLength) + " addresses or networks");
    return choices;
}

} // namespace vellumark
