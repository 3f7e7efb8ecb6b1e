// Loopback network printers of both families, each served by one polling thread.
#include "support/loopback_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

// Binds a TCP socket to address:0. -1 when the address cannot be used here.
int BindTo(const std::string& address, int receiveBuffer) {
    // The address is tried first as IPv4 text, then as IPv6 text. Port 0 stays in place, so the
    // kernel picks a free port at bind.
    sockaddr_storage a{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        return -1;
    }
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The buffer size is set on the listening socket before listen, so accepted connections start
    // with the small window. Failure here is ignored.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel chose, converted from network byte order.
std::uint16_t PortOf(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

// Probes whether the address can be bound and listened on, such as "::1" on a host without IPv6,
// and closes the socket again.
bool LoopbackPrinter::CanListenOn(const std::string& address) {
    int fd = BindTo(address, 0);
    const bool ok = fd >= 0 && ::listen(fd, 1) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

LoopbackPrinter::LoopbackPrinter(std::string address, Behaviour behaviour, std::size_t resetAfter)
    : m_address(std::move(address)), m_behaviour(behaviour), m_resetAfter(resetAfter) {
    // NeverRead gets a 4096-byte receive buffer, so a sender's writes fill the window quickly once
    // nothing is read.
    m_fd = BindTo(m_address, behaviour == Behaviour::NeverRead ? 4096 : 0);
    if (m_fd < 0)
        throw std::runtime_error("cannot bind a loopback printer to " + m_address);
    m_port = PortOf(m_fd);
    if (behaviour == Behaviour::Refuse)
        return;  // bound, never listening: the port stays ours and every connection is refused
    if (::listen(m_fd, 16) != 0)
        throw std::runtime_error("cannot listen on " + m_address);
    // The thread starts last, after m_fd and m_port are set.
    m_thread = std::thread([this] { Serve(); });
}

LoopbackPrinter::~LoopbackPrinter() {
    // The thread stops and is joined before any socket is closed, so it never polls a closed
    // descriptor. A Refuse printer has no thread to join.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_fd);
    for (auto& c : m_connections)
        if (c.fd >= 0)
            ::close(c.fd);
}

std::string LoopbackPrinter::HostText() const {
    const bool v6 = m_address.find(':') != std::string::npos;
    // IPv6 addresses are bracketed, so "::1" on port 9100 gives "[::1]:9100".
    return (v6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port);
}

void LoopbackPrinter::Serve() {
    while (!m_stop) {
        // The poll set is rebuilt each round. Entry i + 1 belongs to connection i; closed and
        // NeverRead connections get fd -1, which poll ignores, so the indexes stay aligned.
        std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
        {
            std::lock_guard lock(m_mutex);
            for (const auto& c : m_connections) {
                const bool reading = !c.closed && m_behaviour != Behaviour::NeverRead;
                fds.push_back({reading ? c.fd : -1, POLLIN, 0});
            }
        }
        // The 20 ms timeout bounds how long m_stop waits to be seen.
        if (::poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            Accept();
        // A connection accepted in this round has no entry yet and is first polled in the next.
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                ReadFrom(i - 1);
    }
}

void LoopbackPrinter::Accept() {
    int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard lock(m_mutex);
    m_connections.push_back({fd, {}, false});
}

void LoopbackPrinter::ReadFrom(std::size_t index) {
    char buf[16384];
    std::size_t want = sizeof buf;
    // ResetAfter reads no more than the bytes left before the limit. With a limit of 10000 and
    // 4000 received, want becomes 6000, so received never passes the limit.
    if (m_behaviour == Behaviour::ResetAfter) {
        std::lock_guard lock(m_mutex);
        want = std::min(want, m_resetAfter - m_connections[index].received.size());
    }
    const int fd = m_connections[index].fd;
    // At the limit nothing is read, and n = 0 is then not taken as the peer closing.
    ssize_t n = want == 0 ? 0 : ::recv(fd, buf, want, 0);
    std::lock_guard lock(m_mutex);
    Connection& c = m_connections[index];
    if (n > 0) {
        c.received.append(buf, static_cast<std::size_t>(n));
    } else if (m_behaviour != Behaviour::ResetAfter || want != 0) {
        // The peer has closed its side (or failed): close ours in order, as a printer does.
        ::close(c.fd);
        c.fd = -1;
        c.closed = true;
        return;
    }
    // Once the limit is reached the socket closes with a reset instead of the orderly close above.
    if (m_behaviour == Behaviour::ResetAfter && c.received.size() >= m_resetAfter) {
        linger hard{1, 0};  // closing with a zero linger time sends a reset
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(c.fd);
        c.fd = -1;
        c.closed = true;
    }
}

// Closed connections are still counted.
int LoopbackPrinter::Connections() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

// at() throws std::out_of_range for an index with no connection.
std::string LoopbackPrinter::Received(int connection) const {
    std::lock_guard lock(m_mutex);
    return m_connections.at(static_cast<std::size_t>(connection)).received;
}

std::size_t LoopbackPrinter::TotalReceived() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& c : m_connections) n += c.received.size();
    return n;
}

bool LoopbackPrinter::Closed(int connection) const {
    std::lock_guard lock(m_mutex);
    return m_connections.at(static_cast<std::size_t>(connection)).closed;
}
