/*
 * Turns the stored folder mappings and editor command line into controls and back into settings
 * values. showChoices fills the table, the preset box and the command line; choices reads them
 * back row by row and throws at the first value it can't accept. Each cell carries the bytes it
 * was filled from, and m_shownEditor does the same for the command line, so text that still reads
 * the same is stored byte for byte. Edits by the user end in the changed signal, while m_filling
 * silences the table as code fills it. The preset box and m_presets share their indexes, with
 * "Custom" last.
 */
#include "app/SourcePage.h"

#include "app/Text.h"
#include "common/VellumarkError.h"
#include "ui_SourcePage.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QShortcut>

#include <algorithm>

namespace vellumark {

namespace {

// The values are the table's column numbers and also index the pair of strings that choices
// collects for a row.
enum TColumn { ServerColumn = 0, LocalColumn = 1 };

// An item's stored bytes, kept while its text still shows them: a folder that is no UTF-8 is
// stored again as it was.
constexpr int kStoredBytesRole = Qt::UserRole;

const QString kCustom = QStringLiteral("Custom");

// The value to store for a text the user may have changed from shown bytes: the bytes while it
// still reads as them, else its UTF-8; blanks alone are no value.
std::string storedText(const QString& text, const std::string& shownBytes) {
    // The trimming serves only this test: "  " gives an empty value, while " /src " keeps its
    // blanks.
    if (text.trimmed().isEmpty())
        return {};
    // Compares as shown, because the decoded text of bytes that are no UTF-8 need not turn back
    // into the same bytes. Text changed and then typed back as it was gets the stored bytes again.
    if (!shownBytes.empty() && fromBytes(shownBytes) == text)
        return shownBytes;
    return text.toStdString();
}

// A settings value is one line of the file.
bool hasLineBreak(const QString& text) {
    // The default QChar is the null character, so a text holding one is refused as well.
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) || text.contains(QChar());
}

} // namespace

TSourcePage::TSourcePage(QWidget* parent, const QString& searchPath)
    : QWidget(parent), m_ui(std::make_unique<Ui::TSourcePage>()), m_presets(presetsOnPath(searchPath)) {
    m_ui->setupUi(this);
    QTableWidget* table = m_ui->tblMappings;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    // Item i of the box is m_presets[i], and "Custom" comes after them at index m_presets.size().
    // presetActivated and selectPresetFor rely on this order.
    for (const TEditorPreset& preset : m_presets)
        m_ui->cmbEditor->addItem(preset.name);
    m_ui->cmbEditor->addItem(kCustom);

    connect(m_ui->btnAddMapping, &QPushButton::clicked, this, &TSourcePage::addMapping);
    connect(m_ui->btnRemoveMapping, &QPushButton::clicked, this, &TSourcePage::removeMapping);
    connect(m_ui->btnChooseLocal, &QPushButton::clicked, this, &TSourcePage::chooseLocalFolder);
    // Delete removes the selected mapping while the table itself has the focus; in a cell's
    // editor it is the editor's.
    auto* remove = new QShortcut(QKeySequence::Delete, table, nullptr, nullptr, Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, this, &TSourcePage::removeMapping);
    connect(table, &QTableWidget::currentCellChanged, this, &TSourcePage::updateButtons);
    // The table also reports cells set by code, so the flag keeps filling from counting as a
    // user's change.
    connect(table, &QTableWidget::itemChanged, this, [this] {
        if (!m_filling)
            emit changed();
    });
    // activated and textEdited come only from the user, not from setCurrentIndex or setText, so
    // the box and the command line can set each other without a loop.
    connect(m_ui->cmbEditor, &QComboBox::activated, this, &TSourcePage::presetActivated);
    connect(m_ui->edtEditor, &QLineEdit::textEdited, this, &TSourcePage::editorEdited);
    updateButtons();
}

// Defined here, where ui_SourcePage.h makes Ui::TSourcePage complete, as the unique_ptr needs to
// delete it.
TSourcePage::~TSourcePage() = default;

void TSourcePage::showChoices(const TSettings& settings) {
    m_filling = true;
    QTableWidget* table = m_ui->tblMappings;
    table->setRowCount(0);
    // The two lists are matched by index, and an entry without a partner is not shown: three
    // servers with two local folders give two rows.
    const std::size_t pairs = std::min(settings.SourceServers.size(), settings.SourceLocals.size());
    for (std::size_t i = 0; i < pairs; ++i)
        appendRow(settings.SourceServers[i], settings.SourceLocals[i]);
    if (pairs > 0)
        table->setCurrentCell(0, ServerColumn);
    m_filling = false;

    // A stored preset is shown by its name even where its program is not on this search path.
    m_shownEditor = settings.Editor;
    const QString editor = fromBytes(settings.Editor);
    const auto& all = editorPresets();
    const auto stored =
        std::find_if(all.begin(), all.end(), [&](const TEditorPreset& p) { return p.commandLine == editor; });
    const bool offered = std::any_of(m_presets.begin(), m_presets.end(),
                                     [&](const TEditorPreset& p) { return p.commandLine == editor; });
    // The insertion comes before m_presets grows, so that its size is still the index of "Custom".
    // With two presets offered, the new one goes in at 2 and "Custom" moves to 3; the other order
    // would put it after "Custom".
    if (stored != all.end() && !offered) {
        m_ui->cmbEditor->insertItem(int(m_presets.size()), stored->name);
        m_presets.push_back(*stored);
    }
    m_ui->edtEditor->setText(editor);
    // setText does not raise textEdited, so the box has to be matched to the command line here.
    selectPresetFor(editor);
    updateButtons();
}

TSettings TSourcePage::choices() const {
    QTableWidget* table = m_ui->tblMappings;
    // Moves to the cell at fault before throwing, so the user lands on it once the message is
    // shown. It does not return, and the checks below count on that.
    const auto refuse = [table](int row, int column, const std::string& message) {
        table->setCurrentCell(row, column);
        table->setFocus();
        throw EVellumarkError(message);
    };
    // Only SourceServers, SourceLocals and Editor are filled in; the other settings keep their
    // defaults, so a caller should take just these three from the result.
    TSettings choices;
    for (int row = 0; row < table->rowCount(); ++row) {
        std::string values[2];
        for (int column : {ServerColumn, LocalColumn}) {
            const QTableWidgetItem* item = cell(row, column);
            const QString text = item ? item->text() : QString();
            // Tested before blanks are dropped, so a cell holding nothing but a line break is
            // refused, not taken as empty.
            if (hasLineBreak(text))
                refuse(row, column, "Folder mapping " + std::to_string(row + 1) + " holds a line break");
            values[column] = storedText(text, item ? item->data(kStoredBytesRole).toByteArray().toStdString()
                                                   : std::string());
        }
        // Skipped rows still count in the messages: with row 1 empty, a fault in the next row is
        // reported as mapping 2, its place in the table.
        if (values[ServerColumn].empty() && values[LocalColumn].empty())
            continue;
        if (values[ServerColumn].empty())
            refuse(row, ServerColumn, "Folder mapping " + std::to_string(row + 1) + " has no server folder");
        if (values[LocalColumn].empty())
            refuse(row, LocalColumn, "Folder mapping " + std::to_string(row + 1) + " has no local folder");
        // Tested only for a row about to be stored, so empty rows don't use up the limit. Both
        // lists grow together below and stay equally long.
        if (choices.SourceServers.size() == kMaxSettingListLength)
            refuse(row, ServerColumn,
                   "At most " + std::to_string(kMaxSettingListLength) + " folder mappings");
        choices.SourceServers.push_back(std::move(values[ServerColumn]));
        choices.SourceLocals.push_back(std::move(values[LocalColumn]));
    }
    const QString editor = m_ui->edtEditor->text();
    if (hasLineBreak(editor)) {
        m_ui->edtEditor->setFocus();
        throw EVellumarkError("The editor's command line holds a line break");
    }
    choices.Editor = storedText(editor, m_shownEditor);
    return choices;
}

QTableWidgetItem* TSourcePage::cell(int row, int column) const {
    return m_ui->tblMappings->item(row, column);
}

// Callers set m_filling around this, since putting items into the table raises itemChanged. The
// table owns the items.
void TSourcePage::appendRow(const std::string& server, const std::string& local) {
    QTableWidget* table = m_ui->tblMappings;
    const int row = table->rowCount();
    table->insertRow(row);
    for (const auto& [column, bytes] : {std::pair{ServerColumn, &server}, std::pair{LocalColumn, &local}}) {
        auto* item = new QTableWidgetItem(fromBytes(*bytes));
        item->setData(kStoredBytesRole, QByteArray::fromStdString(*bytes));
        table->setItem(row, column, item);
    }
}

void TSourcePage::addMapping() {
    QTableWidget* table = m_ui->tblMappings;
    m_filling = true;
    appendRow({}, {});
    m_filling = false;
    const int row = table->rowCount() - 1;
    table->setCurrentCell(row, ServerColumn);
    table->setFocus();
    table->editItem(cell(row, ServerColumn));
    // The flag held back the signals of the new cells, so the change is told once here.
    emit changed();
}

void TSourcePage::removeMapping() {
    QTableWidget* table = m_ui->tblMappings;
    const int row = table->currentRow();
    if (row < 0)
        return;
    // Read before the row goes, since removing it moves the current cell.
    const int column = std::max(table->currentColumn(), 0);
    table->removeRow(row);
    // The row that took its place, else the one before, stays selected.
    const int last = table->rowCount() - 1;
    // Of three rows, removing row 0 selects the new row 0, and removing row 2 selects row 1. With
    // no row left there is nothing to select.
    if (last >= 0)
        table->setCurrentCell(row <= last ? row : last, column);
    updateButtons();
    emit changed();
}

void TSourcePage::chooseLocalFolder() {
    QTableWidget* table = m_ui->tblMappings;
    const int row = table->currentRow();
    if (row < 0)
        return;
    QTableWidgetItem* item = cell(row, LocalColumn);
    const QString current = item ? item->text() : QString();
    // An empty cell or a folder that does not exist on this machine starts the dialog at home.
    const QString start = QFileInfo(current).isDir() ? current : QDir::homePath();
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Local folder"), start);
    if (folder.isEmpty())
        return;
    if (!item) {
        item = new QTableWidgetItem;
        table->setItem(row, LocalColumn, item);
    }
    // Sets the cell as the user's edit would, so that the change is told.
    item->setText(folder);
    table->setCurrentCell(row, LocalColumn);
}

void TSourcePage::presetActivated(int index) {
    // An index past the presets is "Custom": the command line stays as it is and gets the focus
    // for typing.
    if (index >= 0 && std::size_t(index) < m_presets.size())
        m_ui->edtEditor->setText(m_presets[std::size_t(index)].commandLine);
    else
        m_ui->edtEditor->setFocus();
    emit changed();
}

void TSourcePage::editorEdited(const QString& text) {
    selectPresetFor(text);
    emit changed();
}

void TSourcePage::selectPresetFor(const QString& text) {
    const auto found = std::find_if(m_presets.begin(), m_presets.end(),
                                    [&](const TEditorPreset& p) { return p.commandLine == text; });
    // Without a match, found is the end and the index equals m_presets.size(), which is "Custom".
    // The match is exact, so one extra blank in the command line is enough to select it.
    m_ui->cmbEditor->setCurrentIndex(int(found - m_presets.begin()));
}

void TSourcePage::updateButtons() {
    const bool selected = m_ui->tblMappings->currentRow() >= 0;
    m_ui->btnRemoveMapping->setEnabled(selected);
    m_ui->btnChooseLocal->setEnabled(selected);
}

} // namespace vellumark
