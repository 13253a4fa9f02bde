#pragma once

#include "source/SourceFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vellumark {

// Reads the files a report names off the caller's thread, on at most a few threads at a time,
// which nobody ever waits for: a read that hangs (a network mount gone away) holds its thread and
// nothing else, and the owner goes without waiting for it. Only the newest request counts: a
// request supersedes the one before, whose result is dropped, and a request made while every
// reader is busy waits for the first that is free (an older waiting one is dropped unread).
class TSourceReaders {
public:
    struct TOptions {
        std::size_t readers = 4;
        TReadLimits limits{};
        std::size_t cacheFiles = 32;
        std::size_t cacheBytes = 64 * 1024 * 1024;
        // Runs on a reader before it touches the file; a test's stand-in for a file system that
        // blocks.
        std::function<void(const std::string& path)> beforeRead{};
    };

    // Called on a reader thread, with the readers' lock held: it hands the result over (posts it
    // to the owner's thread) and calls nothing of the readers. Never called for a superseded
    // request, nor once the readers are gone.
    using TDeliver = std::function<void(std::uint64_t generation, TSourceResult result)>;
    // Called on a reader thread without the readers' lock, with a result still wanted, before it is
    // delivered: the owner's work on the result that need not run on the owner's thread. It may
    // run for a request that is superseded before the result is delivered.
    using TPrepare = std::function<void(std::uint64_t generation, const TSourceResult& result)>;

    enum class TStart { Reading, AllReadersBusy };
    struct TTicket {
        std::uint64_t generation = 0;
        TStart start = TStart::Reading;
    };

    explicit TSourceReaders(TOptions options);
    TSourceReaders() : TSourceReaders(TOptions{}) {}
    // Returns at once: readers still busy finish on their own and drop their results.
    ~TSourceReaders();
    TSourceReaders(const TSourceReaders&) = delete;
    TSourceReaders& operator=(const TSourceReaders&) = delete;

    // Asks for the window of line in path. AllReadersBusy: every reader is still on an earlier
    // file, and this one waits.
    TTicket request(std::string path, std::uint64_t line, TDeliver deliver, TPrepare prepare = {});
    // Drops what runs or waits, as a request for nothing would.
    void supersede();
    // Whether a result of generation is still the one wanted.
    bool isCurrent(std::uint64_t generation) const;

    struct TShared;

private:
    std::shared_ptr<TShared> m_shared;
};

} // namespace vellumark
