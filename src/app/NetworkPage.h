#pragma once

#include "settings/Settings.h"

#include <QWidget>

#include <memory>

namespace Ui {
class TNetworkPage;
}

namespace vellumark {

// The options dialog's "Network" page: the address to listen on and who may send.
class TNetworkPage : public QWidget {
    Q_OBJECT
public:
    explicit TNetworkPage(QWidget* parent = nullptr);
    ~TNetworkPage() override;

    // Fills the controls from the settings' ListenAddress and Allow.
    void showChoices(const TSettings& settings);
    // The choices in the controls, as settings values: ListenAddress empty, "local" or the address
    // given; Allow one entry per non-blank line, trimmed. Throws EVellumarkError naming the first
    // text that is no address ("Not an IPv4 or IPv6 address: 'x'") or no address or network
    // ("Not an address or network: 'x'"), and which control holds it gets the focus.
    TSettings choices() const;

signals:
    // The user changed a control.
    void changed();

private:
    std::unique_ptr<Ui::TNetworkPage> m_ui;
};

} // namespace vellumark
