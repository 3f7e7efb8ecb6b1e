// Windows Sockets for the network printers: non-blocking sockets of both families waited on with
// select(), the library started with version 2.2 on each network open, dotted addresses through
// inet_addr and host names through getaddrinfo.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/socket.h"

namespace platform {
namespace {

// Copies the Winsock error into the thread's last-error value, so callers read one error channel
// whatever failed. It always returns false, which lets a failing branch end with `return Fail();`.
bool Fail() {
    SetLastError(::WSAGetLastError());
    return false;
}

SOCKET ToSocket(Socket s) {
    return static_cast<SOCKET>(s);
}

// Waits at most waitMs until the socket can be written to (or has failed). 1 ready, 0 timed out,
// -1 error; *failed is set when the socket reports an error (a refused connection).
int WaitWritable(SOCKET s, int waitMs, bool* failed) {
    fd_set writable, broken;
    FD_ZERO(&writable);
    FD_ZERO(&broken);
    FD_SET(s, &writable);
    FD_SET(s, &broken);
    // The millisecond wait is split into seconds and microseconds: 2500 ms gives {2, 500000}. A
    // negative wait passes no timeval, so select waits with no limit.
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    // Winsock ignores the first argument of select. A non-blocking connect that fails is reported
    // in the exception set, which is why `broken` is watched next to `writable`.
    int r = ::select(0, nullptr, &writable, &broken, waitMs < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR)
        return -1;
    *failed = FD_ISSET(s, &broken) != 0;
    return r > 0 ? 1 : 0;
}

}  // namespace

void StartSockets() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
}

// The result is an IPv4 address in network byte order, ready for sin_addr.
bool LookUpIPv4(const std::string& host, std::uint32_t* address) {
    const unsigned long dotted = ::inet_addr(host.c_str());
    // inet_addr returns INADDR_NONE both for text it cannot parse and for the broadcast address,
    // so that one address is let through by comparing the text.
    if (dotted != INADDR_NONE || host == "255.255.255.255") {
        *address = static_cast<std::uint32_t>(dotted);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only IPv4 stream results are asked for, and only the first is used. An empty host fails here
    // without a lookup.
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

// Opens an IPv4 TCP socket that is non-blocking and bound to any local address with port 0, so the
// system picks the port.
Socket OpenTcpSocket() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        Fail();
        return kInvalidSocket;
    }
    u_long nonBlocking = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The error is saved before closesocket, which could otherwise replace it.
        Fail();
        ::closesocket(s);
        return kInvalidSocket;
    }
    return static_cast<Socket>(s);
}

bool LookUpHost(const std::string& host, std::uint16_t port,
                std::vector<SocketAddress>* addresses) {
    // The list is cleared first, so a failed lookup always leaves it empty.
    addresses->clear();
    if (host.empty())
        return false;
    SocketAddress a;
    const unsigned long dotted = ::inet_addr(host.c_str());
    // A dotted IPv4 text gives exactly one address, with the port, and no resolver call.
    if (dotted != INADDR_NONE || host == "255.255.255.255") {
        auto* v4 = reinterpret_cast<sockaddr_in*>(a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = dotted;
        a.family = AF_INET;
        a.length = sizeof(sockaddr_in);
        addresses->push_back(a);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // With AI_NUMERICSERV the port text, such as "9100", is used as a number and never looked up
    // as a service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    for (const addrinfo* i = found; i; i = i->ai_next) {
        // Entries of other families, or with addresses too large for the storage, are skipped. The
        // rest keep the resolver's order.
        if ((i->ai_family != AF_INET && i->ai_family != AF_INET6) || !i->ai_addr ||
            i->ai_addrlen > sizeof a.storage)
            continue;
        SocketAddress entry;
        std::memcpy(entry.storage, i->ai_addr, i->ai_addrlen);
        entry.family = i->ai_family;
        entry.length = static_cast<int>(i->ai_addrlen);
        addresses->push_back(entry);
    }
    ::freeaddrinfo(found);
    // Fails when the resolver answered but no entry was usable.
    return !addresses->empty();
}

std::string AddressText(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

Socket OpenTcpSocket(const SocketAddress& forAddress) {
    // Anything not IPv6 gets an IPv4 socket, matching AddressText's reading of the address.
    const int family = forAddress.family == AF_INET6 ? AF_INET6 : AF_INET;
    SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        Fail();
        return kInvalidSocket;
    }
    // The zeroed storage leaves the port at 0, and the bind length matches the chosen family.
    sockaddr_storage local{};
    int length = sizeof(sockaddr_in);
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    u_long nonBlocking = 1;
    // The socket is made non-blocking before any connect, so BeginConnect returns at once.
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        Fail();
        ::closesocket(s);
        return kInvalidSocket;
    }
    return static_cast<Socket>(s);
}

// Starts a connect on a non-blocking socket. An immediate success, and each in-progress code,
// count as started. FinishConnect then decides how it ends.
bool BeginConnect(Socket s, const SocketAddress& address) {
    if (::connect(ToSocket(s), reinterpret_cast<const sockaddr*>(address.storage),
                  address.length) == 0)
        return true;
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY)
        return true;
    SetLastError(err);
    return false;
}

int ConnectTimedOutError() {
    return WSAETIMEDOUT;
}

// `address` is taken as already in network byte order, as LookUpIPv4 gives it; only the port is
// converted.
bool BeginConnect(Socket s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = address;
    if (::connect(ToSocket(s), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0)
        return true;
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY)
        return true;
    SetLastError(err);
    return false;
}

// Returns 1 when connected, 0 when still pending after waitMs, and -1 on failure with the last
// error set.
int FinishConnect(Socket s, int waitMs) {
    bool failed = false;
    int r = WaitWritable(ToSocket(s), waitMs, &failed);
    if (r < 0) {
        Fail();
        return -1;
    }
    if (r == 0)
        return 0;
    if (failed) {
        int error = 0;
        int len = sizeof error;
        ::getsockopt(ToSocket(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
        // If the socket reports failure but SO_ERROR holds 0, the connection is reported as
        // refused.
        SetLastError(error != 0 ? error : WSAECONNREFUSED);
        return -1;
    }
    return 1;
}

// The count is zeroed first, so a caller sees 0 after a failure.
bool BytesWaiting(Socket s, std::uint32_t* count) {
    *count = 0;
    u_long n = 0;
    if (::ioctlsocket(ToSocket(s), FIONREAD, &n) != 0)
        return Fail();
    *count = static_cast<std::uint32_t>(n);
    return true;
}

bool Receive(Socket s, void* buffer, std::uint32_t size, std::uint32_t* got) {
    *got = 0;
    // recv takes an int, so the size is clamped: 0x80000000 becomes 0x7fffffff.
    const int cap = size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size);
    int n = ::recv(ToSocket(s), static_cast<char*>(buffer), cap, 0);
    // Returns true with *got 0 both when the peer has closed in order and, below, when no data has
    // arrived yet.
    if (n >= 0) {
        *got = static_cast<std::uint32_t>(n);
        return true;
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK)
        return true;
    return Fail();
}

// Sends part of the data, possibly none. It waits at most waitMs for room in each round. It
// returns true with *sent 0 when that wait runs out, and false only on a socket error.
bool SendSome(Socket s, const void* data, std::uint32_t size, std::uint32_t* sent, int waitMs) {
    *sent = 0;
    if (size == 0)
        return true;
    const int cap = size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size);
    for (;;) {
        int n = ::send(ToSocket(s), static_cast<const char*>(data), cap, 0);
        if (n >= 0) {
            *sent = static_cast<std::uint32_t>(n);
            return true;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK)
            return Fail();
        bool failed = false;
        int r = WaitWritable(ToSocket(s), waitMs, &failed);
        if (r < 0)
            return Fail();
        if (r == 0)
            return true;
        // Writable (or failed): the next send tells which.
    }
}

// Checks for a pending socket error first, then peeks one byte without taking it. Queued data or
// an orderly close both count as sound; only a receive error does not.
bool ConnectionSound(Socket s) {
    const SOCKET sock = ToSocket(s);
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
        return Fail();
    if (error != 0) {
        SetLastError(error);
        return false;
    }
    // The socket is non-blocking: a peek returns at once.
    char probe = 0;
    if (::recv(sock, &probe, 1, MSG_PEEK) >= 0)
        return true;  // bytes waiting, or the peer's orderly close
    return ::WSAGetLastError() == WSAEWOULDBLOCK || Fail();
}

// The socket is non-blocking: a peek returns at once.
bool PeerClosedSending(Socket s) {
    char probe = 0;
    // True only when the peer has closed in order with nothing left queued. Waiting data, or no
    // data yet, both give false.
    return ::recv(ToSocket(s), &probe, 1, MSG_PEEK) == 0;
}

// Winsock keeps no acknowledged count that every supported version gives: nothing is taken off.
std::int64_t BytesNotAcknowledged(Socket, std::int64_t) {
    return 0;
}

bool ShutDownSending(Socket s) {
    // Only the sending side is closed, so the peer's answer can still be read with AwaitPeerClose.
    if (::shutdown(ToSocket(s), SD_SEND) != 0)
        return Fail();
    return true;
}

// Makes one wait and at most one receive. It returns 1 on the peer's orderly close, 0 on timeout
// or after taking data into the buffer (with *got set), and -1 on an error. A caller therefore
// loops until 1 or -1.
int AwaitPeerClose(Socket s, void* buffer, std::uint32_t size, std::uint32_t* got, int waitMs) {
    *got = 0;
    const SOCKET sock = ToSocket(s);
    fd_set readable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(sock, &readable);
    FD_SET(sock, &failed);
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    const int r = ::select(0, &readable, nullptr, &failed, waitMs < 0 ? nullptr : &limit);
    if (r == SOCKET_ERROR) {
        Fail();
        return -1;
    }
    if (r == 0)
        return 0;
    const int cap = size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size);
    const int n = ::recv(sock, static_cast<char*>(buffer), cap, 0);
    if (n > 0) {
        *got = static_cast<std::uint32_t>(n);
        return 0;
    }
    if (n == 0)
        return 1;
    if (::WSAGetLastError() == WSAEWOULDBLOCK)
        return 0;
    Fail();
    return -1;
}

void CloseSocket(Socket s) {
    if (s == kInvalidSocket)
        return;
    ::shutdown(ToSocket(s), SD_BOTH);
    ::closesocket(ToSocket(s));
}

void AbortSocket(Socket s) {
    if (s == kInvalidSocket)
        return;
    // A linger of zero seconds makes closesocket drop unsent data and reset the connection instead
    // of closing it in order.
    linger now{1, 0};
    ::setsockopt(ToSocket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now),
                 sizeof now);
    ::closesocket(ToSocket(s));
}

}  // namespace platform
