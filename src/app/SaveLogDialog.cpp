#include "app/SaveLogDialog.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace vellumark {

namespace {
const QString kReportsFilter = QStringLiteral("Vellumark reports (*.jsonl)");
} // namespace

void TSaveLogDialog::create() {
    m_dialog = new QFileDialog(&m_window, QStringLiteral("Save Vellumark Log"), QDir::homePath());
    m_dialog->setObjectName(QStringLiteral("SaveDialog1"));
    m_dialog->setAcceptMode(QFileDialog::AcceptSave);
    m_dialog->setFileMode(QFileDialog::AnyFile);
    // "*" rather than "*.*": on Linux "*.*" matches only names with a dot.
    m_dialog->setNameFilters({QStringLiteral("Log files (*.log)"), QStringLiteral("Text files (*.txt)"),
                              kReportsFilter, QStringLiteral("All files (*)")});
    m_dialog->selectNameFilter(QStringLiteral("Log files (*.log)"));
    m_dialog->setDefaultSuffix(QStringLiteral("log"));
    // A name typed without a suffix takes that of the file type.
    QObject::connect(m_dialog, &QFileDialog::filterSelected, m_dialog,
                     [dialog = m_dialog](const QString& filter) {
                         dialog->setDefaultSuffix(filter == kReportsFilter ? QStringLiteral("jsonl")
                                                                           : QStringLiteral("log"));
                     });
    m_dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
}

void TSaveLogDialog::offerLastPath() {
    const QFileInfo last(m_lastPath);
    if (last.absoluteDir().exists()) {
        m_dialog->selectFile(m_lastPath);
        return;
    }
    // Its folder is gone, or was never one (a name below a file, whose save failed): the dialog
    // shows the nearest folder above it that exists, where a name typed alone is saved.
    QString folder = last.absolutePath();
    while (!QFileInfo(folder).isDir()) {
        const QString above = QFileInfo(folder).absolutePath();
        if (above == folder)
            break;
        folder = above;
    }
    m_dialog->setDirectory(folder);
    m_dialog->selectFile(last.fileName());
}

QString TSaveLogDialog::choose() {
    if (!m_dialog)
        create();
    if (!m_lastPath.isEmpty())
        offerLastPath();
    if (m_dialog->exec() != QDialog::Accepted)
        return QString();
    // The dialog adds its default suffix to every name typed without one; a name that exists (a
    // file without an extension, a device) is meant as typed.
    const QString suffix = m_dialog->defaultSuffix();
    m_dialog->setDefaultSuffix(QString());
    QStringList files = m_dialog->selectedFiles();
    m_dialog->setDefaultSuffix(suffix);
    if (files.isEmpty() || !QFileInfo::exists(files.first()))
        files = m_dialog->selectedFiles();
    if (files.isEmpty() || files.first().isEmpty())
        return QString();
    m_lastPath = files.first();
    m_reportsType = m_dialog->selectedNameFilter() == kReportsFilter;
    return m_lastPath;
}

} // namespace vellumark
