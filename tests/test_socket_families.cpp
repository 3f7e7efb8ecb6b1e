// Network printers on both address families: looking hosts up, connecting to each address in turn
// with every attempt bounded, and network jobs to IPv4, IPv6 and HOST:PORT addresses, against
// printers on their own loopback addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"
#include "support/connection_test.h"
#include "support/loopback_printer.h"

namespace {

using Behaviour = LoopbackPrinter::Behaviour;

// This keep-going callback never asks a connect or send to stop.
bool Always() {
    return true;
}

// EXPECT only records a failure, so the caller still gets whatever was found, which may be empty.
std::vector<platform::SocketAddress> LookUp(const std::string& host, std::uint16_t port) {
    std::vector<platform::SocketAddress> found;
    EXPECT_TRUE(platform::LookUpHost(host, port, &found)) << host;
    return found;
}

void SkipWithoutIPv6() {
    if (!LoopbackPrinter::CanListenOn("::1"))
        GTEST_SKIP() << "IPv6 loopback (::1) is not available on this machine";
}

// Each host must give exactly one address of the expected family. IPv6 text comes back in
// brackets. The zone in "fe80::1%lo" is left out of the text but must still set a non-zero scope
// id.
TEST(SocketLookUp, AddressesOfEitherFamilyAndNames) {
    struct Case {
        const char* host;
        int family;
        const char* text;
    };
    const Case cases[] = {
        {"127.0.0.3", AF_INET, "127.0.0.3:9100"},
        {"127.1", AF_INET, "127.0.0.1:9100"},  // the short form the system has always read
        {"10.20.30.40", AF_INET, "10.20.30.40:9100"},
        {"::1", AF_INET6, "[::1]:9100"},
        {"2001:db8::7", AF_INET6, "[2001:db8::7]:9100"},
        {"fe80::1%lo", AF_INET6, "[fe80::1]:9100"},
    };
    for (const auto& c : cases) {
        auto found = LookUp(c.host, 9100);
        ASSERT_EQ(found.size(), 1u) << c.host;
        EXPECT_EQ(found[0].family, c.family) << c.host;
        EXPECT_EQ(platform::AddressText(found[0]), c.text);
    }
    // The zone reaches the socket address.
    auto zoned = LookUp("fe80::1%lo", 9100);
    ASSERT_EQ(zoned.size(), 1u);
    EXPECT_NE(reinterpret_cast<const sockaddr_in6*>(zoned[0].storage)->sin6_scope_id, 0u);

    EXPECT_FALSE(LookUp("localhost", 631).empty());
    // localhost may resolve to either family or both, so each result only has to match one of the
    // two loopback texts.
    for (const auto& a : LookUp("localhost", 631))
        EXPECT_TRUE(platform::AddressText(a) == "127.0.0.1:631" ||
                    platform::AddressText(a) == "[::1]:631");

    std::vector<platform::SocketAddress> none;
    // These inputs are an empty text, a name under the reserved .invalid domain, an unknown zone,
    // a bracketed address and a text with a space. The output vector must stay empty after every
    // one of these failures.
    for (const char* bad :
         {"", "no-such-printer.invalid", "fe80::1%no-such-interface", "[::1]", "acme printer"})
        EXPECT_FALSE(platform::LookUpHost(bad, 9100, &none)) << bad;
    EXPECT_TRUE(none.empty());
}

// Connects, sends a few bytes and waits until the printer has them.
void ConnectAndSend(const std::vector<platform::SocketAddress>& addresses, LoopbackPrinter& printer,
                    const std::string& bytes, int attemptMs = 5000) {
    platform::Socket s = platform::ConnectToAny(addresses, attemptMs, 50, Always);
    // When the connect fails, the last error's text goes into the failure message.
    ASSERT_NE(s, platform::kInvalidSocket) << platform::ErrorText(platform::LastError());
    std::uint32_t sent = 0;
    ASSERT_TRUE(platform::SendAll(s, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &sent,
                                  50, Always));
    // The wait ends once the printer holds exactly as many bytes as were sent. Only then is the
    // content of its first connection compared.
    EXPECT_TRUE(
        LoopbackPrinter::WaitUntil([&] { return printer.TotalReceived() == bytes.size(); }));
    EXPECT_EQ(printer.Received(0), bytes);
    platform::CloseSocket(s);
}

// Three printers listen on separate loopback addresses, and each connection must reach only its
// own printer.
TEST(SocketConnect, EachLoopbackAddressHoldsItsOwnPrinter) {
    LoopbackPrinter a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
    ConnectAndSend(LookUp("127.0.0.2", a.Port()), a, "to two");
    ConnectAndSend(LookUp("127.0.0.3", b.Port()), b, "to three");
    ConnectAndSend(LookUp("127.0.0.4", c.Port()), c, "to four");
}

TEST(SocketConnect, IPv6Loopback) {
    SkipWithoutIPv6();
    LoopbackPrinter printer("::1");
    ConnectAndSend(LookUp("::1", printer.Port()), printer, "over IPv6");
}

// The refusing address comes first in the list. The bytes arriving at the second printer prove
// that ConnectToAny went on after the refusal.
TEST(SocketConnect, TriesTheNextAddressWhenOneRefuses) {
    LoopbackPrinter refusing("127.0.0.5", Behaviour::Refuse), taking("127.0.0.6");
    auto addresses = LookUp("127.0.0.5", refusing.Port());
    auto second = LookUp("127.0.0.6", taking.Port());
    addresses.insert(addresses.end(), second.begin(), second.end());
    ConnectAndSend(addresses, taking, "second address");

    // Every address refuses: the last reason is kept.
    auto refused = LookUp("127.0.0.5", refusing.Port());
    // The same refusing address is listed twice, so every attempt fails and the error that remains
    // is the refusal.
    refused.push_back(refused[0]);
    EXPECT_EQ(platform::ConnectToAny(refused, 5000, 50, Always), platform::kInvalidSocket);
    EXPECT_EQ(platform::LastError(), ECONNREFUSED);
}

// A listener whose backlog is full drops new connection requests: an address that never answers.
class SilentAddress {
public:
    SilentAddress() {
        // Socket, bind and listen results are not checked.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // The port is left at 0, so the kernel picks one, and getsockname below reads it back.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000008);  // 127.0.0.8
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Fill the backlog with connections that are never accepted.
        for (int i = 0; i < 4; ++i) {
            // The socket is non-blocking so that connect returns at once instead of waiting for an
            // accept that never comes.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fillers.push_back(c);
        }
        ::usleep(100000);
    }
    ~SilentAddress() {
        for (int c : m_fillers) ::close(c);
        ::close(m_fd);
    }
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

// With a 300 ms attempt time, the silent address must fail with ETIMEDOUT no sooner than 300 ms.
// If the kernel accepts the connection anyway, the test is skipped.
TEST(SocketConnect, AnAddressThatNeverAnswersIsGivenUpAfterItsAttemptTime) {
    SilentAddress silent;
    auto addresses = LookUp("127.0.0.8", silent.Port());
    const auto start = std::chrono::steady_clock::now();
    const platform::Socket s = platform::ConnectToAny(addresses, 300, 50, Always);
    if (s != platform::kInvalidSocket) {
        platform::CloseSocket(s);
        GTEST_SKIP() << "this kernel answered a connection beyond the listener's backlog";
    }
    EXPECT_EQ(platform::LastError(), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // Then the next address gets its turn.
    LoopbackPrinter taking("127.0.0.9");
    auto next = LookUp("127.0.0.9", taking.Port());
    // The silent address stays first in the list. The live one must still be reached within its
    // own 300 ms attempt.
    addresses.insert(addresses.end(), next.begin(), next.end());
    ConnectAndSend(addresses, taking, "after the silent one", 300);
}

// The callback allows two rounds and refuses on its third call. ConnectToAny must then give up
// with error 0, having asked exactly three times.
TEST(SocketConnect, StopsWhenToldToAndSaysNoError) {
    SilentAddress silent;
    int asked = 0;
    const platform::Socket s = platform::ConnectToAny(LookUp("127.0.0.8", silent.Port()), 10000, 20,
                                                      [&] { return ++asked < 3; });
    if (s != platform::kInvalidSocket) {
        platform::CloseSocket(s);
        GTEST_SKIP() << "this kernel answered a connection beyond the listener's backlog";
    }
    EXPECT_EQ(platform::LastError(), 0);
    EXPECT_EQ(asked, 3);
}

// Network jobs of the connection module to printers named by every kind of address.
class NetworkAddressTest : public ConnectionTest {
protected:
    // Sends one burst through a job slot and waits until the printer has it.
    void JobTo(const std::string& host, LoopbackPrinter& printer) {
        // Data arriving and then the connection closing show that the whole job ran. After that,
        // CloseAllConnections frees the slot for the next JobTo.
        CONNECTION_SLOT* slot = Open(CONN_NETWORK, host, 2, 0);
        ASSERT_NE(slot, nullptr);
        Transmit(slot, "job for " + host);
        EXPECT_TRUE(printer.WaitUntil([&] { return printer.TotalReceived() > 0; })) << host;
        EXPECT_TRUE(printer.WaitUntil([&] { return printer.Closed(0); })) << host;
        EXPECT_EQ(printer.Received(0), "job for " + host);
        EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u) << host << ": " << g_strLinkError.Get();
        manager->CloseAllConnections();
    }
};

TEST_F(NetworkAddressTest, HostPortOverridesTheJobPort) {
    LoopbackPrinter printer("127.0.0.11");
    // The job can reach the printer only if the port written in HOST:PORT takes precedence over
    // the job port.
    UsePort(1);  // the default would be refused
    JobTo(printer.HostText(), printer);
}

// A bare IPv4 address carries no port, so the job port decides where the job goes.
TEST_F(NetworkAddressTest, PlainIPv4UsesTheJobPort) {
    LoopbackPrinter printer("127.0.0.12");
    UsePort(printer.Port());
    JobTo("127.0.0.12", printer);
}

// The bracketed text carries its own port. Bare "::1" needs the job port and must not be split at
// its colons as if it were HOST:PORT.
TEST_F(NetworkAddressTest, IPv6WithAndWithoutBrackets) {
    SkipWithoutIPv6();
    LoopbackPrinter bracketed("::1");
    JobTo(bracketed.HostText(), bracketed);
    LoopbackPrinter bare("::1");
    UsePort(bare.Port());
    JobTo("::1", bare);
}

// These texts are a name with a space, an unclosed bracket, port 0 and an unresolvable name with a
// port. Open still returns a slot, and the error only arrives from the worker after Transmit,
// hence the wait. Waiting for the workers after each close lets the next Open find them ready.
TEST_F(NetworkAddressTest, TextsThatAreNoHostAreInvalidHosts) {
    for (const char* host : {"acme printer", "[::1", "printer:0", "no-such-printer.invalid:9100"}) {
        window.Clear();
        CONNECTION_SLOT* slot = Open(CONN_NETWORK, host, 2, 0);
        ASSERT_NE(slot, nullptr);
        Transmit(slot, "x");
        ASSERT_TRUE(window.WaitFor(WM_LINK_ERROR)) << host;
        EXPECT_EQ(window.Messages().back().error, "Invalid host name or IP address!") << host;
        manager->CloseAllConnections();
        ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    }
}

}  // namespace
