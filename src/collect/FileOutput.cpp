/*
 * Drives one TOutputFile for the text forms derived from it: add() only appends text to the file's
 * buffer and counts the entry, and the flush after the pass sends the whole buffer on.
 */
#include "collect/FileOutput.h"

#include <utility>

namespace vellumark::collect {

TFileOutput::TFileOutput(std::string path, TReport report) : m_file(std::move(path), std::move(report)) {}

void TFileOutput::open() {
    m_file.open();
}

void TFileOutput::add(const TEntryView& entry) {
    appendEntry(m_file.buffer(), entry);
    m_file.entryAdded();
}

void TFileOutput::afterPass() {
    m_file.flush();
}

void TFileOutput::everySecond() {
    m_file.flush();
    m_file.reportLosses();
}

void TFileOutput::reopen() {
    m_file.reopen();
}

// The deadline is not used here.
void TFileOutput::close(std::chrono::steady_clock::time_point) {
    m_file.close();
}

std::string TFileOutput::summary() const {
    return std::to_string(m_file.entriesWritten()) + " written to " + m_file.name();
}

} // namespace vellumark::collect
