// What the user sees when the printer, the file or the peer misbehaves: the built pellmar-cli run
// against stand-ins (the emulator's fault options, pseudo-terminals, loopback peers, files that
// are not files). Each case says how the run must end, within a generous bound, and that no count
// is claimed beyond what the peer received.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "cli/child_process.h"
#include "cli/json_reader.h"
#include "support/pty_device.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;

// A loopback peer on 127.0.0.1 that plays a network printer badly, one connection at a time.
// True when the other end of this loopback connection has shut down its sending side (its
// socket is in FIN-WAIT-1 or FIN-WAIT-2, as /proc/net/tcp shows it), whatever it still has queued.
bool PeerHasEndedSending(int fd) {
    sockaddr_in other{};
    socklen_t len = sizeof other;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &len) != 0)
        return false;
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", ntohs(other.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string local, remote, state, skip;
    std::getline(table, skip);
    while (table >> skip >> local >> remote >> state) {
        std::getline(table, skip);
        if (local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0)
            return state == "04" || state == "05";
    }
    return false;
}

constexpr std::size_t kMuchAnswer = 8u << 20;
// Less than what the command line keeps for its output (1 MiB) and a pipe's buffer hold together.
constexpr std::size_t kSomeAnswer = 1050u << 10;

class Peer {
public:
    enum class Behaviour {
        ReadAllThenClose,   // a good printer: reads to our close, then closes in order
        ReadAllThenReset,   // reads to our close, then resets the connection
        ReadAllNeverClose,  // reads to our close and keeps the connection open
        NeverRead,          // takes the connection and reads nothing
        TalkWithoutEnd,     // reads, and sends without end
        CloseFirst,         // shuts down its sending side at once, reads 100000 bytes, then waits
        ReadSlowly,         // reads 16 KiB every 20 ms until the connection ends
        // reads 8 KiB every 10 ms to our close, then closes; with the system's own receive
        // buffer, so that megabytes of the job wait in the connection when the file has been sent
        ReadSteadily,
        // reads 100000 bytes and no more; once our side has ended the job, it closes its side
        ReadPartThenCloseSide,
        ReadAllThenCloseLate,   // reads to our close, then closes 3 s later
        ReadAllThenAnswerMuch,  // reads to our close, answers 8 MiB, then closes
        Flood,                  // reads, and sends as fast as it can without end
        FloodNeverRead,         // sends as fast as it can without end, and reads nothing
        ReadAllThenAnswerSome,  // reads to our close, answers 1050 KiB, then closes
        AnswerSomeThenReadAll,  // answers 1050 KiB first, then reads to our close and closes
        AnswerAsItReads,        // answers a quarter of what it reads, to our close; closes
    };
    explicit Peer(Behaviour b) : m_behaviour(b) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        if (b != Behaviour::ReadSteadily)
            ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~Peer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    std::string Port() const { return std::to_string(m_port); }
    long long Received() const { return m_received.load(); }
    // The connection has ended on the peer's side (its end of data, or a reset).
    bool Done() const { return m_done.load(); }

private:
    void Serve() {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        char buf[65536];
        if (m_behaviour == Behaviour::NeverRead) {
            while (!m_stop) std::this_thread::sleep_for(10ms);
        } else if (m_behaviour == Behaviour::ReadSlowly) {
            ssize_t n;
            while ((n = ::recv(fd, buf, 16384, 0)) > 0) {
                m_received += n;
                std::this_thread::sleep_for(20ms);
            }
        } else if (m_behaviour == Behaviour::CloseFirst) {
            ::shutdown(fd, SHUT_WR);
            ssize_t n;
            while (m_received < 100000 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) m_received += n;
            while (!m_stop) std::this_thread::sleep_for(10ms);
        } else if (m_behaviour == Behaviour::ReadPartThenCloseSide) {
            ssize_t n;
            while (m_received < 100000 && (n = ::recv(fd, buf, 4096, 0)) > 0) m_received += n;
            // The whole job waits on the other side and its end is queued behind it: only then
            // does this close come, so that it cannot be taken for an early one.
            while (!m_stop && !PeerHasEndedSending(fd)) std::this_thread::sleep_for(10ms);
            ::shutdown(fd, SHUT_WR);
            while (!m_stop) std::this_thread::sleep_for(10ms);
        } else if (m_behaviour == Behaviour::Flood || m_behaviour == Behaviour::FloodNeverRead) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            const std::string status(65536, 'S');
            const bool reads = m_behaviour == Behaviour::Flood;
            while (!m_stop) {
                const ssize_t n = reads ? ::recv(fd, buf, sizeof buf, 0) : 0;
                if (n > 0)
                    m_received += n;
                if (::send(fd, status.data(), status.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
                    break;
                if (n <= 0)
                    std::this_thread::sleep_for(1ms);
            }
        } else if (m_behaviour == Behaviour::TalkWithoutEnd) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            while (!m_stop) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0)
                    m_received += n;
                ::send(fd, "chatter\n", 8, MSG_NOSIGNAL);
                std::this_thread::sleep_for(5ms);
            }
        } else {
            if (m_behaviour == Behaviour::AnswerSomeThenReadAll)
                SendAnswer(fd, kSomeAnswer);
            ssize_t n;
            const bool steady = m_behaviour == Behaviour::ReadSteadily;
            while ((n = ::recv(fd, buf, steady ? 8192 : sizeof buf, 0)) > 0) {
                m_received += n;
                if (m_behaviour == Behaviour::AnswerAsItReads)
                    SendAnswer(fd, static_cast<std::size_t>(n) / 4);
                if (steady)
                    std::this_thread::sleep_for(10ms);
            }
            if (m_behaviour == Behaviour::ReadAllThenCloseLate)
                std::this_thread::sleep_for(3s);
            if (m_behaviour == Behaviour::ReadAllThenAnswerMuch ||
                m_behaviour == Behaviour::ReadAllThenAnswerSome) {
                SendAnswer(fd, m_behaviour == Behaviour::ReadAllThenAnswerMuch ? kMuchAnswer
                                                                               : kSomeAnswer);
            }
            if (m_behaviour == Behaviour::ReadAllThenReset) {
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            while (m_behaviour == Behaviour::ReadAllNeverClose && !m_stop)
                std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
        m_done = true;
    }

    static void SendAnswer(int fd, std::size_t size) {
        const std::string answer(size, 'A');
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
    }

    Behaviour m_behaviour;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_received{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The count a "Sent N bytes" line claims, or -1 when there is none.
long long ClaimedBytes(const std::string& text) {
    const auto at = text.find("Sent ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 5);
}

// The number written just before position `at` ("... N" + text at `at`), or -1 for npos.
long long NumberBefore(const std::string& text, std::size_t at) {
    if (at == std::string::npos)
        return -1;
    const auto start = text.rfind(' ', at - 1);
    return std::atoll(text.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// The count of a "N bytes of the printer's answer were not written out" line, or -1.
long long NotWrittenBytes(const std::string& text) {
    return NumberBefore(text, text.find(" bytes of the printer's answer were not written out"));
}

// The count of the last progress line ("HOST: N of M bytes ..."), or -1 when there is none.
long long LastShownCount(const std::string& text) {
    return NumberBefore(text, text.rfind(" of "));
}

struct SendCase {
    const char* what;
    Peer::Behaviour behaviour;
    std::vector<std::string> options;
    std::size_t size;
    int exitCode;
    const char* says;  // on standard error (or standard output for a success)
};

TEST(CliFaults, SendEndsAsThePeerDeserves) {
    const SendCase cases[] = {
        {"closed in order",
         Peer::Behaviour::ReadAllThenClose,
         {"--idle-timeout", "0"},
         300000,
         0,
         "Sent 300000 bytes"},
        {"reset after the job",
         Peer::Behaviour::ReadAllThenReset,
         {"--idle-timeout", "0"},
         300000,
         1,
         "failed"},
        {"never closes",
         Peer::Behaviour::ReadAllNeverClose,
         {"--idle-timeout", "0", "--answer-timeout", "2"},
         300000,
         1,
         "did not close the connection"},
        {"never reads",
         Peer::Behaviour::NeverRead,
         {"--stall-timeout", "1"},
         64u << 20,
         1,
         "took no data for 1 s"},
        // The whole job fits in the connection's buffers: nothing is left to hand over, yet the
        // printer takes none of it. The stall limit holds, not the answer limit.
        {"never reads a job the buffers hold",
         Peer::Behaviour::NeverRead,
         {"--idle-timeout", "0", "--stall-timeout", "1", "--answer-timeout", "120"},
         100000,
         1,
         "give it a longer --stall-timeout"},
        {"closes its side first, then reads only part",
         Peer::Behaviour::CloseFirst,
         {"--idle-timeout", "1"},
         3000000,
         1,
         "closed its side of the connection before the whole job was sent"},
        {"talks without end",
         Peer::Behaviour::TalkWithoutEnd,
         {"--idle-timeout", "2", "--answer-timeout", "3"},
         300000,
         1,
         "could not be ended within 3 s"},
        // Its orderly close comes after ours, with most of the job never read: the close alone
        // proves nothing.
        {"reads part, closes its side after ours",
         Peer::Behaviour::ReadPartThenCloseSide,
         {"--idle-timeout", "1", "--answer-timeout", "2"},
         300000,
         1,
         "closed its side of the connection"},
        // A printer that takes its time to close after the job (within the answer limit).
        {"closes 3 s after the job",
         Peer::Behaviour::ReadAllThenCloseLate,
         {"--idle-timeout", "1", "--answer-timeout", "10"},
         300000,
         0,
         "Sent 300000 bytes"},
        // The answer limit starts once the job was ended, after the idle limit.
        {"answer limit shorter than the idle limit",
         Peer::Behaviour::ReadAllThenClose,
         {"--idle-timeout", "3", "--answer-timeout", "1"},
         300000,
         0,
         "Sent 300000 bytes"},
        // Much of the job still waits in the connection when the file has been sent: a printer
        // taking it in is not idle, and has its limits from its latest byte on.
        {"takes long to take in what waits in the connection",
         Peer::Behaviour::ReadSteadily,
         {"--idle-timeout", "0", "--answer-timeout", "2"},
         8u << 20,
         0,
         "Sent 8388608 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(c.behaviour);
        TempFile file(PatternBytes(c.size));
        std::vector<std::string> args{"send", "127.0.0.1", file.Path(), "--port", peer.Port()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = RunCli(args, {}, 60s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        const long long claimed = ClaimedBytes(r.err);
        if (c.exitCode != 0) {
            EXPECT_EQ(claimed, -1) << r.err;  // a failed job claims nothing
            // Its last progress line shows what the printer acknowledged: what it read, and at
            // most its small receive buffer more.
            EXPECT_LE(LastShownCount(r.err), peer.Received() + 64 * 1024) << r.err;
        }
        EXPECT_LE(claimed, peer.Received()) << r.err;
    }
}

// The time standard output takes to be read is not the printer's: a printer that answers much
// and closes at once passes, although its answer waits for a slow reader longer than the answer
// limit, and the whole answer comes out.
TEST(CliFaults, ASlowReaderOfTheAnswerIsNotThePrintersDelay) {
    Peer peer(Peer::Behaviour::ReadAllThenAnswerMuch);
    TempFile file(PatternBytes(20000));
    ChildProcess cli({PELLMAR_CLI, "send", "127.0.0.1", file.Path(), "--port", peer.Port(),
                      "--idle-timeout", "0", "--answer-timeout", "4"});
    std::this_thread::sleep_for(6s);  // nothing reads its output meanwhile
    auto r = cli.Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), kMuchAnswer) << r.err;
    EXPECT_EQ(peer.Received(), 20000);
}

// ... but a printer that talks without end is still stopped in time when standard output is read
// slowly: one that took the job at the answer limit (the time given back is bounded, and it runs
// from the end of the file, which waits behind much of the answer), one that takes nothing at
// the stall limit (its talk holds the stall clock only while it is short). The connection ends
// then; the answer taken in before it is written out after.
TEST(CliFaults, APrinterThatTalksWithoutEndIsStoppedWhenTheOutputIsSlow) {
    const struct {
        const char* what;
        Peer::Behaviour behaviour;
        std::size_t size;
        const char* says;
        bool outputNote;  // the error says that the output was slow
    } cases[] = {
        {"took the job", Peer::Behaviour::Flood, 20000, "could not be ended within 2 s", true},
        {"takes nothing", Peer::Behaviour::FloodNeverRead, 4u << 20, "took no data for 2 s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(c.behaviour);
        TempFile file(PatternBytes(c.size));
        ChildProcess cli({PELLMAR_CLI, "send", "127.0.0.1", file.Path(), "--port", peer.Port(),
                          "--idle-timeout", "1", "--answer-timeout", "2", "--stall-timeout", "2"});
        // 40 KB/s: the megabyte of answer the program keeps takes 25 s to be read. The limits
        // end the connection within about 8 s.
        EXPECT_TRUE(cli.ReadSlowly(
            4096, 100ms, [&] { return peer.Done(); }, 20s))
            << cli.Err();
        auto r = cli.Wait(60s);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_EQ(Has(r.err, "Standard output took"), c.outputNote) << r.err;
    }
}

// Ctrl+C is not held up by a slow reader of the answer: what still waits is not written out.
TEST(CliFaults, ASlowReaderOfTheAnswerDoesNotHoldCtrlCUp) {
    Peer peer(Peer::Behaviour::Flood);
    TempFile file(PatternBytes(20000));
    ChildProcess cli({PELLMAR_CLI, "send", "127.0.0.1", file.Path(), "--port", peer.Port(),
                      "--idle-timeout", "1", "--answer-timeout", "120"});
    // A reader that takes a piece every 200 ms: a megabyte takes it 3 s.
    auto readSlowly = [&](const char* until, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cli.WaitForErrorOutput(until, 1ms) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        return std::chrono::steady_clock::now() < deadline;
    };
    readSlowly("\x01 never", 3s);
    cli.Signal(SIGINT);
    EXPECT_TRUE(readSlowly("stopped by the user", 5s)) << cli.Err();
    auto r = cli.Wait(30s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "of the printer's answer were not written out")) << r.err;
}

// ... nor once the printer has closed in order: the job stays done, the rest of its answer is
// left out and the run says so. When the answer came while the printer took the job, the end of
// the file and the count wait behind it: they are taken in before the job is judged. A reader
// that takes nothing at all holds a write of the answer up for ever: it must not hold the Ctrl+C.
TEST(CliFaults, CtrlCAfterThePrintersCloseKeepsTheJobSentAndEndsAtOnce) {
    const struct {
        const char* what;
        Peer::Behaviour behaviour;
        std::size_t size;  // 8 MiB: more than the connection's buffers hold before the answer
        bool readSlowly;   // after the Ctrl+C; else the output is not read until the run ended
    } cases[] = {
        {"answer after the job", Peer::Behaviour::ReadAllThenAnswerSome, 20000, true},
        {"answer before the job", Peer::Behaviour::AnswerSomeThenReadAll, 8u << 20, true},
        {"nothing reads the output", Peer::Behaviour::ReadAllThenAnswerSome, 20000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(c.behaviour);
        TempFile file(PatternBytes(c.size));
        ChildProcess cli({PELLMAR_CLI, "send", "127.0.0.1", file.Path(), "--port", peer.Port(),
                          "--idle-timeout", "0", "--answer-timeout", "600"});
        // Nothing reads the output until the printer has answered and closed; then slowly.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!peer.Done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(peer.Done());
        ASSERT_EQ(peer.Received(), static_cast<long long>(c.size));
        std::this_thread::sleep_for(1s);  // the command line takes in the close
        cli.Signal(SIGINT);
        const auto stopBy = std::chrono::steady_clock::now() + 5s;
        while (c.readSlowly && !cli.WaitForErrorOutput("stopped by the user", 1ms) &&
               std::chrono::steady_clock::now() < stopBy)
            std::this_thread::sleep_for(800ms);
        EXPECT_TRUE(c.readSlowly ? std::chrono::steady_clock::now() < stopBy : cli.EndsUnread(10s))
            << cli.Err();
        auto r = cli.Wait(60s);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(ClaimedBytes(r.err), static_cast<long long>(c.size)) << r.err;
        EXPECT_TRUE(Has(r.err, "before the printer's whole answer was written out")) << r.err;
        EXPECT_FALSE(Has(r.err, "incomplete job")) << r.err;
        // Every byte of the answer was either written out or counted as left out.
        EXPECT_EQ(static_cast<long long>(r.out.size()) + NotWrittenBytes(r.err),
                  static_cast<long long>(kSomeAnswer))
            << r.err;
    }
}

// A reader of the output that takes nothing for a while holds the printer's answer up, and the job
// with it (the worker waits to hand the answer over, the printer to send the rest of it): that
// time is our side's, not a stall of the printer.
TEST(CliFaults, AnAnswerHeldUpByTheOutputIsNoStall) {
    Peer peer(Peer::Behaviour::AnswerAsItReads);
    TempFile file(PatternBytes(16u << 20));  // its answer, 4 MiB, is more than the output holds
    ChildProcess cli({PELLMAR_CLI, "send", "127.0.0.1", file.Path(), "--port", peer.Port(),
                      "--idle-timeout", "1", "--stall-timeout", "2"});
    std::this_thread::sleep_for(5s);  // nothing reads the output meanwhile
    auto r = cli.Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "took no data")) << r.err;
    EXPECT_EQ(peer.Received(), 16 << 20);
    EXPECT_GE(r.out.size(), (4u << 20) - 4096);  // a quarter of each read, rounded down
}

// Started with standard input and output closed, the program must not let the job's connection
// take their descriptors: the printer's answer would be written back into the job.
TEST(CliFaults, ClosedStandardStreamsAreNotTakenByTheJob) {
    Peer peer(Peer::Behaviour::AnswerSomeThenReadAll);
    TempFile file(PatternBytes(300000));
    ChildProcess cli({"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&-", PELLMAR_CLI, "send",
                      "127.0.0.1", file.Path(), "--port", peer.Port(), "--idle-timeout", "0"});
    auto r = cli.Wait(60s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(peer.Received(), 300000) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;  // the answer could not be written
    EXPECT_TRUE(Has(r.err, "writing to standard output failed")) << r.err;
}

// A job stopped in the middle is broken off: what was still queued never reaches the printer
// after the count was reported, and the printer never sees the orderly end of a whole job.
TEST(CliFaults, AStoppedSendIsBrokenOffNotFinishedBehindTheReport) {
    Peer peer(Peer::Behaviour::ReadSlowly);
    TempFile file(PatternBytes(3000000));
    ChildProcess cli({PELLMAR_CLI, "send", "127.0.0.1", file.Path(), "--port", peer.Port()});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (peer.Received() < 100000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    cli.Signal(SIGINT);
    auto r = cli.Wait(30s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string says = "stopped by the user after ";
    const auto at = r.err.find(says);
    ASSERT_NE(at, std::string::npos) << r.err;
    const long long reported = std::atoll(r.err.c_str() + at + says.size());
    while (!peer.Done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(peer.Done());
    // (The count may stay a block or two below: a block the worker had sent when the stop came
    // is not counted.)
    EXPECT_LE(peer.Received(), reported + 64 * 1024) << r.err;
    EXPECT_LT(peer.Received(), 3000000);
}

// The fleet holds its hosts to the same rule: a printer that never closes the connection after the
// job, never reads it, or keeps talking is no success, and the run ends within its bounds.
TEST(CliFaults, FleetHostsEndAsThePeerDeserves) {
    const struct {
        const char* what;
        Peer::Behaviour behaviour;
        const char* says;
    } cases[] = {
        {"never closes", Peer::Behaviour::ReadAllNeverClose, "did not close the connection"},
        {"never reads", Peer::Behaviour::NeverRead, "may not have received all of it"},
        {"talks without end", Peer::Behaviour::TalkWithoutEnd, "could not be ended within 5 s"},
        {"closes its side first", Peer::Behaviour::CloseFirst, "before the whole job was sent"},
        {"reads part, closes its side", Peer::Behaviour::ReadPartThenCloseSide,
         "closed its side of the connection"},
    };
    TempFile file(PatternBytes(300000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(c.behaviour);
        const std::string hosts = "127.0.0.1:" + peer.Port() + "\n";
        TempFile list(std::vector<std::uint8_t>(hosts.begin(), hosts.end()));
        auto r = RunCli({"send", "--hosts", list.Path(), file.Path(), "--json", "--idle-timeout",
                         "1", "--answer-timeout", "5", "--stall-timeout", "120"},
                        {}, 60s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        auto line = cli::ParseJsonObject(r.out.substr(0, r.out.find('\n')));
        ASSERT_TRUE(line.has_value()) << r.out;
        EXPECT_FALSE((*line)["ok"].boolean) << r.out;
        EXPECT_TRUE(Has((*line)["error"].text, c.says)) << r.out;
    }
}

TEST(CliFaults, FleetGivesAGoodPrinterTheAnswerLimitOnceTheJobWasEnded) {
    const struct {
        const char* what;
        Peer::Behaviour behaviour;
        std::vector<std::string> options;
        std::size_t size = 300000;
    } cases[] = {
        // The job's end comes after the idle limit (3 s here): an answer limit of 1 s counts
        // from then.
        {"closes at once",
         Peer::Behaviour::ReadAllThenClose,
         {"--idle-timeout", "3", "--answer-timeout", "1"}},
        // Closing takes longer than the idle limit, not longer than the answer limit.
        {"closes 3 s after the job",
         Peer::Behaviour::ReadAllThenCloseLate,
         {"--idle-timeout", "1", "--answer-timeout", "10"}},
        // Megabytes of the job still wait in the connection when the file has been sent.
        {"takes long to take in what waits in the connection",
         Peer::Behaviour::ReadSteadily,
         {"--idle-timeout", "0", "--answer-timeout", "2"},
         8u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(PatternBytes(c.size));
        Peer peer(c.behaviour);
        const std::string hosts = "127.0.0.1:" + peer.Port() + "\n";
        TempFile list(std::vector<std::uint8_t>(hosts.begin(), hosts.end()));
        std::vector<std::string> args{"send", "--hosts", list.Path(), file.Path(), "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = RunCli(args, {}, 60s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "\"ok\": true")) << r.out;
        EXPECT_EQ(peer.Received(), static_cast<long long>(c.size));
    }
}

struct FlashCase {
    const char* what;
    const char* text1;
    std::vector<std::string> emulatorOptions;
    std::vector<std::string> options;
    int exitCode;
    const char* says;
};

TEST(CliFaults, FlashEndsAsThePrinterDeserves) {
    if (!EmulatorAvailable())
        GTEST_SKIP() << "pellmar-printer-emu is not built";
    const FlashCase cases[] = {
        {"stalls",
         "Emu",
         {"--stall-after", "20000"},
         {"--stall-timeout", "1"},
         1,
         "Write failed with error code 110: the printer took no data for 1 s"},
        {"hangs up",
         "Emu",
         {"--hang-up-after", "20000"},
         {},
         1,
         "Write failed with error code 5: Input/output error"},
        {"answers in pieces, hostile name",
         "Emu\x1b[2J",
         {"--reply-pieces", "3"},
         {},
         0,
         "Sent 200000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator emu(c.text1, "Faulty", c.emulatorOptions);
        ASSERT_TRUE(emu.Started());
        TempFile file(PatternBytes(200000));
        std::vector<std::string> args{"flash",    file.Path(), "--device",
                                      emu.Path(), "--pace-ms", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = RunCli(args, {}, 60s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(Has(r.err + r.out, c.says)) << r.err << r.out;
        // The stand-in's pseudo-terminal holds what it took but the emulator has not read yet.
        constexpr long long kStandInBuffer = 64 * 1024;
        const long long received = static_cast<long long>(emu.StopAndRecorded().size());
        EXPECT_LE(ClaimedBytes(r.out + r.err), received + kStandInBuffer) << r.err << r.out;
    }
}

TEST(CliFaults, SourcesThatAreNotFilesAreRefusedAtOnce) {
    char dirTemplate[] = "/tmp/pellmar-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Cleanup {
        std::string dir, fifo;
        ~Cleanup() {
            ::unlink(fifo.c_str());
            ::rmdir(dir.c_str());
        }
    } cleanup{dir, fifo};
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir}) {
        SCOPED_TRACE(path);
        for (const char* verb : {"flash", "send"}) {
            std::vector<std::string> args{verb};
            if (std::string(verb) == "send")
                args.push_back("127.0.0.1");
            args.push_back(path);
            auto r = RunCli(args, {}, 20s);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 3) << r.err;
        }
    }
}

// A parallel printer that takes nothing: the stall limit ends the run; Ctrl+C with input still
// waiting says how much was not delivered.
TEST(CliFaults, StalledParallelPortEndsAndCtrlCCountsWhatWasLeft) {
    // The input is more than the pipe and the device hold; the writer gives up when the program
    // has ended (EPIPE, not a signal).
    ::signal(SIGPIPE, SIG_IGN);
    const std::string input(1024 * 1024, 'x');
    {
        PtyDevice device;  // never collects: the printer takes nothing once its buffer is full
        ChildProcess cli({PELLMAR_CLI, "port", "LPT1:", "--stall-timeout", "1"},
                         {{"PELLMAR_LPT1", device.Path()}}, true);
        std::thread writer([&] { cli.WriteInput(input); });
        auto r = cli.Wait(30s);
        writer.join();
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Has(r.err, "LPT1: Write failed with error code")) << r.err;
        EXPECT_TRUE(Has(r.err, "took no data for 1 s")) << r.err;
        EXPECT_FALSE(Has(r.err, "::")) << r.err;
    }
    {
        PtyDevice device;
        ChildProcess cli({PELLMAR_CLI, "port", "LPT1:", "--stall-timeout", "0"},
                         {{"PELLMAR_LPT1", device.Path()}}, true);
        std::thread writer([&] { cli.WriteInput(input); });
        std::this_thread::sleep_for(1s);
        cli.Signal(SIGINT);
        auto r = cli.Wait(30s);
        writer.join();
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Has(r.err, "bytes of input were not delivered to LPT1")) << r.err;
    }
}

}  // namespace
