// pellmar-cli send --hosts end to end: fleets of printers on their own loopback addresses (good
// ones, one refusing, one resetting, one never reading), resuming from a report (and not from the
// report of another file of the same size), host lists that cannot be used, Ctrl+C in the
// middle; and single-host send to HOST:PORT and IPv6.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "cli/child_process.h"
#include "cli/file_digest.h"
#include "cli/json_reader.h"
#include "support/loopback_printer.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;
using Behaviour = LoopbackPrinter::Behaviour;

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The JSON result lines of a run, by host; a line that is no JSON object fails the test.
std::map<std::string, cli::JsonObject> ResultsByHost(const std::string& out) {
    std::map<std::string, cli::JsonObject> results;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto object = cli::ParseJsonObject(line);
        EXPECT_TRUE(object.has_value()) << line;
        if (object)
            results[(*object)["host"].text] = *object;
    }
    return results;
}

TempFile ListFile(const std::vector<std::string>& lines) {
    std::string text = "# test fleet\n";
    for (const auto& line : lines) text += line + "\n";
    return TempFile(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(CliFleet, EachHostGetsItsResultAndResumeSkipsTheDoneOnes) {
    const auto bytes = PatternBytes(4 * 1024 * 1024, 11);  // more than a silent printer buffers
    TempFile file(bytes);
    LoopbackPrinter good1("127.0.0.61"), good2("127.0.0.62"), good3("127.0.0.63");
    LoopbackPrinter refusing("127.0.0.64", Behaviour::Refuse);
    LoopbackPrinter resetting("127.0.0.65", Behaviour::ResetAfter, 50000);
    LoopbackPrinter silent("127.0.0.66", Behaviour::NeverRead);
    TempFile list = ListFile({good1.HostText(), refusing.HostText(), good2.HostText(),
                              resetting.HostText(), silent.HostText(), good3.HostText()});
    auto r = RunCli({"send", "--hosts", list.Path(), file.Path(), "--json", "--idle-timeout", "1",
                     "--stall-timeout", "2", "--parallel", "4"},
                    {}, 60s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto results = ResultsByHost(r.out);
    ASSERT_EQ(results.size(), 6u) << r.out;
    for (auto* p : {&good1, &good2, &good3}) {
        auto& line = results[p->HostText()];
        EXPECT_TRUE(line["ok"].boolean) << p->HostText() << ": " << line["error"].text;
        EXPECT_EQ(line["error"].kind, cli::JsonScalar::Kind::Null);
        EXPECT_EQ(line["bytes"].number, static_cast<double>(bytes.size()));
        EXPECT_EQ(line["port"].number, p->Port());
        ASSERT_EQ(p->Connections(), 1);
        EXPECT_TRUE(p->Received(0) == Text(bytes)) << p->HostText();
    }
    for (auto* p : {&refusing, &resetting, &silent}) {
        auto& line = results[p->HostText()];
        EXPECT_FALSE(line["ok"].boolean) << p->HostText();
        EXPECT_EQ(line["error"].kind, cli::JsonScalar::Kind::String) << p->HostText();
        EXPECT_FALSE(line["error"].text.empty());
    }
    EXPECT_NE(results[silent.HostText()]["error"].text.find("took no data for 2 s"),
              std::string::npos);
    EXPECT_LT(results[resetting.HostText()]["bytes"].number, static_cast<double>(bytes.size()));
    // A printer that never reads acknowledges only what its small receive buffer holds; what
    // waited in this system's send queue is not counted as received.
    EXPECT_LE(results[silent.HostText()]["bytes"].number, 64.0 * 1024) << r.out;

    // Again with the report: only the three that failed are tried.
    TempFile report(std::vector<std::uint8_t>(r.out.begin(), r.out.end()));
    const int silentBefore = silent.Connections(), resettingBefore = resetting.Connections();
    auto again = RunCli({"send", "--hosts", list.Path(), file.Path(), "--json", "--idle-timeout",
                         "1", "--stall-timeout", "2", "--resume", report.Path()},
                        {}, 60s);
    EXPECT_EQ(again.exitCode, 1) << again.err;
    auto second = ResultsByHost(again.out);
    EXPECT_EQ(second.size(), 3u) << again.out;
    EXPECT_EQ(second.count(good1.HostText()), 0u);
    for (auto* p : {&good1, &good2, &good3}) EXPECT_EQ(p->Connections(), 1) << p->HostText();
    EXPECT_GT(silent.Connections(), silentBefore);
    EXPECT_GT(resetting.Connections(), resettingBefore);
    EXPECT_NE(again.err.find("3 hosts done in"), std::string::npos) << again.err;

    // Every line names the file by its digest; with the report of another file of the same
    // size, the good ones are sent the new file.
    std::string sha256;
    ASSERT_EQ(cli::FileSha256(file.Path(), &sha256), "");
    for (const auto& [host, line] : results) EXPECT_EQ(line.at("sha256").text, sha256) << host;
    const auto newer = PatternBytes(bytes.size(), 12);
    TempFile newerFile(newer);
    TempFile goodList = ListFile({good1.HostText(), good2.HostText(), good3.HostText()});
    auto third = RunCli({"send", "--hosts", goodList.Path(), newerFile.Path(), "--json",
                         "--idle-timeout", "1", "--resume", report.Path()},
                        {}, 60s);
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_NE(third.err.find("3 lines say ok for another file of the same size; those hosts are "
                             "sent to again"),
              std::string::npos)
        << third.err;
    EXPECT_NE(third.err.find("0 hosts done in"), std::string::npos) << third.err;
    EXPECT_EQ(ResultsByHost(third.out).size(), 3u) << third.out;
    for (auto* p : {&good1, &good2, &good3}) {
        ASSERT_EQ(p->Connections(), 2) << p->HostText();
        EXPECT_TRUE(p->Received(1) == Text(newer)) << p->HostText();
    }
}

// A host that names no port is another printer on another --port: the report of a run to one
// port skips it only in a run to that port.
TEST(CliFleet, AResumeSkipsAHostOnlyOnThePortItWasSentTo) {
    const auto bytes = PatternBytes(100000, 13);
    TempFile file(bytes);
    LoopbackPrinter first("127.0.0.67"), second("127.0.0.67");
    TempFile list = ListFile({"127.0.0.67"});
    auto run = [&](const LoopbackPrinter& printer, const std::string& resume) {
        std::vector<std::string> args{"send",      "--hosts", list.Path(),
                                      file.Path(), "--json",  "--idle-timeout",
                                      "1",         "--port",  std::to_string(printer.Port())};
        if (!resume.empty())
            args.insert(args.end(), {"--resume", resume});
        return RunCli(args, {}, 60s);
    };
    auto r = run(first, "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto results = ResultsByHost(r.out);
    EXPECT_EQ(results["127.0.0.67"]["port"].number, first.Port()) << r.out;
    TempFile report(std::vector<std::uint8_t>(r.out.begin(), r.out.end()));

    auto other = run(second, report.Path());
    EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_NE(other.err.find("0 hosts done in"), std::string::npos) << other.err;
    ASSERT_EQ(second.Connections(), 1);
    EXPECT_TRUE(second.Received(0) == Text(bytes));

    auto same = run(first, report.Path());
    EXPECT_EQ(same.exitCode, 0) << same.err;
    EXPECT_NE(same.err.find("1 host done in"), std::string::npos) << same.err;
    EXPECT_EQ(first.Connections(), 1);
}

TEST(CliFleet, AllGoodFromStandardInputExitsZeroWithTextLines) {
    const auto bytes = PatternBytes(100000, 2);
    TempFile file(bytes);
    std::vector<std::unique_ptr<LoopbackPrinter>> printers;
    std::string list;
    for (int i = 0; i < 12; ++i) {
        printers.push_back(std::make_unique<LoopbackPrinter>("127.0.2." + std::to_string(i + 1)));
        list += printers.back()->HostText() + "\n";
    }
    list += printers[0]->HostText() + "\n";  // a duplicate is sent once
    ChildProcess cli({PELLMAR_CLI, "send", "--hosts", "-", file.Path(), "--idle-timeout", "1"}, {},
                     true);
    cli.WriteInput(list);
    cli.CloseInput();
    auto r = cli.Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("line 13"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("12 hosts, 12 ok, 0 failed"), std::string::npos) << r.err;
    for (const auto& p : printers) {
        EXPECT_NE(r.out.find(p->HostText() + "\tok\t100000 bytes\t"), std::string::npos) << r.out;
        ASSERT_EQ(p->Connections(), 1) << p->HostText();
        EXPECT_TRUE(p->Received(0) == Text(bytes));
    }
}

TEST(CliFleet, ListsThatCannotBeUsedSendNothing) {
    TempFile file(PatternBytes(1000));
    LoopbackPrinter printer("127.0.0.67");
    TempFile empty = ListFile({});
    TempFile badLine = ListFile({printer.HostText(), "acme printer"});
    TempFile hostileLine = ListFile({printer.HostText(), "acme\x1b[2J printer"});
    TempFile emptyJob({});
    TempFile badReport = ListFile({printer.HostText()});
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"--hosts", "/nonexistent/hosts.txt", file.Path()}, 3, "cannot read the host list"},
        {{"--hosts", empty.Path(), file.Path()}, 3, "names no host"},
        {{"--hosts", badLine.Path(), file.Path()}, 3, "line 3: \"acme printer\""},
        {{"--hosts", hostileLine.Path(), file.Path()}, 3, "line 3: \"acme\\x1b[2J printer\""},
        // A device that never ends is no list and no report.
        {{"--hosts", "/dev/zero", file.Path()}, 3, "is larger than 16 MiB"},
        {{"--hosts", badReport.Path(), file.Path(), "--resume", "/dev/zero"},
         3,
         "is larger than 64 MiB"},
        {{"--hosts", badReport.Path(), file.Path(), "--resume", "/nonexistent/r.jsonl"},
         3,
         "cannot read the report"},
        {{"--hosts", badReport.Path(), "/nonexistent/job.prn"}, 3, "cannot open the file"},
        {{"--hosts", badReport.Path(), emptyJob.Path()}, 3, "is empty; nothing was sent"},
        {{"--hosts", badReport.Path(), file.Path(), "--parallel", "0"}, 2, "--parallel takes"},
        {{"--hosts", badReport.Path()}, 2, "give only the file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"send"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = RunCli(args, {}, 30s);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
    EXPECT_EQ(printer.Connections(), 0);
}

TEST(CliFleet, InterruptStopsRunningJobsAndNamesTheIncompleteHosts) {
    const auto bytes = PatternBytes(4 * 1024 * 1024, 4);
    TempFile file(bytes);
    LoopbackPrinter silent1("127.0.0.71", Behaviour::NeverRead);
    LoopbackPrinter silent2("127.0.0.72", Behaviour::NeverRead);
    LoopbackPrinter later("127.0.0.73");
    TempFile list = ListFile({silent1.HostText(), silent2.HostText(), later.HostText()});
    ChildProcess cli({PELLMAR_CLI, "send", "--hosts", list.Path(), file.Path(), "--json",
                      "--parallel", "2", "--stall-timeout", "120"});
    ASSERT_TRUE(LoopbackPrinter::WaitUntil(
        [&] { return silent1.Connections() == 1 && silent2.Connections() == 1; }, 20s));
    cli.Signal(SIGINT);
    auto r = cli.Wait(30s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto results = ResultsByHost(r.out);
    ASSERT_EQ(results.size(), 3u) << r.out;
    for (auto& [host, line] : results) EXPECT_FALSE(line["ok"].boolean) << host;
    EXPECT_NE(results[later.HostText()]["error"].text.find("not started"), std::string::npos);
    EXPECT_NE(r.err.find("3 hosts are incomplete"), std::string::npos) << r.err;
    EXPECT_EQ(later.Connections(), 0);
}

// A reader that takes none of the report holds its writing up: a Ctrl+C still ends the run, and
// the lines left out are counted (the report lacks them, so a resume sends to those hosts again).
TEST(CliFleet, CtrlCEndsTheRunWhenNothingReadsTheReport) {
    TempFile file(PatternBytes(1000, 4));
    LoopbackPrinter refusing("127.0.0.1", Behaviour::Refuse);
    const std::string port = refusing.HostText().substr(refusing.HostText().rfind(':'));
    std::vector<std::string> hosts;  // a thousand refusing printers: more report than a pipe holds
    for (int y = 1; y <= 4; ++y)
        for (int x = 1; x <= 250; ++x)
            hosts.push_back("127.0." + std::to_string(y) + "." + std::to_string(x) + port);
    TempFile list = ListFile(hosts);
    ChildProcess cli({PELLMAR_CLI, "send", "--hosts", list.Path(), file.Path(), "--json"});
    std::this_thread::sleep_for(2s);
    cli.Signal(SIGINT);
    EXPECT_TRUE(cli.EndsUnread(15s));
    auto r = cli.Wait(60s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("not written out"), std::string::npos) << r.err;
}

// A host that is no address at all is a usage mistake, named in its printable form on one line.
TEST(CliSend, ABadHostStaysInItsLine) {
    TempFile file(PatternBytes(100));
    const struct {
        std::string host, shown;
        int exitCode;
    } cases[] = {
        {"acme\nlaser.invalid", "acme\\x0alaser.invalid", 2},
        {"127.0.0.1:0", "127.0.0.1:0", 2},
        {"laser\x1b.invalid", "laser\\x1b.invalid", 2},
    };
    for (const auto& c : cases) {
        auto r = RunCli({"send", c.host, file.Path()}, {}, 60s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\nlaser"), std::string::npos) << r.err;  // no line break from it
    }
}

// An empty job is refused at once, with nothing listening or something listening: it could never
// be confirmed (the printer is reached only to send bytes).
TEST(CliSend, AnEmptyFileIsRefusedWithoutWaiting) {
    TempFile empty({});
    LoopbackPrinter printer("127.0.0.75");
    for (const std::string& host : {printer.HostText(), std::string("127.0.0.76:9")}) {
        auto r = RunCli({"send", host, empty.Path()}, {}, 30s);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("is empty; nothing was sent"), std::string::npos) << r.err;
    }
    EXPECT_EQ(printer.Connections(), 0);
}

TEST(CliSend, HostWithPortAndIPv6) {
    const auto bytes = PatternBytes(5000, 6);
    TempFile file(bytes);
    std::vector<std::string> addresses = {"127.0.0.74"};
    if (LoopbackPrinter::CanListenOn("::1"))
        addresses.push_back("::1");
    for (const auto& address : addresses) {
        LoopbackPrinter printer(address);
        auto r = RunCli({"send", printer.HostText(), file.Path(), "--idle-timeout", "1"}, {}, 30s);
        EXPECT_EQ(r.exitCode, 0) << address << ": " << r.err;
        ASSERT_EQ(printer.Connections(), 1) << address;
        EXPECT_TRUE(printer.Received(0) == Text(bytes)) << address;
    }
}

}  // namespace
