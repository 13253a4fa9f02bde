/*
 * Hands tasks to a loop running on its own thread: run posts a wrapper and sleeps until it
 * signals, while stop quits the loop and joins, after which run calls tasks directly on the
 * caller's thread.
 */
#include "platform/LoopThread.h"

#include <condition_variable>
#include <mutex>

#include <pthread.h>

namespace vellumark::platform {

TLoopThread::TLoopThread(const char* name)
    : m_thread([this, name] {
          ::pthread_setname_np(::pthread_self(), name);
          m_loop.run();
      }) {}

TLoopThread::~TLoopThread() {
    stop();
}

void TLoopThread::run(const std::function<void()>& task) {
    // Posting from the loop's own thread would wait for itself forever.
    if (!running() || onLoopThread()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr error;
    m_loop.post([&] {
        try {
            task();
        } catch (...) {
            // Kept for the waiting caller to rethrow; escaping here would skip setting done.
            error = std::current_exception();
        }
        // Notified under the lock: the waiter's locals must outlive the notification.
        const std::lock_guard lock(mutex);
        done = true;
        doneChanged.notify_one();
    });
    {
        std::unique_lock lock(mutex);
        doneChanged.wait(lock, [&] { return done; });
    }
    if (error)
        std::rethrow_exception(error);
}

void TLoopThread::stop(std::function<void()> last) {
    if (!running())
        return;
    if (last)
        m_loop.post(std::move(last));
    m_loop.quit();
    m_thread.join();
}

} // namespace vellumark::platform
