#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace vellumark::bench {

// Runs the event loop until pred holds; false after timeoutMs.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace vellumark::bench
