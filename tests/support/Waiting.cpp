/*
 * Lets a test wait while the Qt event loop keeps running, so that code served by the same thread
 * can progress. Both waitUntil and runFor go through runLoop, and sendServing alternates partial
 * sends with waitUntil.
 */
#include "support/Waiting.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace vellumark::testing {

namespace {

constexpr int kPollMs = 5;

// The one loop behind both kinds of waiting; without `done` nothing but the deadline wakes it.
bool runLoop(int timeoutMs, const std::function<bool()>* done) {
    // A condition that holds already returns without running the loop at all.
    if (done && (*done)())
        return true;
    QEventLoop loop;
    QTimer poll;
    QMetaObject::Connection afterPass;
    if (done) {
        const auto check = [&loop, done] {
            if ((*done)())
                loop.quit();
        };
        afterPass = QObject::connect(QAbstractEventDispatcher::instance(),
                                     &QAbstractEventDispatcher::aboutToBlock, &loop, check);
        QObject::connect(&poll, &QTimer::timeout, &loop, check);
        poll.start(kPollMs);
    }
    // Tied to loop, so a deadline left over after an early quit cannot fire on a dead object.
    QTimer::singleShot(timeoutMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(afterPass);
    // The loop may have ended by the deadline, so the condition itself decides the result.
    return done && (*done)();
}

} // namespace

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    return runLoop(timeoutMs, &done);
}

void runFor(int ms) {
    runLoop(ms, nullptr);
}

bool sendServing(TClient& client, std::string_view bytes, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!bytes.empty()) {
        const ssize_t n = client.sendSome(bytes);
        if (n < 0)
            return false;
        // A send may take just part of the bytes; the rest waits for the next round.
        bytes.remove_prefix(std::size_t(n));
        if (!bytes.empty() && (deadline.hasExpired() ||
                               !waitUntil([&] { return client.writable(); }, int(deadline.remainingTime()))))
            return false;
    }
    return true;
}

} // namespace vellumark::testing
