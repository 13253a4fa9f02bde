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

namespace {

// The log file under construction: a QSaveFile, so a failed save leaves an existing file of that
// name as it was.
class LogFile {
public:
    explicit LogFile(const QString& path) : m_file(path) {
        if (!m_file.open(QIODevice::WriteOnly))
            throw EVellumarkError("Cannot create file " + QDir::toNativeSeparators(path).toStdString());
    }

    void write(std::string_view bytes) {
        const qint64 size = static_cast<qint64>(bytes.size());
        qint64 written = 0;
        while (m_ok && written < size) {
            const qint64 n = m_file.write(bytes.data() + written, size - written);
            if (n <= 0)
                m_ok = false;
            else
                written += n;
        }
    }

    // commit() flushes the buffered tail first; a failure there is a short write as well. Without
    // commit() the temporary file is removed and the old file stays.
    void commit() {
        if (!m_ok || !m_file.commit()) {
            m_file.cancelWriting();
            throw EVellumarkError("Stream write error");
        }
    }

private:
    QSaveFile m_file;
    bool m_ok = true;
};

} // namespace

void WriteLogFile(const QString& path, std::string_view bytes) {
    LogFile file(path);
    file.write(bytes);
    file.commit();
}

void SaveLog(const QString& path, const TErrorList& list) {
    // The lines go out through one reused buffer: a log of a million entries needs no copy of its
    // own in memory.
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    LogFile file(path);
    std::string chunk;
    chunk.reserve(kChunk + 4096);
    const std::size_t count = list.Count();
    for (std::size_t i = 0; i < count; ++i) {
        AppendLogLine(chunk, list.Entry(i));
        chunk += "\r\n";
        if (chunk.size() >= kChunk) {
            file.write(chunk);
            chunk.clear();
        }
    }
    file.write(chunk);
    file.commit();
}

} // namespace vellumark
