/*
 * Turns a command line with placeholders into a detached editor process opened at a given file and
 * line. The command line is the user's setting or, when that holds no words, one built from the
 * environment and run in a terminal. It is handled as a list of words from the first split to the
 * start of the process, so spaces in a file name need no quoting. A separate path filters the
 * built-in presets down to those whose programs can be found.
 */
#include "app/Editor.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

namespace vellumark {
namespace {

// The terminal presets below spell out this same name, and presetsOnPath recognises them by it, so
// a change here must be made there too.
const QString kTerminal = QStringLiteral("x-terminal-emulator");

} // namespace

const std::vector<TEditorPreset>& editorPresets() {
    static const std::vector<TEditorPreset> presets = {
        {QStringLiteral("Visual Studio Code"), QStringLiteral("code"), QStringLiteral("code --goto %f:%l")},
        {QStringLiteral("Kate"), QStringLiteral("kate"), QStringLiteral("kate --line %l %f")},
        {QStringLiteral("gedit"), QStringLiteral("gedit"), QStringLiteral("gedit +%l %f")},
        {QStringLiteral("GNOME Text Editor"), QStringLiteral("gnome-text-editor"),
         QStringLiteral("gnome-text-editor +%l %f")},
        {QStringLiteral("Emacs"), QStringLiteral("emacsclient"), QStringLiteral("emacsclient -n +%l %f")},
        {QStringLiteral("Vim in a terminal"), QStringLiteral("vim"),
         QStringLiteral("x-terminal-emulator -e vim +%l %f")},
        {QStringLiteral("Neovim in a terminal"), QStringLiteral("nvim"),
         QStringLiteral("x-terminal-emulator -e nvim +%l %f")},
        {QStringLiteral("nano in a terminal"), QStringLiteral("nano"),
         QStringLiteral("x-terminal-emulator -e nano +%l %f")},
        {QStringLiteral("Sublime Text"), QStringLiteral("subl"), QStringLiteral("subl %f:%l")},
        {QStringLiteral("PhpStorm"), QStringLiteral("phpstorm"), QStringLiteral("phpstorm --line %l %f")},
    };
    return presets;
}

std::vector<TEditorPreset> presetsOnPath(const QString& searchPath) {
    const QStringList folders = searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    auto found = [&](const QString& program) {
        return !QStandardPaths::findExecutable(program, folders).isEmpty();
    };
    std::vector<TEditorPreset> out;
    for (const TEditorPreset& p : editorPresets()) {
        // A terminal preset needs two programs: the vim one is offered only if both vim and the
        // terminal are found. The added blank keeps a longer program name with the same beginning
        // from matching.
        const bool inTerminal = p.commandLine.startsWith(kTerminal + QLatin1Char(' '));
        if (found(p.program) && (!inTerminal || found(kTerminal)))
            out.push_back(p);
    }
    return out;
}

QStringList editorWords(const QString& commandLine, const QString& file, std::uint64_t line) {
    const QString number = QString::number(line);
    // Split before the placeholders are filled in, so "/srv/my shop/a.php" stays one argument.
    QStringList words = QProcess::splitCommand(commandLine);
    for (QString& word : words) {
        QString out;
        for (qsizetype i = 0; i < word.size(); ++i) {
            const QChar next = i + 1 < word.size() ? word[i + 1] : QChar();
            // A percent sign before another character, or at the end of the word where next is a
            // null QChar, is kept as it is.
            if (word[i] != QLatin1Char('%') || (next != u'f' && next != u'l' && next != u'%')) {
                out += word[i];
                continue;
            }
            out += next == u'f' ? file : next == u'l' ? number : QStringLiteral("%");
            ++i;
        }
        word = out;
    }
    return words;
}

QStringList fallbackEditorWords(const QProcessEnvironment& environment, const QString& file,
                                std::uint64_t line) {
    for (const char* name : {"VISUAL", "EDITOR"}) {
        // The variable may carry options, which become words of their own. A value of blanks alone
        // gives no words and counts as unset, so the next name is tried.
        const QStringList editor = QProcess::splitCommand(environment.value(QLatin1String(name)));
        if (editor.isEmpty())
            continue;
        return QStringList{kTerminal, QStringLiteral("-e")} + editor +
               QStringList{QStringLiteral("+") + QString::number(line), file};
    }
    return {};
}

TEditorStart openInEditor(const QString& editorSetting, const TEditorTarget& target,
                          const QProcessEnvironment& environment) {
    using O = TEditorStart::TOutcome;
    const QString& file = target.file;
    const std::uint64_t line = target.line;
    // Checked before the editor is chosen, so a bad target is reported as NoFile even when no
    // editor is set.
    if (!QDir::isAbsolutePath(file) || !target.regularFile)
        return {O::NoFile, QStringLiteral("%1 is not a regular file").arg(file)};
    QStringList words = editorWords(editorSetting, file, line);
    if (words.isEmpty())
        words = fallbackEditorWords(environment, file, line);
    if (words.isEmpty())
        return {O::NoEditor, QStringLiteral("No editor is set: choose one in Options > Source")};
    QString program = words.takeFirst();
    // Looked up on the PATH the editor gets, which QProcess would not use.
    if (!program.contains(QLatin1Char('/'))) {
        const QStringList folders =
            environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        // If nothing is found the bare name stays, and a failed start then names it in its
        // message.
        if (const QString found = QStandardPaths::findExecutable(program, folders); !found.isEmpty())
            program = found;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(words);
    process.setProcessEnvironment(environment);
    // The editor outlives this call and must not read from this program's own standard input.
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached())
        return {O::Failed,
                QStringLiteral("Cannot start the editor: %1: %2").arg(program, process.errorString())};
    return {O::Started, {}};
}

} // namespace vellumark
