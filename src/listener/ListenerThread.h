#pragma once

#include "listener/TraceListener.h"
#include "platform/LoopThread.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace vellumark {

// A TTraceListener on a thread of its own, controlled from the thread that made it (the window's).
// Every call waits for the listener's thread, which never waits for the controlling one.
class TListenerThread {
public:
    struct THooks {
        // On the listener's thread, for every error of the reading side.
        std::function<void(const std::string&)> onError;
        // On the listener's thread, after every pass of its loop that did something.
        std::function<void(const TTraceListener&)> afterPass;
    };

    // Starts the thread; the listener is made there, not listening yet.
    TListenerThread(TRecordSink& sink, std::string address, std::uint16_t port, TSocketWords words,
                    THooks hooks);
    // As stop().
    ~TListenerThread();
    TListenerThread(const TListenerThread&) = delete;
    TListenerThread& operator=(const TListenerThread&) = delete;

    // Listen on or off, done when it returns; throws what switching on throws.
    void setListening(bool on);

    // As the listener's moveListener and setAllowList, done when they return.
    void moveListener(std::string address, std::uint16_t port);
    void setAllowList(platform::TAllowList allowList);

    // Runs f(listener) on the listener's thread and waits; returns what f returns, throws what it
    // throws. Once stopped, f runs on the calling thread.
    template <class F> std::invoke_result_t<F&, TTraceListener&> call(F&& f) {
        return m_thread.call([&]() -> decltype(auto) { return f(*m_listener); });
    }

    // Closes the listener and every connection, then ends the thread. Stopping twice does nothing.
    void stop();
    bool running() const { return m_thread.running(); }

    // What the listener holds now.
    bool isActive();
    std::uint16_t localPort();
    std::size_t connectionCount();
    std::size_t assemblerCount();
    std::size_t largestTail();
    bool acceptPaused();
    bool acceptWatched();
    std::uint64_t refusedCount();

private:
    platform::TLoopThread m_thread{"listener"};
    std::unique_ptr<TTraceListener> m_listener;
};

} // namespace vellumark
