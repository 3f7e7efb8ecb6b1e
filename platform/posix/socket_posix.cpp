// POSIX TCP sockets of both families: non-blocking descriptors driven by poll(), sends that never
// raise SIGPIPE, and host look-up through getaddrinfo (thread-safe).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/posix/wait_ready.h"
#include "platform/socket.h"

namespace platform {
namespace {

// Records errno as this thread's last error and returns false, so a failing call can end with
// `return Fail();`.
bool Fail() {
    SetLastError(errno);
    return false;
}

}  // namespace

// POSIX sockets need no start-up, so there is nothing to do here.
void StartSockets() {}

// A literal dotted address skips the resolver. A name goes through getaddrinfo, and only its first
// IPv4 result is kept. The address is stored as s_addr, in network byte order. An empty host is
// refused before the resolver is asked.
bool LookUpIPv4(const std::string& host, std::uint32_t* address) {
    in_addr dotted{};
    if (::inet_aton(host.c_str(), &dotted) != 0) {
        *address = dotted.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

// The socket is non-blocking from the start. It is bound to any local address with port 0, so the
// system picks the local port before the connect.
Socket OpenTcpSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Fail();
        return kInvalidSocket;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        Fail();
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

// The list is cleared first, so on any failure it is empty. AI_NUMERICSERV keeps the resolver from
// looking the port up as a service name: port 9100 is passed as the text "9100". Results keep the
// resolver's order. Entries of another family, or too large for the storage, are skipped, and the
// result is false when none remain.
bool LookUpHost(const std::string& host, std::uint16_t port,
                std::vector<SocketAddress>* addresses) {
    addresses->clear();
    if (host.empty())
        return false;
    SocketAddress a;
    in_addr dotted{};
    if (::inet_aton(host.c_str(), &dotted) != 0) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr = dotted;
        a.family = AF_INET;
        a.length = sizeof(sockaddr_in);
        addresses->push_back(a);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    for (const addrinfo* i = found; i; i = i->ai_next) {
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
    return !addresses->empty();
}

// Gives host:port, with IPv6 in brackets so that the port's colon stays apart. The text stays "?"
// when inet_ntop cannot convert the address.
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

// Any family other than IPv6 is treated as IPv4. The zeroed storage leaves the port at 0, so the
// system picks the local port. The length starts at the IPv4 size and is changed for IPv6.
Socket OpenTcpSocket(const SocketAddress& forAddress) {
    const int family = forAddress.family == AF_INET6 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Fail();
        return kInvalidSocket;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof(sockaddr_in);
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
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        Fail();
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

// On a non-blocking socket, connect normally answers EINPROGRESS, and EALREADY means an earlier
// attempt is still going. Both count as begun, and FinishConnect completes them. EINTR is retried.
bool BeginConnect(Socket s, const SocketAddress& address) {
    for (;;) {
        if (::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(address.storage),
                      static_cast<socklen_t>(address.length)) == 0)
            return true;
        if (errno == EINPROGRESS || errno == EALREADY)
            return true;
        if (errno != EINTR)
            return Fail();
    }
}

// The code to report when FinishConnect keeps returning 0 until the caller's own deadline has
// passed.
int ConnectTimedOutError() {
    return ETIMEDOUT;
}

bool BeginConnect(Socket s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = address;
    for (;;) {
        if (::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&remote),
                      sizeof remote) == 0)
            return true;
        if (errno == EINPROGRESS || errno == EALREADY)
            return true;
        if (errno != EINTR)
            return Fail();
    }
}

// Returns 1 when connected, 0 when nothing was decided within waitMs, and -1 on failure with
// LastError() set. Writability comes both on success and on failure, so SO_ERROR decides: a
// refused connect, for example, leaves ECONNREFUSED as the last error.
int FinishConnect(Socket s, int waitMs) {
    const int fd = static_cast<int>(s);
    int r = posix::WaitReady(fd, POLLOUT, waitMs);
    if (r < 0) {
        Fail();
        return -1;
    }
    if (r == 0)
        return 0;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        Fail();
        return -1;
    }
    if (error != 0) {
        SetLastError(error);
        return -1;
    }
    return 1;
}

// A negative count from FIONREAD is reported as 0.
bool BytesWaiting(Socket s, std::uint32_t* count) {
    *count = 0;
    int n = 0;
    if (::ioctl(static_cast<int>(s), FIONREAD, &n) != 0)
        return Fail();
    *count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    return true;
}

// Never waits. A *got of 0 means either that nothing is waiting or that the peer closed in order;
// PeerClosedSending tells the two apart.
bool Receive(Socket s, void* buffer, std::uint32_t size, std::uint32_t* got) {
    *got = 0;
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(s), buffer, size, MSG_DONTWAIT);
        if (n >= 0) {
            *got = static_cast<std::uint32_t>(n);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        return Fail();
    }
}

// Sends at once when there is room. Only on EAGAIN does it wait up to waitMs for room and try
// again. It returns true with *sent 0 when that wait runs out, and *sent may be less than `size`.
bool SendSome(Socket s, const void* data, std::uint32_t size, std::uint32_t* sent, int waitMs) {
    *sent = 0;
    if (size == 0)
        return true;
    const int fd = static_cast<int>(s);
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone makes the call fail with EPIPE instead of killing
        // the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *sent = static_cast<std::uint32_t>(n);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail();
        int r = posix::WaitReady(fd, POLLOUT, waitMs);
        if (r < 0)
            return Fail();
        if (r == 0)
            return true;
    }
}

// A pending socket error is reported first. A one-byte peek then finds waiting data, an orderly
// close or EAGAIN, all of which leave the connection sound. Any other error, such as a reset, is
// recorded and gives false.
bool ConnectionSound(Socket s) {
    const int fd = static_cast<int>(s);
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return Fail();
    if (error != 0) {
        SetLastError(error);
        return false;
    }
    char probe = 0;
    for (;;) {
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0)
            return true;  // bytes waiting, or the peer's orderly close
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK || Fail();
    }
}

// True only when the peek reads 0 bytes, which is the peer's FIN with no data before it. Waiting
// data or any error gives false.
bool PeerClosedSending(Socket s) {
    char probe = 0;
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(s), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0;
    }
}

// `written` is the count of bytes sent so far. The kernel's count is used only when `len` shows
// the field was filled. Example: written 1000 and tcpi_bytes_acked 601 give acked 600, so 400
// bytes are not yet acknowledged.
std::int64_t BytesNotAcknowledged(Socket s, std::int64_t written) {
    const int fd = static_cast<int>(s);
    struct tcp_info info {};
    socklen_t len = sizeof info;
    const socklen_t needed =
        offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= needed) {
        // The count takes in the opening SYN, which is no data (and a FIN, which comes after all
        // the data, only once everything was acknowledged).
        const auto acked = static_cast<std::int64_t>(info.tcpi_bytes_acked) - 1;
        return acked >= written ? 0 : written - acked;
    }
    // The fallback counts the bytes still in the send queue, capped at `written`, and gives 0 when
    // the count cannot be read.
    int queued = 0;  // an older kernel: what still waits in the send queue
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0)
        return 0;
    return queued < written ? queued : written;
}

// Sends the FIN while the socket can still read, so AwaitPeerClose can then wait for the peer's
// own close.
bool ShutDownSending(Socket s) {
    if (::shutdown(static_cast<int>(s), SHUT_WR) != 0)
        return Fail();
    return true;
}

// Returns 1 on the peer's orderly close, -1 on an error, and 0 otherwise: when the wait ran out,
// or when data arrived (then *got holds its size and the data is in `buffer`). The caller keeps
// calling until the result is not 0.
int AwaitPeerClose(Socket s, void* buffer, std::uint32_t size, std::uint32_t* got, int waitMs) {
    *got = 0;
    const int fd = static_cast<int>(s);
    const int r = posix::WaitReady(fd, POLLIN, waitMs);
    if (r < 0) {
        Fail();
        return -1;
    }
    if (r == 0)
        return 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<std::uint32_t>(n);
            return 0;
        }
        if (n == 0)
            return 1;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        Fail();
        return -1;
    }
}

// Shuts down both directions before closing, an orderly end of the connection.
void CloseSocket(Socket s) {
    if (s == kInvalidSocket)
        return;
    ::shutdown(static_cast<int>(s), SHUT_RDWR);
    ::close(static_cast<int>(s));
}

// A linger of zero seconds makes close() drop any unsent data and reset the connection instead of
// ending it in order.
void AbortSocket(Socket s) {
    if (s == kInvalidSocket)
        return;
    linger now{1, 0};
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(static_cast<int>(s));
}

}  // namespace platform
