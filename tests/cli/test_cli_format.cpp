// The CLI's option parser, JSON strings and progress lines, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cli/args.h"
#include "cli/cli_window.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/station.h"

namespace {

// What was written to a temporary file, read back from its start; the file is closed.
std::string ReadAndClose(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

using cli::OptionSpec;

const std::vector<OptionSpec> kSpecs = {
    {"device", true, true}, {"json", false, false}, {"pace-ms", true, false}};

TEST(CliArgs, ParsesValuesFlagsAndPositionals) {
    std::string error;
    auto p = cli::ParseArgs({"a.fls", "--device", "/x", "--device=/y", "--json", "--", "--z"},
                            kSpecs, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->positional, (std::vector<std::string>{"a.fls", "--z"}));
    EXPECT_EQ(p->All("device"), (std::vector<std::string>{"/x", "/y"}));
    EXPECT_TRUE(p->Has("json"));
    EXPECT_FALSE(p->Has("pace-ms"));
    EXPECT_EQ(p->Value("pace-ms", "12"), "12");
}

TEST(CliArgs, RefusesMistakes) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--nope"}, "unknown option '--nope'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--pace-ms"}, "needs a value"},
        {{"--pace-ms", ""}, "given an empty one"},
        {{"--pace-ms="}, "given an empty one"},
        {{"--pace-ms", "1", "--pace-ms", "2"}, "more than once"},
        {{"--json=1"}, "takes no value"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(cli::ParseArgs(c.args, kSpecs, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(CliArgs, Numbers) {
    long long v = -5;
    EXPECT_TRUE(cli::ParseNumber("0", 0, 10, &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(cli::ParseNumber("10", 0, 10, &v));
    for (const char* bad : {"", "11", "-1", "1x", " 1", "0x1"})
        EXPECT_FALSE(cli::ParseNumber(bad, 0, 10, &v)) << bad;
}

TEST(CliJson, EscapesAndKeepsText) {
    EXPECT_EQ(cli::JsonString("Emu 1"), "\"Emu 1\"");
    EXPECT_EQ(cli::JsonString("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
    EXPECT_EQ(cli::JsonString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");  // UTF-8 stays
    EXPECT_EQ(cli::JsonString("caf\xE9"), "\"caf\xC3\xA9\"");      // Latin-1 becomes UTF-8
}

TEST(CliProgress, LinesShowBytesPercentRateAndTimeLeft) {
    cli::ProgressView view(false, stderr);
    int row = view.Add("Emu A", 4096 * 4);
    view.Update(row, 4096);
    double now = cli::SteadySeconds() + 1.0;
    std::string plain = view.PlainLine(row, now);
    EXPECT_NE(plain.find("Emu A: 4096 of 16384 bytes (25%)"), std::string::npos) << plain;
    EXPECT_NE(plain.find("/s"), std::string::npos) << plain;
    EXPECT_NE(plain.find("left"), std::string::npos) << plain;
    std::string bar = view.BarLine(row, now);
    EXPECT_NE(bar.find("[######..................]"), std::string::npos) << bar;
    EXPECT_NE(bar.find(" 25%"), std::string::npos) << bar;
    view.Finish(row, "done");
    EXPECT_NE(view.PlainLine(row, now).find("done"), std::string::npos);
}

TEST(CliProgress, HumanUnits) {
    EXPECT_EQ(cli::HumanBytes(512), "512 B");
    EXPECT_EQ(cli::HumanBytes(1536), "1.5 KiB");
    EXPECT_EQ(cli::HumanBytes(16.0 * 1024 * 1024), "16.0 MiB");
    EXPECT_EQ(cli::HumanDuration(65), "1:05");
    EXPECT_EQ(cli::HumanDuration(3723), "1:02:03");
}

}  // namespace

namespace {

// Every kind of failure reaches its exit code through the kind alone: the texts are chosen so
// that a comparison of texts would give another code.
TEST(CliExitCodes, EachKindOfFailureHasItsExitCode) {
    struct Case {
        LinkErrorKind kind;
        const char* text;
        int code;
    };
    const Case cases[] = {
        {LinkErrorKind::NotFound, "Too Many Connections!", cli::kExitNotFound},
        {LinkErrorKind::Busy, "Invalid COM port name.", cli::kExitNotFound},
        {LinkErrorKind::AccessDenied, "Write failed with error code 13", cli::kExitNotFound},
        {LinkErrorKind::OpenFailed, "Invalid Parallel Port Name", cli::kExitNotFound},
        {LinkErrorKind::FileError, "Invalid connection type!", cli::kExitNotFound},
        {LinkErrorKind::BadName, "Invalid host name or IP address!", cli::kExitUsage},
        {LinkErrorKind::BadRequest, "Invalid COM port name.", cli::kExitFailed},
        {LinkErrorKind::TooManyConnections, "Invalid COM port name.", cli::kExitFailed},
        {LinkErrorKind::WriteFailed, "Invalid host name or IP address!", cli::kExitFailed},
        {LinkErrorKind::Disconnected, "Invalid host name or IP address!", cli::kExitFailed},
        {LinkErrorKind::TimedOut, "Invalid COM port name.", cli::kExitFailed},
        {LinkErrorKind::Cancelled, "Invalid Parallel Port Name", cli::kExitFailed},
        {LinkErrorKind::Stalled, "Invalid COM port name.", cli::kExitFailed},
    };
    for (const Case& c : cases) {
        // As a failed open leaves it: the record in the error text, the message in the queue.
        ReportLinkError(&cli::Window(), c.kind, c.text, 0);
        const LINK_ERROR taken = cli::TakeOpenError();
        EXPECT_EQ(taken.kind, c.kind) << LinkErrorKindName(c.kind);
        EXPECT_EQ(taken.text, c.text);
        EXPECT_EQ(cli::ExitCodeFor(taken.kind), c.code) << LinkErrorKindName(c.kind);
    }
    EXPECT_EQ(cli::ExitCodeFor(LinkErrorKind::None), cli::kExitOk);
}

}  // namespace

namespace {

// A worker's progress totals are stored, not queued: the main thread sees the latest one, and
// always before the done message of the same slot, so the final figure is the file's size.
TEST(CliWindow, MergedTotalsEndWithTheExactFigureBeforeDone) {
    cli::CCliWindow window;
    CONNECTION_SLOT& slot = g_ConnectionSlots[kSlotCount - 1];
    constexpr int kChunks = 20000;
    std::thread worker([&] {
        for (int i = 1; i <= kChunks; ++i) {
            slot.nBytesSent.store(i * 4);
            slot.nTotalSent.store(i * 4);
            window.SendLinkMessage(WM_LINK_PROGRESS, 0, &slot);
        }
        window.SendLinkMessage(WM_LINK_DONE, 0, &slot);
    });
    std::vector<cli::LinkEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((events.empty() || events.back().message != WM_LINK_DONE) &&
           std::chrono::steady_clock::now() < deadline) {
        window.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        window.Drain([&](const cli::LinkEvent& e) { events.push_back(e); });
    }
    worker.join();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().message, WM_LINK_DONE);
    const cli::LinkEvent& last = events[events.size() - 2];
    EXPECT_EQ(last.message, WM_LINK_PROGRESS);
    EXPECT_EQ(last.bytesSent, 4 * kChunks);
    // The totals that were seen only grow.
    std::int64_t previous = 0;
    for (const auto& e : events) {
        if (e.message != WM_LINK_PROGRESS)
            continue;
        EXPECT_GT(e.bytesSent, previous);
        previous = e.bytesSent;
    }
    slot.nBytesSent.store(0);
    slot.nTotalSent.store(0);
}

// An error posted while totals wait comes after them; a data message of another slot does not
// take them along.
TEST(CliWindow, OrderOfMessagesIsKept) {
    cli::CCliWindow window;
    CONNECTION_SLOT& a = g_ConnectionSlots[kSlotCount - 1];
    CONNECTION_SLOT& b = g_ConnectionSlots[kSlotCount - 2];
    a.nBytesSent.store(100);
    a.nTotalSent.store(100);
    window.SendLinkMessage(WM_LINK_PROGRESS, 0, &a);
    b.nRxLen.store(0);
    window.SendLinkMessage(WM_LINK_DATA, 0, &b);
    window.PostLinkMessage(WM_LINK_ERROR, 0, nullptr);
    std::vector<std::uint32_t> order;
    window.Drain([&](const cli::LinkEvent& e) { order.push_back(e.message); });
    EXPECT_EQ(order, (std::vector<std::uint32_t>{WM_LINK_DATA, WM_LINK_PROGRESS, WM_LINK_ERROR}));
    a.nBytesSent.store(0);
    a.nTotalSent.store(0);
}

// A printer that sends faster than its answer is taken out waits: what is queued stays bounded,
// nothing is lost or reordered, and a released slot stops the wait.
TEST(CliWindow, APrinterThatSendsFasterThanItsAnswerIsTakenWaits) {
    cli::CCliWindow window;
    CONNECTION_SLOT& slot = g_ConnectionSlots[kSlotCount - 3];
    slot.bActive = 1;
    constexpr int kMessages = 8 * 1024;  // 8 MiB in 1024-byte pieces
    std::atomic<int> sent{0};
    std::thread printer([&] {
        for (int i = 0; i < kMessages && slot.bActive.load() != 0; ++i) {
            std::memset(slot.RxBuf, i & 0xff, kLinkBufferSize);
            slot.nRxLen.store(kLinkBufferSize);
            window.SendLinkMessage(WM_LINK_DATA, 0, &slot);
            ++sent;
        }
    });
    // Nothing is taken: the sender stops at the bound (1 MiB and a piece) and stays there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent.load() < 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(sent.load(), 1024 + 1);
    // Taken out, every piece comes, in order; the slot is released while the sender waits again,
    // and it waits no more.
    int taken = 0;
    auto take = [&](int upTo) {
        while (taken < upTo) {
            auto event = window.Next(std::chrono::milliseconds(0));
            if (!event)
                return;
            ASSERT_EQ(event->data.size(), kLinkBufferSize);
            ASSERT_EQ(event->data[0], static_cast<std::uint8_t>(taken & 0xff)) << taken;
            ++taken;
        }
    };
    take(1024);
    EXPECT_EQ(taken, 1024);
    EXPECT_LE(sent.load(), 2 * 1024 + 2);
    slot.bActive = 0;
    printer.join();
    EXPECT_LT(sent.load(), kMessages);
    take(kMessages);
    EXPECT_EQ(taken, sent.load());
    slot.nRxLen.store(0);
}

// On a terminal the bar drawn last shows the whole file, and a name is cut by characters.
TEST(CliProgress, TerminalBarEndsExactAndCutsNamesByCharacters) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    cli::ProgressView view(true, out);
    std::string name;
    for (int i = 0; i < 25; ++i) name += "\xc3\xa9";  // 25 two-byte characters
    const int row = view.Add(name + "\x1b[2J", 1000000);
    for (std::int64_t b = 4096; b < 1000000; b += 4096) {
        view.Update(row, b);
        view.Tick();
    }
    view.Update(row, 1000000);
    view.Finish(row, "done");
    view.Close();
    const std::string text = ReadAndClose(out);
    const std::string lastLine = text.substr(text.rfind('\r') + 1);
    EXPECT_NE(lastLine.find("100%"), std::string::npos) << lastLine;
    EXPECT_NE(lastLine.find("976.6 KiB / 976.6 KiB"), std::string::npos) << lastLine;
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "\xc3\xa9";
    EXPECT_EQ(lastLine.rfind(twenty + " [", 0), 0u) << lastLine;
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
}

TEST(CliProgress, StalledPrinterIsSaid) {
    cli::ProgressView view(false, stderr);
    const int row = view.Add("Emu A", 8192);
    view.Update(row, 4096);
    view.SetStalled(row, true);
    const double now = cli::SteadySeconds() + 1.0;
    EXPECT_NE(view.PlainLine(row, now).find("the printer is not taking data"), std::string::npos);
    EXPECT_NE(view.BarLine(row, now).find("the printer is not taking data"), std::string::npos);
    view.SetStalled(row, false);
    EXPECT_EQ(view.PlainLine(row, now).find("not taking data"), std::string::npos);
}

// A row taken off the view is drawn no more; Clear erases the bars drawn, so that a result line
// can take their place.
TEST(CliProgress, DroppedRowsGoAndClearErasesTheBars) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    cli::ProgressView view(true, out);
    const int first = view.Add("Acme Laser 9", 1000);
    const int second = view.Add("Acme Jet 3", 1000);
    view.Tick();  // the first draw waits one interval
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    view.Tick();
    view.Clear();
    view.Finish(first, "done");
    view.Drop(first);
    view.Update(second, 500);
    view.Close();
    const std::string text = ReadAndClose(out);
    const std::size_t cleared = text.find("\x1b[2A\r\x1b[J");
    ASSERT_NE(cleared, std::string::npos) << text;
    EXPECT_LT(text.find("Acme Laser 9"), cleared);
    const std::string after = text.substr(cleared + 1);
    EXPECT_EQ(after.find("Acme Laser 9"), std::string::npos) << after;
    EXPECT_NE(after.find("Acme Jet 3"), std::string::npos) << after;
    EXPECT_EQ(after.find("\x1b[1A"), std::string::npos) << after;  // nothing drawn to go back over
}

// A transfer's own receiver keeps its failure (an error message names no slot) and hands every
// message on to the receiver of the process.
TEST(CliWindow, UnitWindowKeepsItsOwnFailure) {
    cli::CCliWindow shared;
    cli::CUnitWindow unit(shared);
    cli::CUnitWindow other(shared);
    CONNECTION_SLOT& slot = g_ConnectionSlots[kSlotCount - 1];
    slot.nTotalSent.store(4096);
    unit.SendLinkMessage(WM_LINK_PROGRESS, 0, &slot);
    ReportLinkError(&unit, LinkErrorKind::Disconnected, "Acme Laser 9 went away");
    std::vector<std::uint32_t> order;
    shared.Drain([&](const cli::LinkEvent& e) { order.push_back(e.message); });
    EXPECT_EQ(order, (std::vector<std::uint32_t>{WM_LINK_PROGRESS, WM_LINK_ERROR}));
    EXPECT_FALSE(other.TakeFailure().has_value());
    auto failure = unit.TakeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, LinkErrorKind::Disconnected);
    EXPECT_EQ(failure->text, "Acme Laser 9 went away");
    EXPECT_FALSE(unit.TakeFailure().has_value());  // taken once
    slot.nTotalSent.store(0);
}

TEST(CliStation, LogTimesAreIsoUtc) {
    EXPECT_EQ(cli::IsoTimeUtc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(cli::IsoTimeUtc(951868799), "2000-02-29T23:59:59Z");
    EXPECT_EQ(cli::IsoTimeUtc(1797100000), "2026-12-12T18:26:40Z");
    EXPECT_EQ(cli::IsoTimeUtc(4102444800), "2100-01-01T00:00:00Z");
}

TEST(CliText, NamesInTextsKeepToTheirLine) {
    const std::string name = "Evil\nSent 5 bytes";
    EXPECT_EQ(cli::ShownText("USB Printer <<" + name + ">> could not be found!\nBusy", {name}),
              "USB Printer <<Evil\\x0aSent 5 bytes>> could not be found!\nBusy");
    EXPECT_EQ(cli::ShownText("a\x1b[2Jb\n\xff"), "a\\x1b[2Jb\n\\xff");
}

}  // namespace
