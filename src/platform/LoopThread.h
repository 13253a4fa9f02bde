#pragma once

#include "platform/EventLoop.h"

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vellumark::platform {

// A TEventLoop run by a thread of its own, and a controlling thread (the one that made it) that
// hands it work and waits for the result. The loop's thread never waits for the controlling one.
// Everything here but loop() belongs to the controlling thread.
class TLoopThread {
public:
    // Starts the thread, named `name` (at most 15 characters) for debuggers and profilers.
    // Throws EVellumarkError when the loop cannot be made.
    explicit TLoopThread(const char* name);
    // Stops the thread.
    ~TLoopThread();
    TLoopThread(const TLoopThread&) = delete;
    TLoopThread& operator=(const TLoopThread&) = delete;

    // The loop: for the loop's thread while it runs, for the controlling thread once it stopped.
    TEventLoop& loop() { return m_loop; }

    bool running() const { return m_thread.joinable(); }
    bool onLoopThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Runs f on the loop's thread at its next pass and waits for it; returns what f returns, or
    // throws what it throws. Once the thread has stopped, f runs on the calling thread, which
    // then owns the loop; called on the loop's own thread, f runs at once.
    template <class F> std::invoke_result_t<F&> call(F&& f) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            run([&] { f(); });
        } else {
            std::optional<R> result;
            run([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // Quits the loop after its current pass and joins the thread; last (when given) runs on the
    // loop's thread before it ends. Stopping a stopped thread does nothing.
    void stop(std::function<void()> last = {});

private:
    // Runs task on the loop's thread and waits; rethrows its exception here.
    void run(const std::function<void()>& task);

    TEventLoop m_loop;
    std::thread m_thread; // last: it starts once the loop exists
};

} // namespace vellumark::platform
