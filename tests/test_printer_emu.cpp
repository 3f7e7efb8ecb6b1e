// The printer emulator: its answers to the management exchanges, what it records, its TCP side,
// and the pellmar-printer-emu program run as a technician would run it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "connection/packets.h"
#include "printer_emulator.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;

// Each call opens the node, runs one identification exchange on it and closes it again, so every
// call counts as one query to the emulator.
PRINTER_IDENTITY Identify(const std::string& path) {
    platform::Handle h = platform::OpenDevice(path);
    EXPECT_NE(h, platform::kInvalidHandle);
    PRINTER_IDENTITY id = QueryPrinterIdentity(h);
    platform::Close(h);
    return id;
}

void WriteTo(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    platform::Handle h = platform::OpenDevice(path);
    // ASSERT_NE in a void helper ends only the helper, not the calling test.
    ASSERT_NE(h, platform::kInvalidHandle);
    std::uint32_t written = 0;
    EXPECT_TRUE(platform::WriteAll(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                   &written, 1000, [] { return false; }));
    platform::Close(h);
}

// answers holds one expected outcome per query made against the same emulator; its length is also
// the query count the emulator must report.
struct AnswerCase {
    const char* what;
    emu::ProtocolOptions options;
    std::vector<bool> answers;  // per successive query
};

TEST(PrinterEmulator, AnswersIdentificationAsConfigured) {
    emu::ProtocolOptions named;
    named.text1 = "Acme";
    named.text3 = "Laser 9000";
    emu::ProtocolOptions silent2;
    // With two silent queries the first two exchanges go unanswered and the third is answered, as
    // the "silent first two" case expects.
    silent2.silentQueries = 2;
    emu::ProtocolOptions garbage;
    garbage.garbage = true;
    emu::ProtocolOptions late;
    late.replyDelayMs = 5000;  // far beyond the host's 500 ms bound
    emu::ProtocolOptions pieces;
    pieces.replyPieces = 6;  // 5 gaps of 40 ms: within the host's bound, in separate reads
    emu::ProtocolOptions hostile;
    hostile.text1 = "\x1b]0;owned\x07\x1b[2J";
    hostile.text3 = "Laser\r\nSent 5 bytes\x7f\xc2\x9b";
    // Cases built from default options compare the answered texts with the defaults, so the host
    // must get back exactly the texts the emulator was given.
    const AnswerCase cases[] = {
        {"default", {}, {true, true}},
        {"named", named, {true}},
        {"in pieces", pieces, {true, true}},
        {"control characters passed on unchanged", hostile, {true}},
        {"silent first two", silent2, {false, false, true}},
        {"garbage", garbage, {false, false}},
        {"late", late, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emu::EmulatorOptions o;
        o.protocol = c.options;
        // A fresh emulator for each case, so its query count and silent-query count start from
        // zero.
        emu::PrinterEmulator e(o);
        ASSERT_TRUE(e.Start()) << e.Error();
        for (bool answers : c.answers) {
            PRINTER_IDENTITY id = Identify(e.DevicePath());
            EXPECT_EQ(id.bAnswered, answers);
            if (answers) {
                EXPECT_EQ(id.strText1, c.options.text1);
                EXPECT_EQ(id.strText3, c.options.text3);
            }
        }
        // Every query counts, answered or not: "silent first two" makes three queries and expects
        // 3.
        EXPECT_EQ(e.IdentifyQueries(), static_cast<int>(c.answers.size()));
    }
}

TEST(PrinterEmulator, AnswersChannelQueryWithItsList) {
    struct Case {
        std::string list;
        std::uint8_t channel;
        int pieces = 1;
    };
    // In the first list the expected channel is 7, the IPDS-A entry, not 9; a lowercase "ipds"
    // entry gives 0, the same as an empty list.
    for (const Case& c : {Case{"3:PCL,7:IPDS-A,9:IPDS", 7}, Case{"", 0}, Case{"2:ipds", 0},
                          Case{"3:PCL,4:PCL-XL,6:IPDS", 6, 5}}) {
        SCOPED_TRACE(c.list + " in " + std::to_string(c.pieces) + " pieces");
        emu::EmulatorOptions o;
        o.protocol.replyPieces = c.pieces;
        ASSERT_TRUE(emu::ParseChannels(c.list, &o.protocol.channels));
        emu::PrinterEmulator e(o);
        ASSERT_TRUE(e.Start());
        platform::Handle h = platform::OpenDevice(e.DevicePath());
        HandleIo io(h);
        // The variable starts at -5 so the test can tell whether the handshake stored anything:
        // when the result is 0 it must stay -5.
        std::atomic<std::int32_t> nChannel{-5};
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(RunChannelHandshake(io, &nChannel, 10000), c.channel);
        // The list came: the handshake did not sit out its whole bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
        EXPECT_EQ(nChannel.load(), c.channel ? c.channel : -5);
        platform::Close(h);
        // The emulator may note the selected channel after the handshake has returned, so the test
        // polls for up to 400 × 5 ms = 2 s until it is no longer negative.
        for (int i = 0; i < 400 && e.ChannelSelected() < 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(e.ChannelSelected(), c.channel);
    }
    std::vector<emu::Channel> bad;
    // A non-numeric channel, a number without a name, a name without a number, a number too large
    // (300) and trailing empty entries are all rejected.
    for (const char* list : {"x:IPDS", "1", ":A", "300:A", "1:A,,"})
        EXPECT_FALSE(emu::ParseChannels(list, &bad)) << list;
}

TEST(PrinterEmulator, RecordsOnlyDataAfterAnIdentification) {
    TempFile record({});
    emu::EmulatorOptions o;
    o.recordPath = record.Path();
    emu::PrinterEmulator e(o);
    ASSERT_TRUE(e.Start());
    // The noise is written before any identification, so it must not appear in the record.
    WriteTo(e.DevicePath(), {'n', 'o', 'i', 's', 'e'});
    std::this_thread::sleep_for(400ms);  // past the idle gap, so the next bytes start afresh
    ASSERT_TRUE(Identify(e.DevicePath()).bAnswered);
    // Bytes that would change on a terminal (CR, LF, ^C, ^D, XON/XOFF) pass unchanged.
    std::vector<std::uint8_t> data = {0x0A, 0x0D, 0x03, 0x04, 0x11, 0x13, 0x7F, 0xA5, 0x00};
    auto more = PatternBytes(10000);
    data.insert(data.end(), more.begin(), more.end());
    WriteTo(e.DevicePath(), data);
    ASSERT_TRUE(e.WaitForRecorded(data.size(), 10s));
    // The short pause after the wait lets any surplus bytes arrive, so the equality checks below
    // would catch them.
    std::this_thread::sleep_for(50ms);
    e.Stop();
    EXPECT_EQ(e.Recorded(), data);
    std::ifstream in(record.Path(), std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    // The record file holds the same bytes as the in-memory record, without the noise.
    EXPECT_EQ(file, data);
}

TEST(PrinterEmulator, StallAfterTakesNoMoreBytes) {
    emu::EmulatorOptions o;
    // With stallAfter at 1000 the emulator takes 1000 bytes after identification and then reads
    // nothing more, so the writer's buffer fills and WriteAll returns early after its 300 limit.
    o.stallAfter = 1000;
    emu::PrinterEmulator e(o);
    ASSERT_TRUE(e.Start());
    platform::Handle h = platform::OpenDevice(e.DevicePath());
    ASSERT_NE(h, platform::kInvalidHandle);
    HandleIo io(h);
    ASSERT_TRUE(QueryPrinterIdentity(io).bAnswered);
    const auto data = PatternBytes(1 << 20);  // far more than any terminal buffer holds
    std::uint32_t written = 0;
    platform::WriteAll(h, data.data(), static_cast<std::uint32_t>(data.size()), &written, 300,
                       [] { return false; });
    EXPECT_LT(written, data.size());  // the writer was held up, not failed
    ASSERT_TRUE(e.WaitForRecorded(1000, 10s));
    std::this_thread::sleep_for(200ms);
    // After another 200 ms the count is still exactly 1000: nothing beyond the stall point was
    // taken.
    EXPECT_EQ(e.RecordedSize(), 1000u);
    platform::Close(h);
}

TEST(PrinterEmulator, RecordAllKeepsDataWithoutIdentification) {
    emu::EmulatorOptions o;
    // With recordAll set, data is recorded even though no identification came first.
    o.protocol.recordAll = true;
    emu::PrinterEmulator e(o);
    ASSERT_TRUE(e.Start());
    WriteTo(e.DevicePath(), {'a', 'b', 'c'});
    ASSERT_TRUE(e.WaitForRecorded(3, 5s));
    EXPECT_EQ(e.Recorded(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(PrinterEmulator, TcpConnectionIsServedLikeTheDevice) {
    emu::EmulatorOptions o;
    // Port 0 lets the system choose a free port; TcpPort reports the one actually bound, hence the
    // check that it is positive.
    o.tcpPort = 0;
    o.protocol.text1 = "Net";
    emu::PrinterEmulator e(o);
    ASSERT_TRUE(e.Start()) << e.Error();
    ASSERT_GT(e.TcpPort(), 0);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(e.TcpPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Sockets are descriptors too: the same exchange runs over one.
    PRINTER_IDENTITY id = QueryPrinterIdentity(static_cast<platform::Handle>(s));
    EXPECT_TRUE(id.bAnswered);
    EXPECT_EQ(id.strText1, "Net");
    // A print-job header sent on the socket after identification must be recorded byte for byte.
    const std::string data = "\x1b%-12345X@PJL\r\n";
    ASSERT_EQ(::send(s, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(e.WaitForRecorded(data.size(), 5s));
    EXPECT_EQ(e.Recorded(), std::vector<std::uint8_t>(data.begin(), data.end()));
    ::close(s);
}

// Runs the program with its output on a pipe; the first line is the device path.
struct Program {
    pid_t pid = -1;
    FILE* out = nullptr;
    // The child points its stdout at the pipe's write end, closes both pipe descriptors and execs
    // the program, exiting with 127 if exec fails. The parent closes the write end, so reads see
    // end of file once the child has exited.
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            // argv points into prog and into the args vector held by the constructor, so both stay
            // alive until execv.
            std::string prog = PELLMAR_EMU_PROGRAM;
            argv.push_back(prog.data());
            for (auto& s : args) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
    }
    std::string Line() {
        char buf[512] = {};
        // Returns an empty string when the pipe could not be made or no further line came; a line
        // is read up to 511 characters.
        if (!out || !std::fgets(buf, sizeof buf, out))
            return {};
        std::string s = buf;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    // Waits for the exit, at most about 10 s; -1 when it did not end.
    int Wait() {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    ~Program() {
        if (out)
            std::fclose(out);
    }
};

TEST(PrinterEmulatorProgram, ServesUntilTerminatedThenLeavesTheRecord) {
    TempFile record({});
    Program p({"--text1", "Prog", "--text3", "Emu", "--record", record.Path(), "--tcp", "0"});
    const std::string path = p.Line();
    // rfind with position 0 tests whether the string starts with the prefix: the first line must
    // be a pseudo-terminal path, and the next line the TCP address.
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(p.Line().rfind("tcp 127.0.0.1:", 0), 0u);
    PRINTER_IDENTITY id = Identify(path);
    EXPECT_TRUE(id.bAnswered);
    EXPECT_EQ(id.strText1 + " " + id.strText3, "Prog Emu");
    auto data = PatternBytes(70000, 3);
    WriteTo(path, data);
    // The pause gives the emulator time to take all the data before SIGTERM; exit code 0 and a
    // complete record show that it finished writing the record on termination.
    std::this_thread::sleep_for(300ms);
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    std::ifstream in(record.Path(), std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(file, data);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

std::size_t FileSizeOf(const std::string& path) {
    struct stat st {};
    // Returns 0 when stat fails, so a missing file reads as empty.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Waits until the record file has at least n bytes, at most about 10 s.
bool WaitForFileSize(const std::string& path, std::size_t n) {
    for (int i = 0; i < 1000 && FileSizeOf(path) < n; ++i) std::this_thread::sleep_for(10ms);
    return FileSizeOf(path) >= n;
}

// A host that stops in the middle of a file, then the emulator killed outright (no chance to
// flush anything): the record holds exactly the bytes sent, whatever their number.
TEST(PrinterEmulatorProgram, KilledAfterAnInterruptedRunKeepsEveryByteReceived) {
    TempFile record({});
    Program p({"--record", record.Path()});
    const std::string path = p.Line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    ASSERT_TRUE(Identify(path).bAnswered);
    const auto file = PatternBytes(400000, 5);
    const std::size_t sent = 150001;  // not a multiple of any block size
    WriteTo(path, std::vector<std::uint8_t>(file.begin(), file.begin() + sent));
    // The wait is on the file itself, because after SIGKILL only what already reached the file can
    // remain.
    EXPECT_TRUE(WaitForFileSize(record.Path(), sent));
    ::kill(p.pid, SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
    EXPECT_EQ(ReadFile(record.Path()),
              std::vector<std::uint8_t>(file.begin(), file.begin() + sent));
}

// Killed while the data still streams in: the record is the file up to the point of the kill.
TEST(PrinterEmulatorProgram, KilledMidTransferLeavesThePrefixOfTheFile) {
    TempFile record({});
    Program p({"--record", record.Path()});
    const std::string path = p.Line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    ASSERT_TRUE(Identify(path).bAnswered);
    // 8 MiB is far more than can pass before the kill, which comes once 256 KiB are in the file.
    const auto file = PatternBytes(8 << 20, 9);
    std::atomic<bool> killed{false};
    std::thread host([&] {
        platform::Handle h = platform::OpenDevice(path);
        std::uint32_t written = 0;
        // Ends with an error once the emulator is gone (or when it took everything).
        platform::WriteAll(h, file.data(), static_cast<std::uint32_t>(file.size()), &written, 100,
                           [&] { return !killed.load(); });
        platform::Close(h);
    });
    EXPECT_TRUE(WaitForFileSize(record.Path(), 256 * 1024));
    ::kill(p.pid, SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
    // killed is set only after Wait has reaped the emulator; the host thread's WriteAll callback
    // reads it.
    killed = true;
    host.join();
    const auto recorded = ReadFile(record.Path());
    ASSERT_GE(recorded.size(), 256u * 1024u);
    ASSERT_LE(recorded.size(), file.size());
    // The record may hold any number of bytes between 256 KiB and the whole file, but they must
    // equal the file's start of that same length.
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), file.begin()));
}

TEST(PrinterEmulatorProgram, HelpAndBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // --help exits 0 and prints the usage line first. An unknown option, a negative silent count,
    // a bad channel list, --record without a value, zero reply pieces and a non-numeric stall
    // count each exit with 2.
    for (const auto& c :
         {Case{{"--help"}, 0}, Case{{"--bogus", "1"}, 2}, Case{{"--silent-queries", "-1"}, 2},
          Case{{"--channels", "x"}, 2}, Case{{"--record"}, 2}, Case{{"--reply-pieces", "0"}, 2},
          Case{{"--stall-after", "x"}, 2}}) {
        Program p(c.args);
        if (c.code == 0) {
            EXPECT_EQ(p.Line().rfind("Usage: pellmar-printer-emu", 0), 0u);
        }
        EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    }
}

}  // namespace
