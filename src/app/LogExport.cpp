#include "LogExport.h"

#include "ErrorList.h"
#include "VellumarkError.h"

#include <QDir>
#include <QSaveFile>

namespace vellumark {

std::string BuildLogBytes(const TErrorList& list) {
    const std::size_t count = list.Count();
    std::string bytes;
    // Each line adds at most its field bytes and 10 bytes of its own: " [", ", ", "] - ", CR LF.
    bytes.reserve(list.FieldBytes() + count * 10);
    for (std::size_t i = 0; i < count; ++i) {
        AppendLogLine(bytes, list.Entry(i));
        bytes += "\r\n";
    }
    return bytes;
}

void WriteLogFile(const QString& path, std::string_view bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw EVellumarkError("Cannot create file " + QDir::toNativeSeparators(path).toStdString());
    const qint64 size = static_cast<qint64>(bytes.size());
    qint64 written = 0;
    while (written < size) {
        const qint64 n = file.write(bytes.data() + written, size - written);
        if (n <= 0)
            break;
        written += n;
    }
    // commit() flushes the buffered tail first; a failure there is a short write as well. Without
    // commit() the temporary file is removed and the old file stays.
    if (written != size || !file.commit()) {
        file.cancelWriting();
        throw EVellumarkError("Stream write error");
    }
}

} // namespace vellumark
