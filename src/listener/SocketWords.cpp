/*
 * Turns a socket error into one line of text, in one of two wordings chosen by the error's kind.
 * Both functions fit TSocketWords, so a listener is handed either one as a plain function pointer.
 */
#include "listener/SocketWords.h"

#include <cstring>

namespace vellumark {

namespace {

using platform::TSocketErrorKind;

// "Address already in use (98)"
std::string systemText(int code) {
    return std::string(std::strerror(code)) + " (" + std::to_string(code) + ")";
}

} // namespace

std::string windowSocketWords(const platform::TSocketError& error) {
    switch (error.kind) {
    case TSocketErrorKind::FailedCall:
        // Code 98 from bind gives "Windows socket error: Address already in use (98), on API
        // 'bind'".
        return "Windows socket error: " + systemText(error.code) + ", on API '" + error.call + "'";
    case TSocketErrorKind::Connection:
        // The number alone, without the system's text: 104 gives "Asynchronous socket error 104".
        return "Asynchronous socket error " + std::to_string(error.code);
    case TSocketErrorKind::NoSocket:
        return "Can't create new socket";
    case TSocketErrorKind::Other:
        break;
    }
    return error.text;
}

std::string collectorSocketWords(const platform::TSocketError& error) {
    switch (error.kind) {
    case TSocketErrorKind::FailedCall:
        return "socket error: " + systemText(error.code) + " in " + error.call;
    case TSocketErrorKind::Connection:
        return "socket error: " + systemText(error.code) + " on a connection";
    case TSocketErrorKind::NoSocket:
        return "socket error: cannot create a socket: " + systemText(error.code);
    // Leaves the switch for the common return below, which adds the prefix to the error's own
    // text.
    case TSocketErrorKind::Other:
        break;
    }
    return "socket error: " + error.text;
}

} // namespace vellumark
