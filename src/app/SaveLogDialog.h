#pragma once

#include <QString>

class QFileDialog;
class QWidget;

namespace vellumark {

// SaveDialog1, where Save log as... asks for the file: made when first used, as a child of the
// window, and opened again on the file chosen last (in the nearest folder that exists, when the
// file's own folder does not).
class TSaveLogDialog {
public:
    explicit TSaveLogDialog(QWidget& window) : m_window(window) {}

    // Shows the dialog and waits; the file chosen, empty when none was.
    QString choose();
    // The file chosen last, empty before the first.
    const QString& lastPath() const { return m_lastPath; }
    // Whether the file type chosen last was Vellumark reports.
    bool reportsTypeChosen() const { return m_reportsType; }

private:
    void create();
    void offerLastPath();

    QWidget& m_window;
    QFileDialog* m_dialog = nullptr;
    QString m_lastPath;
    bool m_reportsType = false;
};

} // namespace vellumark
