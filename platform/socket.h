// TCP sockets for the network printers: look-up of IPv4 and IPv6 addresses, connecting, and the
// polled receive and the complete send the network workers need. Errors are read with
// LastError()/ErrorText().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;

// Starts the socket library for this process (a no-op where there is nothing to start). Safe to
// call any number of times.
void StartSockets();

// Finds the IPv4 address of a printer: a dotted address is taken as it is; anything else is looked
// up as a host name (thread-safe), taking the first address. The address is in network byte
// order. False when there is no such host.
bool LookUpIPv4(const std::string& host, std::uint32_t* address);

// A TCP socket bound to any local address and port. kInvalidSocket on failure.
Socket OpenTcpSocket();

// One address of a printer, IPv4 or IPv6, with its port, as the system's socket calls take it.
struct SocketAddress {
    int family = 0;  // the system's AF_INET or AF_INET6
    int length = 0;  // bytes of `storage` in use
    alignas(8) unsigned char storage[128] = {};
};

// Finds every address of a printer, each with `port` (host byte order), in the resolver's order.
// A dotted IPv4 address (read as the system always has) or an IPv6 address (optionally with a
// zone, "fe80::1%eth0"; no brackets) is taken as it is; anything else is looked up as a host name
// for both families (thread-safe). False when there is no such host.
bool LookUpHost(const std::string& host, std::uint16_t port, std::vector<SocketAddress>* addresses);

// "10.0.0.5:9100" or "[::1]:9100", for messages.
std::string AddressText(const SocketAddress& address);

// A TCP socket of the address's family, non-blocking, bound to any local address and port.
Socket OpenTcpSocket(const SocketAddress& forAddress);
// Starts connecting to the address. False on an immediate failure.
bool BeginConnect(Socket s, const SocketAddress& address);

// The system's code for a connection attempt that took too long.
int ConnectTimedOutError();

// Connects to the first of the addresses that takes the connection, trying them in turn and
// giving each attempt at most attemptMs; keepGoing() is asked after every wait of at most sliceMs.
// Returns the connected socket, or kInvalidSocket with LastError() the last attempt's reason (0
// when keepGoing() said no).
Socket ConnectToAny(const std::vector<SocketAddress>& addresses, int attemptMs, int sliceMs,
                    const std::function<bool()>& keepGoing);

// Starts connecting to address:port (port in host byte order). False on an immediate failure.
bool BeginConnect(Socket s, std::uint32_t address, std::uint16_t port);
// Waits at most waitMs for the connection begun above: 1 connected, 0 still connecting, -1 failed
// (LastError() tells why).
int FinishConnect(Socket s, int waitMs);

// Connects, asking keepGoing() after every wait of at most sliceMs. True when connected; false on
// failure or when keepGoing() said no (then LastError() is 0).
template <typename KeepGoing>
bool Connect(Socket s, std::uint32_t address, std::uint16_t port, int sliceMs,
             KeepGoing keepGoing) {
    if (!BeginConnect(s, address, port))
        return false;
    for (;;) {
        int r = FinishConnect(s, sliceMs);
        if (r != 0)
            return r > 0;
        if (!keepGoing()) {
            SetLastError(0);
            return false;
        }
    }
}

// The number of received bytes waiting to be read.
bool BytesWaiting(Socket s, std::uint32_t* count);

// Receives what has arrived, at most `size` bytes, without waiting. *got is 0 when nothing was
// there or the peer has closed its side.
bool Receive(Socket s, void* buffer, std::uint32_t size, std::uint32_t* got);

// One send of at most `size` bytes, waiting at most waitMs for the peer to take anything. True
// with *sent 0 when it took nothing in time. A peer that has gone gives an error, never a signal.
bool SendSome(Socket s, const void* data, std::uint32_t size, std::uint32_t* sent, int waitMs);

// Sends the whole buffer, asking keepGoing() after every wait of at most sliceMs in which the peer
// took nothing; stops early when it says no. False on an error; *sent holds the bytes sent.
template <typename KeepGoing>
bool SendAll(Socket s, const void* data, std::uint32_t size, std::uint32_t* sent, int sliceMs,
             KeepGoing keepGoing) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    *sent = 0;
    while (*sent < size) {
        std::uint32_t n = 0;
        if (!SendSome(s, bytes + *sent, size - *sent, &n, sliceMs))
            return false;
        *sent += n;
        if (n == 0 && !keepGoing())
            return true;
    }
    return true;
}

// Looks whether the connection has failed since the last call (the peer reset it, the network
// went away): the socket's pending error, or the error a receive would report now. Takes nothing
// that waits to be received and does not count the peer's orderly close as a failure. False with
// LastError() set when the connection has failed.
bool ConnectionSound(Socket s);

// True when the peer has closed its sending side (its end of data is the next thing to receive).
bool PeerClosedSending(Socket s);

// Of the `written` bytes sent on this connection, those the peer has not acknowledged (queued
// here or lost in flight): they cannot be counted as received. 0 when that cannot be known.
std::int64_t BytesNotAcknowledged(Socket s, std::int64_t written);

// Ends the sending side (the peer's receive then reports the end of the data), keeping the
// receiving side open.
bool ShutDownSending(Socket s);

// After ShutDownSending: waits at most waitMs for the peer's answer to it. 1: the peer closed its
// side in order (all of ours was delivered); 0: nothing yet; -1: the connection failed (LastError()
// tells why, e.g. a reset by a peer that did not read what it was sent). Bytes the peer still
// sends are received into buffer, *got of them (then the result is 0): the caller hands them on
// and calls again.
int AwaitPeerClose(Socket s, void* buffer, std::uint32_t size, std::uint32_t* got, int waitMs);

// Shuts the connection down in both directions, then closes the socket. Ignores kInvalidSocket.
void CloseSocket(Socket s);

// Breaks the connection off: what still waits to be sent is thrown away and the peer gets a reset,
// never the orderly end of a job that did not end well.
void AbortSocket(Socket s);

}  // namespace platform
