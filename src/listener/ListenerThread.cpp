/*
 * Keeps a trace listener on its own loop thread and turns each control or query into a call that
 * runs there and waits. The constructor builds the listener on that thread and hooks it up, and
 * stop closes it there before the thread ends. The listener object outlives stop, so the calls
 * still have something to work on afterwards.
 */
#include "listener/ListenerThread.h"

#include <utility>

namespace vellumark {

TListenerThread::TListenerThread(TRecordSink& sink, std::string address, std::uint16_t port,
                                 TSocketWords words, THooks hooks) {
    // Capturing the parameters by reference and moving from them works because call returns only
    // when the lambda has finished.
    m_thread.call([&] {
        m_listener = std::make_unique<TTraceListener>(m_thread.loop(), sink, std::move(address), port, words);
        m_listener->onError = std::move(hooks.onError);
        // Set after m_listener is made, since the hook dereferences it at each pass.
        if (hooks.afterPass)
            m_thread.loop().setAfterPass(
                [this, afterPass = std::move(hooks.afterPass)] { afterPass(*m_listener); });
    });
}

TListenerThread::~TListenerThread() {
    // The thread must end before the members go: m_listener is destroyed first, and a running loop
    // could still call into it.
    stop();
}

void TListenerThread::setListening(bool on) {
    call([on](TTraceListener& listener) { listener.setListening(on); });
}

void TListenerThread::moveListener(std::string address, std::uint16_t port) {
    call([&](TTraceListener& listener) { listener.moveListener(std::move(address), port); });
}

void TListenerThread::setAllowList(platform::TAllowList allowList) {
    call([&](TTraceListener& listener) { listener.setAllowList(std::move(allowList)); });
}

void TListenerThread::stop() {
    if (!m_thread.running())
        return;
    // Runs with the loop still there: the connections close first, then the hook is dropped so
    // that the loop no longer calls into the owner.
    m_thread.stop([this] {
        m_listener->closeAll();
        m_thread.loop().setAfterPass(nullptr);
    });
}

bool TListenerThread::isActive() {
    // This and the queries below return copies, true at the moment of the call; the listener's
    // thread may change the state right after.
    return call([](TTraceListener& l) { return l.listening(); });
}

std::uint16_t TListenerThread::localPort() {
    return call([](TTraceListener& l) { return l.localPort(); });
}

std::size_t TListenerThread::connectionCount() {
    return call([](TTraceListener& l) { return l.serverSocket().connectionCount(); });
}

std::size_t TListenerThread::assemblerCount() {
    return call([](TTraceListener& l) { return l.assemblerCount(); });
}

std::size_t TListenerThread::largestTail() {
    return call([](TTraceListener& l) { return l.largestTail(); });
}

bool TListenerThread::acceptPaused() {
    return call([](TTraceListener& l) { return l.serverSocket().acceptPaused(); });
}

bool TListenerThread::acceptWatched() {
    return call([](TTraceListener& l) { return l.serverSocket().acceptWatched(); });
}

std::uint64_t TListenerThread::refusedCount() {
    return call([](TTraceListener& l) { return l.serverSocket().refusedCount(); });
}

} // namespace vellumark
