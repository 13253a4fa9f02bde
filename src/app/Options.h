#pragma once

#include "app/ErrorBox.h"
#include "settings/Settings.h"

#include <QDialog>
#include <QPoint>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

class QButtonGroup;
class QCheckBox;
class QKeyEvent;

namespace Ui {
class TfrmOptions;
}

namespace vellumark {

class TNetworkPage;
class TSourcePage;

// The options dialog: the four choices this program stores (placement style, errors red, listen
// on start, stay on top) and, for information, the interpreter's own debugger settings read from
// php3.ini in the interpreter's folder. Created once, right after the main window; its controls
// are filled only then, so whatever the user leaves in them is shown again at the next showing.
class TfrmOptions : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinPort = 1;
    static constexpr int kMaxPort = 16384;
    // The folder is kept as it would fit a 255-character buffer with its terminating zero.
    static constexpr std::size_t kMaxDirectoryLength = 254;

    // interpreterConfigDirectory is the interpreter's configuration folder, where php3.ini is looked
    // for; the controls are filled from settings, read only here. An error while filling them (a
    // refused store of the defaults) is shown in the error box at once.
    TfrmOptions(QWidget* parent, std::string interpreterConfigDirectory,
                const TSettings& settings = Settings);
    ~TfrmOptions() override;

    // The selected item of the "Position" group: 0 to 2, or -1 when none is selected.
    int itemIndex() const;
    // Selects the item, clamped into -1 to 2; -1 selects none.
    void setItemIndex(int index);

    void setVisible(bool visible) override;

    TNetworkPage* networkPage() const { return m_networkPage; }
    TSourcePage* sourcePage() const { return m_sourcePage; }

    // Makes the page whose tab reads title the current one; another title changes nothing.
    void selectPage(const QString& title);

signals:
    // Apply or OK stored changed Network choices; the main window puts them in force.
    void networkChoicesStored(const vellumark::TSettings& choices);
    // Apply or OK stored changed Source choices (SourceServers, SourceLocals, Editor); the main
    // window puts them in force.
    void sourceChoicesStored(const vellumark::TSettings& choices);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void frmOptionsCreate(const TSettings& settings);
    void SetApplyButton();
    void btnApplyClick();
    void btnOKClick();
    void btnCancelClick();

    // The check boxes of "Trace Settings" and the values they stand for.
    struct TChoiceBox {
        QCheckBox* box;
        bool TSettings::*value;
    };
    std::span<const TChoiceBox> choiceBoxes() const { return m_choiceBoxes; }
    void showChoices(const TSettings& choices);
    TSettings choices() const;
    void storeChoices();
    void placeBeforeShowing();

    std::unique_ptr<Ui::TfrmOptions> m_ui;
    // Every handler runs guarded: an error ends it and is shown in the error box.
    THandlerGuard m_guard{this};
    QButtonGroup* m_positionGroup = nullptr;
    std::string m_interpreterConfigDirectory;
    TChoiceBox m_choiceBoxes[3];
    // The Network page, and the choices it showed or stored last: only a change is stored.
    TNetworkPage* m_networkPage = nullptr;
    TSettings m_networkStored;
    // The Source page, and the choices it showed or stored last.
    TSourcePage* m_sourcePage = nullptr;
    TSettings m_sourceStored;
    bool m_wasShown = false;
    QPoint m_closedAt;
};

} // namespace vellumark
