#include "app/LogExport.h"

#include "capture/ErrorList.h"
#include "capture/JsonLines.h"
#include "common/UniqueFd.h"
#include "common/VellumarkError.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark {

namespace {

// Calls append(chunk, entry) for every entry and passes the chunk on whenever it holds a mebibyte.
template <class Append>
void writeChunked(const TErrorList& list, const std::function<void(std::string_view)>& write,
                  Append&& append) {
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    std::string chunk;
    chunk.reserve(kChunk + 4096);
    const std::size_t count = list.count();
    for (std::size_t i = 0; i < count; ++i) {
        append(chunk, list.entry(i));
        if (chunk.size() >= kChunk) {
            write(chunk);
            chunk.clear();
        }
    }
    if (!chunk.empty())
        write(chunk);
}

} // namespace

void writeLogLines(const TErrorList& list, const std::function<void(std::string_view)>& write) {
    writeChunked(list, write, [](std::string& chunk, const TErrorEntryView& entry) {
        appendLogLine(chunk, entry, TFieldBytes::Escaped);
        chunk += "\r\n";
    });
}

void writeJsonLines(const TErrorList& list, const std::function<void(std::string_view)>& write) {
    std::vector<TRecordExtras::TFrameLengths> frames;
    writeChunked(list, write, [&frames](std::string& chunk, const TErrorEntryView& entry) {
        if (!framesOf(entry.CallStack, frames))
            frames.clear();
        appendJsonEntry(chunk, entry, frames, TJsonWriter::Window);
    });
}

TLogForm logFormFor(const QString& path, bool reportsTypeChosen) {
    return reportsTypeChosen || path.endsWith(QStringLiteral(".jsonl"), Qt::CaseInsensitive)
               ? TLogForm::Reports
               : TLogForm::Text;
}

namespace {

// The log file under construction. A regular file (or a new one) goes through a QSaveFile, so a
// failed save leaves an existing file of that name as it was; where the folder refuses the
// temporary file, the existing file is rewritten in place instead. A device or a FIFO is written
// directly: nothing could be renamed over it.
class TLogFile {
public:
    explicit TLogFile(const QString& path) {
        const QByteArray name = QFile::encodeName(path);
        struct stat st {};
        const bool special =
            ::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        if (!(special ? openDirectly(name, S_ISFIFO(st.st_mode)) : openSaveFile(path)))
            throw EVellumarkError("Cannot create file " + QDir::toNativeSeparators(path).toStdString());
    }

    void write(std::string_view bytes) {
        const qint64 size = static_cast<qint64>(bytes.size());
        qint64 written = 0;
        while (m_ok && written < size) {
            const qint64 n = m_file->write(bytes.data() + written, size - written);
            if (n <= 0)
                m_ok = false;
            else
                written += n;
        }
    }

    // commit() flushes the buffered tail first; a failure there is a short write as well. Without
    // commit() the temporary file is removed and the old file stays.
    void commit() {
        bool ok = m_ok;
        if (auto* saveFile = qobject_cast<QSaveFile*>(m_file.get())) {
            ok = ok && saveFile->commit();
            if (!ok)
                saveFile->cancelWriting();
        } else {
            ok = m_file->flush() && ok;
            m_file->close();
            ok = ok && m_file->error() == QFileDevice::NoError;
        }
        if (!ok)
            throw EVellumarkError("Stream write error");
    }

private:
    bool openSaveFile(const QString& path) {
        auto file = std::make_unique<QSaveFile>(path);
        file->setDirectWriteFallback(true);
        if (!file->open(QIODevice::WriteOnly))
            return false;
        m_file = std::move(file);
        return true;
    }

    // A FIFO is opened without waiting, so that one with no reader fails at once; once open, its
    // writes wait for the reader as any writer's do.
    bool openDirectly(const QByteArray& name, bool fifo) {
        TUniqueFd fd(::open(name.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0)));
        if (!fd.valid())
            return false;
        auto file = std::make_unique<QFile>();
        if ((fifo && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) ||
            !file->open(fd.get(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
            return false;
        fd.release(); // the file closes it now
        m_file = std::move(file);
        return true;
    }

    std::unique_ptr<QFileDevice> m_file;
    bool m_ok = true;
};

} // namespace

void saveLog(const QString& path, const TErrorList& list, TLogForm form) {
    TLogFile file(path);
    (form == TLogForm::Reports ? writeJsonLines
                               : writeLogLines)(list, [&file](std::string_view bytes) { file.write(bytes); });
    file.commit();
}

} // namespace vellumark
