#include "app/ReportLoader.h"

#include "common/ParallelFor.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark {

namespace {

// What one read asks for. A read's buffer holds it after the start of a line that the read before
// cut: room for such a start is kept, and a longer one makes the buffer grow (until the line is
// too long to read).
constexpr std::size_t kReadSize = std::size_t(4) << 20;
constexpr std::size_t kCarryRoom = std::size_t(64) << 10;
// Reads in flight: parsed (and handed to the list) while the next ones are read. With their
// buffers and their parsed entries they bound what a load holds at a time.
constexpr std::size_t kReadsInFlight = 4;
// The lines of a read are parsed in pieces of about this many bytes, each by one thread; a read's
// entries go to the list in one hand-over.
constexpr std::size_t kPieceBytes = std::size_t(256) << 10;
// A piece's entries give up their buffers past this size once taken (a piece of a few long lines).
constexpr std::size_t kKeptPieceCapacity = 4 * kPieceBytes;

// The threads that parse, beside the one that reads and the one that hands entries to the list:
// half the cores, so that the list's writer, which the load waits for, is not crowded off its own.
unsigned parserCount() {
    const unsigned cores = std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxParallelThreads);
    return std::max(1u, cores / 2);
}

} // namespace

// The load of one open file, in three stages that overlap: a reading thread reads the file into
// the buffers of kReadsInFlight reads in turn, each ending at a line's end (the rest of the line
// goes to the next); parsing threads parse the pieces of every read; the loading thread takes the
// reads in file order, counts their bad lines and hands their entries to the list. A read's buffer
// is read into again once the loading thread is done with it.
class TFileLoad {
public:
    TFileLoad(TReportLoader& loader, int fd, TLoadOutcome& outcome)
        : m_loader(loader), m_fd(fd), m_outcome(outcome) {}
    TFileLoad(const TFileLoad&) = delete;
    TFileLoad& operator=(const TFileLoad&) = delete;

    void run();

private:
    // Lines of a read, parsed by one thread.
    struct TPiece {
        std::size_t begin = 0; // offsets into the read's buffer: whole lines
        std::size_t end = 0;
        std::size_t lines = 0;
        std::vector<std::pair<std::size_t, TJsonFault>> bad; // (line in the piece, why), in order
    };
    struct TRead {
        std::vector<char> buffer;
        std::size_t begin = 0; // the lines run from begin to size
        std::size_t size = 0;
        bool tooLongFirst = false; // a line too long to keep ended just before begin
        std::vector<TPiece> pieces;
        std::vector<TJsonEntries> entries; // each piece's good lines
        std::size_t pieceCount = 0;
        std::size_t piecesLeft = 0;
        bool inUse = false; // read into, being parsed or handed on
    };

    void readAll();
    void submit(TRead& read);
    void parseAll();
    static void parse(const TRead& read, TPiece& piece, TJsonEntries& entries, TJsonEntry& entry);
    // Returns false once the load stops.
    bool take(TRead& read);
    void takeBad(TJsonFault fault);
    // Tells the hook what the whole file holds, as the first read full of lines holds it.
    void tellExpected(const TRead& read, std::size_t good);
    // Whether the load is cancelled; a stage that stops for it says so with stoppedForCancel.
    bool cancelled() const { return m_loader.m_cancelled.load(std::memory_order_relaxed); }
    void stoppedForCancel() { m_stoppedForCancel.store(true, std::memory_order_relaxed); }

    TReportLoader& m_loader;
    const int m_fd;
    TLoadOutcome& m_outcome; // the loading thread's, but openError: the reading thread's until it ends

    std::mutex m_mutex;
    std::condition_variable m_readFree;   // the reading thread waits for a buffer
    std::condition_variable m_pieceWaits; // the parsing threads wait for a piece
    std::condition_variable m_readParsed; // the loading thread waits for the next read
    // Guarded by m_mutex:
    std::array<TRead, kReadsInFlight> m_reads;
    std::size_t m_submitted = 0; // reads handed to the parsers, in file order
    bool m_readingEnded = false; // no read comes after m_submitted
    bool m_stop = false;         // the loading thread stopped: read and parse no more
    // In file order: the loading thread waits for the reads in that order.
    std::deque<std::pair<TRead*, std::size_t>> m_waitingPieces;
    std::atomic<bool> m_stoppedForCancel{false};
    // The loading thread's:
    std::uint64_t m_lineNumber = 0;
    bool m_expectTold = false;
};

void TFileLoad::run() {
    std::vector<std::jthread> parsers;
    const unsigned count = parserCount();
    parsers.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        parsers.emplace_back([this] { parseAll(); });
    std::jthread reader([this] { readAll(); });

    bool going = true;
    for (std::size_t next = 0; going; ++next) {
        TRead& read = m_reads[next % kReadsInFlight];
        {
            std::unique_lock lock(m_mutex);
            m_readParsed.wait(lock, [&] {
                return (next < m_submitted && read.piecesLeft == 0) ||
                       (m_readingEnded && next == m_submitted);
            });
            if (next == m_submitted)
                break;
        }
        going = take(read);
        {
            const std::lock_guard lock(m_mutex);
            read.inUse = false;
        }
        m_readFree.notify_one();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        m_waitingPieces.clear();
    }
    m_readFree.notify_all();
    m_pieceWaits.notify_all();
    reader.join();
    for (std::jthread& parser : parsers)
        parser.join();
    m_outcome.cancelled = m_stoppedForCancel.load(std::memory_order_relaxed);
}

// On the loading thread: the lines of one read in file order.
bool TFileLoad::take(TRead& read) {
    if (read.tooLongFirst)
        takeBad(TJsonFault::TooLong);
    std::size_t good = 0;
    for (std::size_t p = 0; p < read.pieceCount; ++p) {
        const TPiece& piece = read.pieces[p];
        for (const auto& [line, fault] : piece.bad) {
            // A file whose first line is no JSON is no file of reports: nothing of it is taken.
            if (m_lineNumber + line == 0 && (fault == TJsonFault::NotJson || fault == TJsonFault::BadUtf8)) {
                m_outcome.notReports = true;
                return false;
            }
            if (m_outcome.badLines++ == 0) {
                m_outcome.firstBadLine = m_lineNumber + line + 1;
                m_outcome.firstBadFault = fault;
            }
        }
        m_lineNumber += piece.lines;
        good += read.entries[p].size();
    }
    if (good == 0)
        return true;
    if (m_outcome.full) {
        m_outcome.notTaken += good;
        return true;
    }
    if (cancelled()) {
        stoppedForCancel();
        return false;
    }
    if (!m_expectTold)
        tellExpected(read, good);
    const std::size_t taken =
        m_loader.m_hooks.append(std::span<const TJsonEntries>(read.entries.data(), read.pieceCount));
    m_outcome.added += taken;
    m_loader.m_added.store(m_outcome.added, std::memory_order_relaxed);
    if (taken < good) {
        m_outcome.full = true;
        m_outcome.notTaken += good - taken;
    }
    for (std::size_t p = 0; p < read.pieceCount; ++p)
        if (read.entries[p].capacity() > kKeptPieceCapacity)
            read.entries[p].release();
    return true;
}

void TFileLoad::tellExpected(const TRead& read, std::size_t good) {
    const std::uint64_t size = m_loader.m_size.load(std::memory_order_relaxed);
    const std::size_t lineBytes = read.size - read.begin;
    // A file that one read holds is already whole in the list's hands.
    if (!m_loader.m_hooks.expect || size <= kReadSize) {
        m_expectTold = true;
        return;
    }
    // Told from a read that holds enough lines to speak for the file, not from a few lines
    // before a long one.
    if (lineBytes < kReadSize / 2)
        return;
    m_expectTold = true;
    std::uint64_t fieldBytes = 0;
    for (std::size_t p = 0; p < read.pieceCount; ++p) {
        const TJsonEntries& entries = read.entries[p];
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const TErrorEntryView entry = entries[i];
            forEachRow<kRecordFields>([&](auto f) { fieldBytes += (entry.*kRecordFields[f].view).size(); });
        }
    }
    const double scale = static_cast<double>(size) / static_cast<double>(lineBytes);
    const auto scaled = [&](std::uint64_t n) {
        const double whole = static_cast<double>(n) * scale;
        return whole >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(whole);
    };
    m_loader.m_hooks.expect(scaled(good), scaled(fieldBytes));
}

void TFileLoad::takeBad(TJsonFault fault) {
    if (m_outcome.badLines++ == 0) {
        m_outcome.firstBadLine = m_lineNumber + 1;
        m_outcome.firstBadFault = fault;
    }
    ++m_lineNumber;
}

// On the reading thread.
void TFileLoad::readAll() {
    std::vector<char> carry; // the start of a line that the last read cut
    bool discarding = false; // carry was too long to keep: the bytes up to the next LF are dropped
    std::uint64_t total = 0;
    std::size_t next = 0;
    const auto endReading = [&] {
        {
            const std::lock_guard lock(m_mutex);
            m_readingEnded = true;
        }
        m_readParsed.notify_one();
    };
    for (;;) {
        TRead& read = m_reads[next % kReadsInFlight];
        {
            std::unique_lock lock(m_mutex);
            m_readFree.wait(lock, [&] { return !read.inUse || m_stop; });
            if (m_stop)
                break;
        }
        if (!cancelled() && m_loader.m_hooks.beforeRead)
            m_loader.m_hooks.beforeRead();
        if (cancelled()) {
            stoppedForCancel();
            break;
        }
        // Sized for the read and the line it continues; a buffer that grew for a long line
        // shrinks again after it.
        const std::size_t wanted = std::max(carry.size(), kCarryRoom) + kReadSize;
        if (read.buffer.size() < wanted || read.buffer.size() > 2 * wanted) {
            read.buffer.clear();
            read.buffer.shrink_to_fit();
            read.buffer.resize(wanted);
        }
        std::copy(carry.begin(), carry.end(), read.buffer.begin());
        const ssize_t n = ::read(m_fd, read.buffer.data() + carry.size(), kReadSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_outcome.openError = std::strerror(errno);
            break;
        }
        read.tooLongFirst = false;
        read.begin = 0;
        if (n == 0) {
            // The file's last line, without its LF.
            if (!discarding && carry.empty())
                break;
            read.tooLongFirst = discarding;
            read.size = discarding ? 0 : carry.size();
            submit(read);
            ++next;
            break;
        }
        total += static_cast<std::uint64_t>(n);
        m_loader.m_bytesRead.store(total, std::memory_order_relaxed);
        char* const fresh = read.buffer.data() + carry.size();
        const std::size_t got = static_cast<std::size_t>(n);
        if (discarding) {
            const char* lf = static_cast<const char*>(std::memchr(fresh, '\n', got));
            if (lf == nullptr)
                continue;
            discarding = false;
            read.tooLongFirst = true;
            read.begin = static_cast<std::size_t>(lf + 1 - read.buffer.data());
        }
        const char* lastLf = static_cast<const char*>(
            ::memrchr(read.buffer.data() + read.begin, '\n', carry.size() + got - read.begin));
        const std::size_t end =
            lastLf == nullptr ? read.begin : static_cast<std::size_t>(lastLf + 1 - read.buffer.data());
        carry.assign(read.buffer.data() + end, read.buffer.data() + carry.size() + got);
        if (carry.size() > kMaxJsonLineLength + 1) {
            discarding = true;
            std::vector<char>().swap(carry);
        }
        if (end == read.begin && !read.tooLongFirst)
            continue; // no line ended in this read
        read.size = end;
        submit(read);
        ++next;
    }
    endReading();
}

// On the reading thread: hands a read's lines to the parsers in pieces.
void TFileLoad::submit(TRead& read) {
    std::size_t count = 0;
    for (std::size_t begin = read.begin; begin < read.size; ++count) {
        std::size_t end = std::min(read.size, begin + kPieceBytes);
        if (end < read.size) {
            const char* lf = static_cast<const char*>(
                std::memchr(read.buffer.data() + end - 1, '\n', read.size - end + 1));
            end = lf == nullptr ? read.size : static_cast<std::size_t>(lf + 1 - read.buffer.data());
        }
        if (read.pieces.size() == count) {
            read.pieces.emplace_back();
            read.entries.emplace_back();
        }
        read.pieces[count].begin = begin;
        read.pieces[count].end = end;
        begin = end;
    }
    {
        const std::lock_guard lock(m_mutex);
        read.pieceCount = count;
        read.piecesLeft = count;
        read.inUse = true;
        ++m_submitted;
        for (std::size_t p = 0; p < count; ++p)
            m_waitingPieces.emplace_back(&read, p);
    }
    if (count == 0)
        m_readParsed.notify_one();
    m_pieceWaits.notify_all();
}

// On a parsing thread.
void TFileLoad::parseAll() {
    TJsonEntry entry; // each line is read into it, then packed into its piece
    for (;;) {
        TRead* read;
        std::size_t piece;
        {
            std::unique_lock lock(m_mutex);
            m_pieceWaits.wait(lock, [&] { return !m_waitingPieces.empty() || m_stop; });
            if (m_stop)
                return;
            std::tie(read, piece) = m_waitingPieces.front();
            m_waitingPieces.pop_front();
        }
        parse(*read, read->pieces[piece], read->entries[piece], entry);
        bool parsed;
        {
            const std::lock_guard lock(m_mutex);
            parsed = --read->piecesLeft == 0;
        }
        if (parsed)
            m_readParsed.notify_one();
    }
}

void TFileLoad::parse(const TRead& read, TPiece& piece, TJsonEntries& entries, TJsonEntry& entry) {
    entries.clear();
    piece.lines = 0;
    piece.bad.clear();
    const char* p = read.buffer.data() + piece.begin;
    const char* const end = read.buffer.data() + piece.end;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        std::string_view line(p, static_cast<std::size_t>((lf == nullptr ? end : lf) - p));
        p = lf == nullptr ? end : lf + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const TJsonFault fault = readJsonEntry(line, entry);
        if (fault == TJsonFault::None)
            entries.push(entry);
        else
            piece.bad.emplace_back(piece.lines, fault);
        ++piece.lines;
    }
}

std::vector<std::string> loadMessages(const TLoadOutcome& o) {
    std::vector<std::string> messages;
    if (!o.openError.empty()) {
        messages.push_back("Cannot open file " + o.path + ": " + o.openError);
        return messages;
    }
    if (o.notReports) {
        messages.push_back(o.path + " is not a file of Vellumark reports: line 1 is " +
                           std::string(jsonFaultText(TJsonFault::NotJson)));
        return messages;
    }
    if (o.badLines > 0)
        messages.push_back(o.path + ": " + std::to_string(o.badLines) +
                           (o.badLines == 1 ? " line" : " lines") + " skipped; the first is line " +
                           std::to_string(o.firstBadLine) + ": " +
                           std::string(jsonFaultText(o.firstBadFault)));
    if (o.full)
        messages.push_back(o.path + ": " + std::to_string(o.notTaken) +
                           (o.notTaken == 1 ? " entry was" : " entries were") +
                           " not taken; the list is full");
    return messages;
}

TReportLoader::TReportLoader(std::vector<std::string> paths, THooks hooks)
    : m_paths(std::move(paths)), m_hooks(std::move(hooks)), m_thread([this] { run(); }) {}

TReportLoader::~TReportLoader() {
    cancel();
    if (m_thread.joinable())
        m_thread.join();
}

std::string TReportLoader::currentPath() const {
    const std::lock_guard lock(m_pathMutex);
    return m_currentPath;
}

void TReportLoader::run() {
    for (const std::string& path : m_paths) {
        if (m_cancelled.load(std::memory_order_relaxed))
            break;
        {
            const std::lock_guard lock(m_pathMutex);
            m_currentPath = path;
        }
        m_size.store(0, std::memory_order_relaxed);
        m_bytesRead.store(0, std::memory_order_relaxed);
        m_added.store(0, std::memory_order_relaxed);
        TLoadOutcome outcome = load(path);
        const std::lock_guard lock(m_outcomeMutex);
        m_outcomes.push_back(std::move(outcome));
    }
    const std::lock_guard lock(m_outcomeMutex);
    m_finished.store(true, std::memory_order_release);
}

std::vector<TLoadOutcome> TReportLoader::takeOutcomes() {
    const std::lock_guard lock(m_outcomeMutex);
    std::vector<TLoadOutcome> outcomes;
    outcomes.swap(m_outcomes);
    return outcomes;
}

TLoadOutcome TReportLoader::load(const std::string& path) {
    TLoadOutcome outcome;
    outcome.path = path;
    TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        outcome.openError = std::strerror(EISDIR);
        return outcome;
    }
    if (!fd.valid()) {
        outcome.openError = std::strerror(errno);
        return outcome;
    }
    m_size.store(S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, std::memory_order_relaxed);
    TFileLoad(*this, fd.get(), outcome).run();
    return outcome;
}

} // namespace vellumark
