/*
 * Holds the wording of socket errors in two programs, the window one and the collector, against
 * one table. Each row pairs an error with both expected sentences, and the loop hands the same
 * error to both functions, so a change to either wording fails on its own row.
 */
#include "listener/SocketWords.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using vellumark::collectorSocketWords;
using vellumark::windowSocketWords;
using vellumark::platform::TSocketError;
using vellumark::platform::TSocketErrorKind;

namespace {

// Built from strerror at run time, so the expected text follows the C library in use; the number
// in brackets is the errno value.
std::string systemText(int code) {
    return std::string(std::strerror(code)) + " (" + std::to_string(code) + ")";
}

TEST(SocketWords, EachProgramHasItsOwnForEveryKind) {
    struct TCase {
        TSocketError error;
        std::string window;
        std::string collector;
    };
    // The two wordings keep different facts: for NoSocket the window text drops the errno, while
    // the collector's text still gives it.
    const TCase cases[] = {
        {{TSocketErrorKind::FailedCall, EADDRINUSE, "bind", ""},
         "Windows socket error: " + systemText(EADDRINUSE) + ", on API 'bind'",
         "socket error: " + systemText(EADDRINUSE) + " in bind"},
        {{TSocketErrorKind::FailedCall, EINVAL, "inet_pton", ""},
         "Windows socket error: " + systemText(EINVAL) + ", on API 'inet_pton'",
         "socket error: " + systemText(EINVAL) + " in inet_pton"},
        {{TSocketErrorKind::Connection, ECONNRESET, "", ""},
         "Asynchronous socket error " + std::to_string(ECONNRESET),
         "socket error: " + systemText(ECONNRESET) + " on a connection"},
        {{TSocketErrorKind::NoSocket, EMFILE, "", ""},
         "Can't create new socket",
         "socket error: cannot create a socket: " + systemText(EMFILE)},
        {{TSocketErrorKind::Other, 0, "", "epoll_ctl: Cannot allocate memory"},
         "epoll_ctl: Cannot allocate memory",
         "socket error: epoll_ctl: Cannot allocate memory"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.window);
        EXPECT_EQ(windowSocketWords(c.error), c.window);
        EXPECT_EQ(collectorSocketWords(c.error), c.collector);
    }
}

} // namespace
