#pragma once

// A TCP socket bound to a free loopback port, for tests that need an address which never answers:
// listening, the kernel completes connections that nobody reads (a server that hangs); not
// listening, connections are refused.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace test_support {

class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), length);
        if (listening)
            ::listen(socket, 128);
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { ::close(socket); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

private:
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
};

}  // namespace test_support
