#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

namespace vellumark {

// An address to connect a socket of that family to.
struct TSocketAddress {
    int family = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The addresses of a host's TCP port, in the resolver's order; an empty list when the host has
// none. Returns the resolver's reason when it cannot find the host, else an empty string.
inline std::string lookUpStreamAddresses(const std::string& host, std::uint16_t port,
                                         std::vector<TSocketAddress>& addresses) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        TSocketAddress a;
        a.family = ai->ai_family;
        std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        addresses.push_back(a);
    }
    ::freeaddrinfo(found);
    return {};
}

} // namespace vellumark
