#pragma once

#include "app/Editor.h"
#include "settings/Settings.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QTableWidgetItem;

namespace Ui {
class TSourcePage;
}

namespace vellumark {

// The options dialog's "Source" page: the folder mappings, a server folder with the local folder
// that holds the same files, and the command line that opens a file at a line in the user's
// editor, with a ready one for each editor found on the search path.
class TSourcePage : public QWidget {
    Q_OBJECT
public:
    // searchPath is a PATH value: the presets offered are those whose program it holds.
    explicit TSourcePage(QWidget* parent = nullptr, const QString& searchPath = qEnvironmentVariable("PATH"));
    ~TSourcePage() override;

    // Fills the controls from the settings' SourceServers, SourceLocals and Editor.
    void showChoices(const TSettings& settings);
    // The choices in the controls, as settings values: one pair per row, a row with both cells
    // empty left out; a cell or command line of blanks alone counts as empty, any other is kept as
    // typed. Throws EVellumarkError for a row with one side empty ("Folder mapping 2 has no local
    // folder"), a line break in a value, or more mappings than the settings keep; the cell (or the
    // command line) at fault gets the focus.
    TSettings choices() const;

    // The presets the editor box offers, "Custom" not counted.
    const std::vector<TEditorPreset>& presets() const { return m_presets; }

signals:
    // The user changed a control.
    void changed();

private:
    void addMapping();
    void removeMapping();
    void chooseLocalFolder();
    void presetActivated(int index);
    void editorEdited(const QString& text);
    void updateButtons();
    // Selects the preset whose command line is text, else "Custom".
    void selectPresetFor(const QString& text);
    void appendRow(const std::string& server, const std::string& local);
    QTableWidgetItem* cell(int row, int column) const;

    std::unique_ptr<Ui::TSourcePage> m_ui;
    std::vector<TEditorPreset> m_presets;
    // The stored command line as it was shown: kept byte for byte while its text is not changed.
    std::string m_shownEditor;
    bool m_filling = false;
};

} // namespace vellumark
