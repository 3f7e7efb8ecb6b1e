// Network connections against loopback peers: our own listener that plays the printer, and plain
// socat listeners that no code of ours runs. Sessions (one connection for the slot's life) and
// jobs (a connection per burst, closed when idle), look-up failures and peers that go away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/socket.h"
#include "support/connection_test.h"
#include "support/socat_process.h"
#include "support/tcp_listener.h"

namespace {

class NetworkTest : public ConnectionTest {
protected:
    // Waits until the worker has reported an error.
    bool WaitForError() { return window.WaitFor(WM_LINK_ERROR, std::chrono::seconds(10)); }
    // Reads the most recent recorded message; call it only after a message arrived, as back() on
    // an empty list is undefined.
    std::string LastErrorShown() const { return window.Messages().back().error; }
};

// Remake swaps the fixture's manager for one built from the other options.
TEST_F(NetworkTest, DefaultPortsAreThePrintersOwn) {
    EXPECT_EQ(manager->Options().nSessionPort, 9500);
    EXPECT_EQ(manager->Options().nJobPort, 9100);
    MANAGER_OPTIONS other = TestOptions();
    other.nSessionPort = 9600;
    other.nJobPort = 9200;
    Remake(manager, other);
    EXPECT_EQ(manager->Options().nSessionPort, 9600);
    EXPECT_EQ(manager->Options().nJobPort, 9200);
}

// Mode 0 takes a slot whatever the host, even one that cannot be looked up or an empty one, and
// starts no worker and sends no message.
TEST_F(NetworkTest, OtherModesOpenASlotWithoutWorker) {
    for (const char* host : {"127.0.0.1", "no-such-host.invalid", ""}) {
        CONNECTION_SLOT* slot = Open(CONN_NETWORK, host, 0);
        ASSERT_NE(slot, nullptr) << host;
        EXPECT_EQ(slot->bActive.load(), 1);
    }
    // After three claims took the first slots, a mode 3 claim is expected at index 3, the next
    // free one.
    EXPECT_EQ(Open(CONN_NETWORK, "127.0.0.1", 3), &g_ConnectionSlots[3]);
    EXPECT_EQ(manager->RunningWorkers(), 0);
    EXPECT_EQ(window.Messages().size(), 0u);
}

// A session connects at once and receives the listener's 22-byte greeting. Three sends then
// follow, each waited for until taken, so they reach the printer in order over the same
// connection.
TEST_F(NetworkTest, SessionReceivesThenSendsOverOneConnection) {
    TcpListener printer("hello from the printer");
    UsePort(printer.Port());
    CollectData();
    std::vector<std::uint32_t> rxLenAfter;
    CONNECTION_SLOT* slot = Open(CONN_NETWORK, "127.0.0.1", 1);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(WaitForData(22));
    EXPECT_EQ(AllData(), "hello from the printer");
    // Cleared again once the handler has returned.
    EXPECT_TRUE(g_slotSignal.WaitFor(std::chrono::seconds(5), [&] { return slot->nRxLen == 0; }));

    for (const std::string& out :
         {std::string("first"), std::string(1024, 'z'), std::string("third")}) {
        Transmit(slot, out);
        ASSERT_TRUE(WaitTaken(slot));
    }
    const std::string expected = "first" + std::string(1024, 'z') + "third";
    ASSERT_TRUE(printer.WaitUntil([&] { return printer.Received(0).size() >= expected.size(); }));
    EXPECT_EQ(printer.Received(0), expected);
    printer.Send(0, "more");
    // WaitForData counts everything collected, here the 22 greeting bytes plus the 4 of "more".
    ASSERT_TRUE(WaitForData(26));
    EXPECT_EQ(printer.Connections(), 1);

    // The session's connection ends with the slot.
    manager->CloseAllConnections();
    ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_TRUE(printer.WaitUntil([&] { return printer.PeerClosed(0); }));
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
}

// The PIPE end makes socat echo each byte back, so the 21 bytes sent come back as received data.
// The host name must be looked up first.
TEST_F(NetworkTest, SessionByHostNameAgainstASocatEchoListener) {
    const unsigned short port = FreeLoopbackPort();
    SocatProcess echo({"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
    ASSERT_TRUE(echo.WaitForLog("listening on"));
    UsePort(port);
    CollectData();
    CONNECTION_SLOT* slot = Open(CONN_NETWORK, "localhost", 1);
    ASSERT_NE(slot, nullptr);
    Transmit(slot, "ping over the session");
    ASSERT_TRUE(WaitTaken(slot));
    ASSERT_TRUE(WaitForData(21));
    EXPECT_EQ(AllData(), "ping over the session");
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
}

// A session looks the host up as soon as it opens; a job does so only when bytes wait. After the
// failure the worker ends, the listener never gets a connection, and the slot stays taken until it
// is closed.
TEST_F(NetworkTest, NameThatCannotBeLookedUpEndsTheWorker) {
    TcpListener printer;
    UsePort(printer.Port());
    for (std::int32_t mode : {1, 2}) {
        window.Clear();
        CONNECTION_SLOT* slot = Open(CONN_NETWORK, "no-such-host.invalid", mode);
        ASSERT_NE(slot, nullptr);
        if (mode == 2)
            Transmit(slot, "job");  // a job looks the printer up only when there is work
        ASSERT_TRUE(WaitForError()) << "mode " << mode;
        EXPECT_EQ(LastErrorShown(), "Invalid host name or IP address!");
        EXPECT_TRUE(window.Messages().back().posted);
        EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        EXPECT_EQ(slot->bActive.load(), 1);  // the slot stays taken until it is closed
        manager->CloseAllConnections();
    }
    EXPECT_EQ(printer.Connections(), 0);
}

TEST_F(NetworkTest, RefusedConnectionIsReportedAtOnce) {
    UsePort(FreeLoopbackPort());  // nobody listens there
    for (std::int32_t mode : {1, 2}) {
        window.Clear();
        CONNECTION_SLOT* slot = Open(CONN_NETWORK, "127.0.0.1", mode);
        ASSERT_NE(slot, nullptr);
        if (mode == 2)
            Transmit(slot, "job");
        ASSERT_TRUE(WaitForError()) << "mode " << mode;
        // Both modes report the system's own text for a refused connection.
        EXPECT_EQ(LastErrorShown(), platform::ErrorText(ECONNREFUSED));
        EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        manager->CloseAllConnections();
    }
}

// The listener closes each connection as soon as it accepts it, so sends after that fail.
TEST_F(NetworkTest, SessionWhosePrinterHangsUpGetsTheSystemsTextNotASignal) {
    TcpListener printer({}, /*closeOnAccept=*/true);
    UsePort(printer.Port());
    CONNECTION_SLOT* slot = Open(CONN_NETWORK, "127.0.0.1", 1);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(printer.WaitUntil([&] { return printer.Connections() == 1; }));
    // The first sends may still be taken; one of the next fails (the process must survive it).
    for (int i = 0; i < 50 && window.Count(WM_LINK_ERROR) == 0; ++i) {
        Transmit(slot, "are you there?");
        g_slotSignal.WaitFor(std::chrono::milliseconds(200),
                             [&] { return slot->nTxLen.load() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WaitForError());
    const std::string text = LastErrorShown();
    // Which of the two errors appears depends on how far the peer's reset had arrived when the
    // send failed.
    EXPECT_TRUE(text == platform::ErrorText(EPIPE) || text == platform::ErrorText(ECONNRESET))
        << text;
    // After the failure nTxLen keeps its count: the bytes of the failed send were not marked
    // taken.
    EXPECT_NE(slot->nTxLen.load(), 0u);  // the failed send's bytes were not taken
    EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
}

class NetworkJobTest : public NetworkTest {
protected:
    // The base SetUp runs first; only then is the job port pointed at this fixture's listener.
    void SetUp() override {
        NetworkTest::SetUp();
        UsePort(printer.Port());
    }
    bool WaitConnections(int n) {
        return printer.WaitUntil([&] { return printer.Connections() >= n; });
    }
    bool WaitClosed(int connection) {
        // Allows 15 s, well above the default wait, so a one-second idle limit plus the close can
        // pass.
        return printer.WaitUntil([&] { return printer.PeerClosed(connection); },
                                 std::chrono::seconds(15));
    }
    TcpListener printer;
};

// A job with idle limit 0 makes no connection while no bytes wait. Released in that state, its
// worker ends without ever connecting.
TEST_F(NetworkJobTest, NoConnectionUntilBytesWait) {
    CONNECTION_SLOT* slot = Open(CONN_NETWORK, "127.0.0.1", 2, 0);
    ASSERT_NE(slot, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(printer.Connections(), 0);
    // Released while it waits for work: it ends without ever connecting.
    manager->CloseAllConnections();
    EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_EQ(printer.Connections(), 0);
}

// The connection index runs on across both idle limits. Each burst opens its own connection, which
// the idle limit closes, giving indexes 0 to 3 and four connections in all.
TEST_F(NetworkJobTest, IdleConnectionIsClosedAndTheNextBurstOpensANewOne) {
    std::uint32_t idleLimits[] = {0, 1};
    int connection = 0;
    for (std::uint32_t idle : idleLimits) {
        SCOPED_TRACE(idle);
        CONNECTION_SLOT* slot = Open(CONN_NETWORK, "127.0.0.1", 2, idle);
        ASSERT_NE(slot, nullptr);
        for (int burst = 0; burst < 2; ++burst, ++connection) {
            const std::string bytes = "burst " + std::to_string(connection);
            Transmit(slot, bytes);
            ASSERT_TRUE(WaitTaken(slot));
            ASSERT_TRUE(WaitConnections(connection + 1));
            ASSERT_TRUE(WaitClosed(connection)) << "never closed when idle";
            EXPECT_EQ(printer.Received(connection), bytes);
        }
        EXPECT_EQ(printer.Connections(), connection);
        manager->CloseAllConnections();
        ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    }
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
}

// With a 30 s idle limit, a second burst shortly after the first reuses connection 0, and replies
// from the printer are passed on meanwhile.
TEST_F(NetworkJobTest, BytesBeforeTheIdleLimitShareTheConnection) {
    CollectData();
    CONNECTION_SLOT* slot = Open(CONN_NETWORK, "127.0.0.1", 2, 30);
    ASSERT_NE(slot, nullptr);
    Transmit(slot, "one,");
    ASSERT_TRUE(WaitTaken(slot));
    ASSERT_TRUE(WaitConnections(1));
    printer.Send(0, "reply");
    ASSERT_TRUE(WaitForData(5));
    EXPECT_EQ(AllData(), "reply");
    // Unlike a session, a job leaves nRxLen at the size of its last receive.
    EXPECT_EQ(slot->nRxLen.load(), 5u);  // a job leaves the count of the last receive
    Transmit(slot, "two");
    ASSERT_TRUE(WaitTaken(slot));
    ASSERT_TRUE(printer.WaitUntil([&] { return printer.Received(0) == "one,two"; }));
    EXPECT_EQ(printer.Connections(), 1);
    // Released during the job: the connection is shut down.
    manager->CloseAllConnections();
    EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitClosed(0));
}

// A printer on loopback that takes one connection and ends it its own way.
class EndingPeer {
public:
    enum class Ending {
        ResetUnread,         // reads nothing, then resets (linger 0) as soon as bytes wait
        ReadThenResetAtEnd,  // reads everything, and resets when the sender says it is done
        ReadThenCloseAtEnd,  // reads everything, and closes in order when the sender is done
    };
    // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back.
    // The serving thread starts only after m_port is set.
    explicit EndingPeer(Ending ending) : m_ending(ending) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 1);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // m_stop makes each 50 ms poll give up, so the join returns even when nobody connected.
    ~EndingPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t Port() const { return m_port; }
    std::size_t Received() const { return m_received.load(); }
    // Waits up to about 10 s, in 1000 steps of 10 ms.
    bool WaitUntilEnded() const {
        for (int i = 0; i < 1000 && !m_ended.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_ended.load();
    }

private:
    // Polls in 50 ms slices so a stop is seen; returns false only when stopped.
    bool WaitReadable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!m_stop)
            if (::poll(&p, 1, 50) > 0)
                return true;
        return false;
    }
    // Accepts one connection. ResetUnread leaves at the first readable moment without reading; the
    // other endings read until recv returns 0 (the sender shut its side) or fails. Every ending
    // but the orderly close then resets the connection.
    void Serve() {
        if (!WaitReadable(m_listen))
            return;
        int c = ::accept(m_listen, nullptr, nullptr);
        char buffer[4096];
        bool atEnd = false;
        while (!atEnd && WaitReadable(c)) {
            if (m_ending == Ending::ResetUnread)
                break;
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n > 0)
                m_received += static_cast<std::size_t>(n);
            atEnd = n <= 0;
        }
        if (m_ending != Ending::ReadThenCloseAtEnd) {
            // Linger on with a zero timeout makes close discard the connection with a reset
            // instead of an orderly end.
            linger reset{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(c);
        m_ended = true;
    }
    Ending m_ending;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<std::size_t> m_received{0};
    std::thread m_thread;
};

// A job counts as delivered only when the printer closed the connection in order: a printer that
// resets it, whether it read nothing or everything, makes the job fail with the system's reason.
TEST_F(NetworkTest, JobEndsWellOnlyWhenThePrinterClosesInOrder) {
    using Ending = EndingPeer::Ending;
    // idleSeconds is the job's idle limit; fails says whether an error message is expected.
    struct Case {
        const char* what;
        Ending ending;
        std::uint32_t idleSeconds;
        bool fails;
    };
    const Case cases[] = {
        // Far below the idle limit: only the look at the connection between passes sees it.
        {"reads nothing and resets", Ending::ResetUnread, 30, true},
        {"reads all, resets at the end", Ending::ReadThenResetAtEnd, 0, true},
        {"reads all, closes in order", Ending::ReadThenCloseAtEnd, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        EndingPeer printer(c.ending);
        UsePort(printer.Port());
        CONNECTION_SLOT* slot = Open(CONN_NETWORK, "127.0.0.1", 2, c.idleSeconds);
        ASSERT_NE(slot, nullptr);
        const std::string job(1000, 'j');
        Transmit(slot, job);
        ASSERT_TRUE(WaitTaken(slot));
        // The error text must start with the system's reset text and add that the printer may not
        // have received the whole job. The worker ends after reporting it.
        if (c.fails) {
            ASSERT_TRUE(WaitForError()) << "a reset job was taken for delivered";
            EXPECT_EQ(LastErrorShown().rfind(platform::ErrorText(ECONNRESET), 0), 0u)
                << LastErrorShown();
            EXPECT_NE(LastErrorShown().find("may not have received the whole job"),
                      std::string::npos);
            EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));  // the worker has ended
        } else {
            // With idle limit 0 the job's connection ends after the burst, so the peer reads all
            // 1000 bytes to the end and closes in order. A further 300 ms must pass without an
            // error message.
            ASSERT_TRUE(printer.WaitUntilEnded());
            EXPECT_EQ(printer.Received(), job.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
        }
        manager->CloseAllConnections();
        ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    }
}

// socat forks a child for each accepted connection, and "-u" copies only from the connection into
// the file, appending. The session and job ports share one port, and mode 2 makes the slot send
// jobs.
TEST(NetworkJobSocat, BurstsReachAPlainSocatListener) {
    TempDir dir;
    const std::string file = dir.Path("received");
    const unsigned short port = FreeLoopbackPort();
    SocatProcess sink({"-u",
                       "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                       "OPEN:" + file + ",creat,append"});
    ASSERT_TRUE(sink.WaitForLog("listening on"));
    MANAGER_OPTIONS options = TestOptions();
    options.nSessionPort = options.nJobPort = port;
    std::unique_ptr<CConnectionManager> manager = MakeManager(options);
    RecordingWindow window;
    CONNECTION_REQUEST r;
    r.nType = CONN_NETWORK;
    r.strPort = "127.0.0.1";
    r.nMode = 2;
    r.nIdleTimeout = 0;
    r.hWndNotify = &window;
    CONNECTION_SLOT* slot = manager->OpenConnection(r);
    ASSERT_NE(slot, nullptr);
    auto fileText = [&] {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    std::string expected;
    for (int burst = 0; burst < 2; ++burst) {
        const std::string bytes = "job " + std::to_string(burst) + ";";
        // The bytes go into TxBuf before nTxLen is set, since a non-zero nTxLen is what makes the
        // worker send. The wait below ends when nTxLen is back to 0, that is, once the bytes were
        // taken.
        std::copy(bytes.begin(), bytes.end(), slot->TxBuf);
        slot->nTxLen = static_cast<std::uint32_t>(bytes.size());
        expected += bytes;
        ASSERT_TRUE(
            g_slotSignal.WaitFor(std::chrono::seconds(10), [&] { return slot->nTxLen == 0; }));
        // The bytes reach the file; the idle limit then closes the job's connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Reads the whole file again every 10 ms until it holds every burst so far, or 15 s pass.
        while (fileText() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(fileText(), expected);
        // The idle limit closes the job's connection: socat's child for it ends.
        EXPECT_TRUE(
            sink.WaitForLogCount("exiting with status 0", burst + 1, std::chrono::seconds(15)));
    }
    // socat logs each connection it accepts: one per burst.
    EXPECT_EQ(sink.LogCount("accepting connection"), 2);
    manager->CloseAllConnections();
    EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
}

}  // namespace
