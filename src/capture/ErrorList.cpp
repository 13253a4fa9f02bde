#include "ErrorList.h"

#include "VellumarkError.h"

#include <limits>

namespace vellumark {

TErrorDetails TErrorEntryView::toDetails() const {
    TErrorDetails d;
    d.DateTime.assign(DateTime);
    d.FileName.assign(FileName);
    d.LineNumber.assign(LineNumber);
    d.ErrorType.assign(ErrorType);
    d.ErrorMessage.assign(ErrorMessage);
    d.CallStack.assign(CallStack);
    return d;
}

void AppendDisplayLine(std::string& out, const TErrorEntryView& e) {
    out += '[';
    out += e.ErrorType;
    out += "] ";
    out += e.FileName;
    out += " (";
    out += e.LineNumber;
    out += "):";
    out += e.ErrorMessage;
}

std::string DisplayLine(const TErrorEntryView& entry) {
    std::string line;
    line.reserve(8 + entry.ErrorType.size() + entry.FileName.size() + entry.LineNumber.size() +
                 entry.ErrorMessage.size());
    AppendDisplayLine(line, entry);
    return line;
}

void AppendLogLine(std::string& out, const TErrorEntryView& e) {
    out += e.DateTime;
    out += " [";
    out += e.FileName;
    out += ", ";
    out += e.LineNumber;
    out += "] - ";
    out += e.ErrorMessage;
}

std::string LogLine(const TErrorEntryView& entry) {
    std::string line;
    line.reserve(10 + entry.DateTime.size() + entry.FileName.size() + entry.LineNumber.size() +
                 entry.ErrorMessage.size());
    AppendLogLine(line, entry);
    return line;
}

TErrorEntryView TErrorList::Entry(std::size_t index) const {
    const IndexRecord& r = m_index.at(index);
    const char* p = m_bytes.data() + r.offset;
    std::string_view f[6];
    for (int i = 0; i < 6; ++i) {
        f[i] = std::string_view(p, r.length[i]);
        p += r.length[i];
    }
    return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

void TErrorList::SetSelectedIndex(int index) {
    if (index < -1 || index >= static_cast<int>(m_index.size()))
        index = -1;
    m_selected = index;
}

void TErrorList::Finish(const TErrorDetails& record) {
    const std::string* fields[6] = {&record.DateTime,  &record.FileName,     &record.LineNumber,
                                    &record.ErrorType, &record.ErrorMessage, &record.CallStack};
    if (Full())
        throw EVellumarkError("Unable to insert a line");
    IndexRecord r;
    r.offset = m_bytes.size();
    for (int i = 0; i < 6; ++i) {
        // A field this size cannot come from the interpreter's bounded values; refuse it like a full list.
        if (fields[i]->size() > std::numeric_limits<std::uint32_t>::max())
            throw EVellumarkError("Unable to insert a line");
        r.length[i] = static_cast<std::uint32_t>(fields[i]->size());
    }
    for (const std::string* f : fields)
        m_bytes.append(*f);
    m_index.push_back(r);
    m_selected = static_cast<int>(m_index.size()) - 1;
}

void TErrorList::Clear() {
    std::string().swap(m_bytes);
    std::vector<IndexRecord>().swap(m_index);
    m_selected = -1;
}

} // namespace vellumark
