#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace vellumark {

// An editor the Source page offers, as a ready command line: %f stands for the file, %l for the
// line. The words split as QProcess::splitCommand splits them: double quotes group words, and
// there is no single-quote or backslash quoting.
struct TEditorPreset {
    QString name;
    QString program; // what must be on PATH for the preset to be offered
    QString commandLine;
};

// Every preset, in the order the page lists them ("Custom" is the page's own).
const std::vector<TEditorPreset>& editorPresets();
// The presets whose program the search path (a PATH value) holds.
std::vector<TEditorPreset> presetsOnPath(const QString& searchPath);

// The words of a command line with %f and %l put in each, and %% as one %; what a file name or a
// line number holds is never looked at again.
QStringList editorWords(const QString& commandLine, const QString& file, std::uint64_t line);

// The command line to start with no editor set: $VISUAL, else $EDITOR, in a terminal; empty
// words when neither is set.
QStringList fallbackEditorWords(const QProcessEnvironment& environment, const QString& file,
                                std::uint64_t line);

struct TEditorStart {
    enum class TOutcome { Started, NoEditor, NoFile, Failed };
    TOutcome outcome = TOutcome::NoEditor;
    QString message; // for all but Started
};

// The file to open and its line, as the source pane shows them.
struct TEditorTarget {
    QString file;
    std::uint64_t line = 0;
    // Whether the reader that read the file found a regular file there (its fstat). Nothing is
    // looked at again here, so that the calling thread makes no file system call; a file that
    // went away since is the editor's to tell.
    bool regularFile = false;
};

// Starts the editor on the target's line, never through a shell, and without waiting for it.
// Only an absolute path that a reader found to be a regular file is passed. NoEditor: neither the
// setting nor the environment names one, and the user should choose one.
TEditorStart openInEditor(const QString& editorSetting, const TEditorTarget& target,
                          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

} // namespace vellumark
