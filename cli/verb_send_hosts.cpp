// pellmar-cli send --hosts: one file to a list of network printers, several jobs side by side,
// one result line per host, an earlier run's report to resume from.
#include "cli/verb_send_hosts.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "cli/args.h"
#include "cli/file_digest.h"
#include "cli/host_list.h"
#include "cli/json.h"
#include "cli/session.h"
#include "cli/stall_option.h"
#include "cli/verbs.h"
#include "connection/display_text.h"
#include "connection/fleet_slot_sender.h"
#include "platform/console.h"

namespace cli {
namespace {

constexpr long long kDefaultJobPort = 9100;
constexpr long long kDefaultIdleTimeout = 20;
constexpr long long kDefaultParallel = 8;

struct FleetArgs {
    std::string listPath, filePath;
    std::vector<std::string> resumePaths;
    long long port = kDefaultJobPort, idle = kDefaultIdleTimeout;
    long long parallel = kDefaultParallel;
    long long answer = 0;     // 0: the module's default
    MANAGER_OPTIONS manager;  // the job port and the stall limit
    bool json = false;
};

// Reads the options; on a mistake says so and returns false with *code set.
bool ReadFleetArgs(const ParsedArgs& parsed, FleetArgs* a, int* code) {
    auto fail = [&](const std::string& reason) {
        *code = UsageError("send", reason);
        return false;
    };
    if (parsed.positional.size() != 1)
        return fail("with --hosts give only the file to send");
    a->listPath = parsed.Value("hosts");
    a->filePath = parsed.positional[0];
    a->resumePaths = parsed.All("resume");
    a->json = parsed.Has("json");
    if (a->listPath.empty())
        return fail("--hosts takes a file with one host per line, or - for standard input");
    if (parsed.Has("port") && !ParseNumber(parsed.Value("port"), 1, 65535, &a->port))
        return fail("--port takes a TCP port number from 1 to 65535");
    if (parsed.Has("idle-timeout") && !ParseNumber(parsed.Value("idle-timeout"), 0, 3600, &a->idle))
        return fail("--idle-timeout takes a number of seconds from 0 to 3600");
    if (parsed.Has("parallel") && !ParseNumber(parsed.Value("parallel"), 1, 1000, &a->parallel))
        return fail("--parallel takes a number of jobs from 1 to 1000");
    if (parsed.Has("answer-timeout") &&
        !ParseNumber(parsed.Value("answer-timeout"), 1, 86400, &a->answer))
        return fail("--answer-timeout takes a number of seconds from 1 to 86400");
    std::string error;
    if (!ApplyStallTimeout(parsed, &a->manager, &error))
        return fail(error);
    a->manager.nJobPort = static_cast<std::uint16_t>(a->port);
    for (const auto& path : a->resumePaths)
        if (path.empty() || path == "-")
            return fail("--resume takes the file of an earlier run's report");
    return true;
}

// "1 host", "3 hosts".
std::string Hosts(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " host" : " hosts");
}

// A file given by the user, as messages show it.
std::string Quoted(const std::string& path) {
    return "\"" + DisplayText(path) + "\"";
}

// The host list's problems, at most kMaxIssuesShown of them, each with its line number.
void ReportIssues(const HostList& list, const std::string& name) {
    constexpr std::size_t kMaxIssuesShown = 20;
    for (std::size_t i = 0; i < list.issues.size() && i < kMaxIssuesShown; ++i)
        std::fprintf(stderr, "%s: %s: %s\n", kProgramName, name.c_str(),
                     DescribeIssue(list.issues[i]).c_str());
    if (list.issues.size() > kMaxIssuesShown)
        std::fprintf(stderr, "%s: %s: %zu more lines with problems are not shown\n", kProgramName,
                     name.c_str(), list.issues.size() - kMaxIssuesShown);
}

// Reads and checks the host list; false (said on stderr, *code set) when it cannot be used.
bool LoadHosts(const FleetArgs& a, HostList* list, int* code) {
    std::ifstream file;
    if (a.listPath != "-") {
        file.open(a.listPath, std::ios::binary);
        if (!file) {
            PrintError("cannot read the host list " + Quoted(a.listPath) + ".",
                       "Check the file's name and that you may read it.");
            *code = kExitNotFound;
            return false;
        }
    }
    std::istream& in = a.listPath == "-" ? std::cin : file;
    *list = ReadHostList(in, static_cast<std::uint16_t>(a.port));
    const std::string name = a.listPath == "-" ? "standard input" : Quoted(a.listPath);
    if (!list->tooLarge)
        ReportIssues(*list, name);
    std::string problem;
    if (list->readFailed)
        problem = "reading the host list " + name + " failed.";
    else if (list->tooLarge)
        problem = "the host list " + name + " is larger than " +
                  std::to_string(kMaxHostListBytes >> 20) + " MiB; it is not a host list.";
    else if (list->HasFatalIssues())
        problem = "the host list " + name + " has lines that name no usable host.";
    else if (list->hosts.empty())
        problem = "the host list " + name + " names no host.";
    if (problem.empty())
        return true;
    PrintError(problem, "Give one host per line (HOST, HOST:PORT or [V6]:PORT); nothing was sent.");
    *code = kExitNotFound;
    return false;
}

// "path": 2 lines say ok for ...; those hosts are sent to again.
void SayResent(const std::string& path, std::size_t count, const char* what) {
    if (count != 0)
        std::fprintf(stderr, "%s: %s: %zu %s %s; %s sent to again\n", kProgramName,
                     Quoted(path).c_str(), count, count == 1 ? "line says" : "lines say", what,
                     count == 1 ? "that host is" : "those hosts are");
}

// Takes out the hosts that earlier reports show as done; false when a report cannot be read.
bool SkipDone(const FleetArgs& a, const ResumeFile& file, HostList* list, int* code) {
    for (const auto& path : a.resumePaths) {
        std::ifstream in(path, std::ios::binary);
        ResumeReport report;
        if (in)
            report = ReadResumeReport(in, static_cast<std::uint16_t>(a.port), file);
        if (!in.is_open() || report.readFailed || report.tooLarge) {
            PrintError("cannot read the report " + Quoted(path) +
                           (report.tooLarge ? ": it is larger than " +
                                                  std::to_string(kMaxReportBytes >> 20) + " MiB."
                                            : "."),
                       "Give the file that an earlier 'send --hosts --json' wrote.");
            *code = kExitNotFound;
            return false;
        }
        const std::size_t bad = report.badLines.size();
        if (bad != 0)
            std::fprintf(stderr, "%s: %s: %zu %s no report line and %s skipped\n", kProgramName,
                         Quoted(path).c_str(), bad, bad == 1 ? "line is" : "lines are",
                         bad == 1 ? "was" : "were");
        SayResent(path, report.otherSize.size(), "ok for a file of another size");
        SayResent(path, report.otherFile.size(), "ok for another file of the same size");
        SayResent(path, report.olderLine.size(),
                  "ok without naming the file and port (a report of an older pellmar-cli)");
        const auto done = TakeDoneHosts(*list, report);
        std::fprintf(stderr, "%s: %s done in %s %s skipped\n", kProgramName,
                     Hosts(done.size()).c_str(), Quoted(path).c_str(),
                     done.size() == 1 ? "is" : "are");
    }
    return true;
}

// The SHA-256 of the file as the run begins, for the report's lines and --resume; false (said
// on stderr, *code set) when the file cannot be read.
bool DigestFile(const std::string& path, std::string* sha256, int* code) {
    const std::string problem = FileSha256(path, sha256);
    if (problem.empty())
        return true;
    PrintError("cannot read the file " + Quoted(path) + ": " + problem + ".",
               "Check the file's name and path, and that you may read it.");
    *code = kExitNotFound;
    return false;
}

// One report line; `port` is the one the job went to, `sha256` the digest of the file the run
// sends.
std::string JsonResult(const FleetResult& r, int port, const std::string& sha256) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "\"bytes\": %lld, \"seconds\": %.3f",
                  static_cast<long long>(r.bytes), r.seconds);
    return "{\"host\": " + JsonString(r.host) + ", \"port\": " + std::to_string(port) +
           ", \"ok\": " + (r.ok ? "true" : "false") + ", " + numbers +
           ", \"error\": " + (r.ok ? std::string("null") : JsonString(r.errorText)) +
           ", \"sha256\": " + JsonString(sha256) + "}";
}

std::string TextResult(const FleetResult& r) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%lld bytes\t%.1f s", static_cast<long long>(r.bytes),
                  r.seconds);
    // One line per host, whatever the host or the error text hold.
    return DisplayText(r.host) + "\t" + (r.ok ? "ok" : "failed") + "\t" + numbers +
           (r.ok ? std::string() : "\t" + DisplayText(r.errorText));
}

// What the run shows while it goes: a result line per host on stdout as it ends, and on a
// terminal a summary line on stderr ("7/13 done, 1 failed").
class FleetReporter {
public:
    // `sha256` (the file's digest) is given with json; `ports` gives each host's port.
    FleetReporter(bool json, std::string sha256, std::map<std::string, int> ports)
        : m_json(json),
          m_sha256(std::move(sha256)),
          m_ports(std::move(ports)),
          m_total(m_ports.size()),
          m_terminal(platform::IsTerminal(platform::StdStream::Error)) {}

    void OnEvent(const FleetEvent& event) {
        if (event.kind != FleetEvent::Kind::Finished)
            return;
        Print(*event.result);
        ++m_ended;
        m_failed += event.result->ok ? 0 : 1;
        if (m_terminal)
            std::fprintf(stderr, "\r%s\x1b[K", Summary().c_str());
    }
    // The result of a host that never started (the run was stopped first). A reader of the
    // output that takes nothing must not hold a Ctrl+C up: once a stop cut a line, the lines
    // after it are counted, not written.
    void Print(const FleetResult& r) {
        const std::string line =
            (m_json ? JsonResult(r, m_ports.at(r.host), m_sha256) : TextResult(r)) + "\n";
        if (m_notWritten != 0 ||
            platform::WriteStandardOutput(line.data(), line.size()) != line.size())
            ++m_notWritten;
        m_printed.insert(r.host);
    }
    std::size_t NotWritten() const { return m_notWritten; }
    bool Printed(const std::string& host) const { return m_printed.count(host) != 0; }
    std::string Summary() const {
        return std::to_string(m_ended) + "/" + std::to_string(m_total) + " done, " +
               std::to_string(m_failed) + " failed";
    }
    void Close() const {
        if (m_terminal && m_ended != 0)
            std::fputs("\n", stderr);
    }

private:
    bool m_json;
    std::string m_sha256;
    std::map<std::string, int> m_ports;  // host -> the port its job goes to
    std::size_t m_total;
    bool m_terminal;
    std::size_t m_ended = 0, m_failed = 0;
    std::size_t m_notWritten = 0;  // result lines cut or left out after a stop
    std::set<std::string> m_printed;
};

// Says how the run ended and returns the exit code.
int Conclude(const std::vector<FleetResult>& results, FleetReporter& reporter, bool stopped) {
    std::vector<std::string> incomplete;
    std::size_t failed = 0;
    for (const auto& r : results) {
        if (!reporter.Printed(r.host))
            reporter.Print(r);
        if (r.ok)
            continue;
        ++failed;
        if (r.error == FleetError::Stopped || r.error == FleetError::NotStarted)
            incomplete.push_back(r.host);
    }
    reporter.Close();
    if (stopped && incomplete.empty()) {
        std::fprintf(stderr, "%s: stopped by the user once every host had ended.\n", kProgramName);
    } else if (stopped) {
        std::string names;
        for (const auto& h : incomplete) names += (names.empty() ? "" : ", ") + DisplayText(h);
        PrintError("stopped by the user; " + Hosts(incomplete.size()) +
                       (incomplete.size() == 1 ? " is" : " are") + " incomplete: " + names,
                   "Run again with --resume and this run's report to send only to those left.");
    }
    std::fprintf(stderr, "%s: %s, %zu ok, %zu failed\n", kProgramName,
                 Hosts(results.size()).c_str(), results.size() - failed, failed);
    if (const std::size_t lost = reporter.NotWritten(); lost != 0) {
        PrintError(std::to_string(lost) + " result " + (lost == 1 ? "line was" : "lines were") +
                       " not written out: standard output took nothing after the stop.",
                   "This run's report lacks them: a --resume with it sends to those hosts again.");
        return kExitFailed;
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

std::vector<FleetHost> FleetHosts(const HostList& list) {
    std::vector<FleetHost> hosts;
    for (const auto& entry : list.hosts) hosts.push_back({entry.text, entry.text});
    return hosts;
}

// Each host's port: its own, or --port.
std::map<std::string, int> HostPorts(const HostList& list, long long defaultPort) {
    std::map<std::string, int> ports;
    for (const auto& entry : list.hosts)
        ports[entry.text] =
            entry.address.port != 0 ? entry.address.port : static_cast<int>(defaultPort);
    return ports;
}

int RunFleet(const FleetArgs& a, const HostList& list, const std::string& sha256,
             const platform::FileStamp& stamp) {
    platform::CatchInterrupt();
    // Once a job was ended, the printer has the answer limit to close the connection.
    MANAGER_OPTIONS managerOptions = a.manager;
    managerOptions.nJobCloseWaitS = a.answer != 0
                                        ? static_cast<unsigned>(a.answer)
                                        : DefaultAnswerSeconds(static_cast<std::uint32_t>(a.idle));
    auto manager = StartModule({}, false, managerOptions);
    FleetOptions options;
    options.parallel = static_cast<int>(std::min<long long>(a.parallel, kSlotCount));
    options.idleSeconds = static_cast<std::uint32_t>(a.idle);
    options.answerSeconds = static_cast<std::uint32_t>(a.answer);
    // The module ends a stalled transfer; the job's own limit, a second later, backs it up.
    options.stallSeconds =
        a.manager.nStallTimeoutMs == 0 ? 0 : a.manager.nStallTimeoutMs / 1000 + 1;
    options.stopRequested = [] { return platform::InterruptRequested(); };
    options.fileStamp = stamp;
    if (a.parallel > kSlotCount)
        std::fprintf(stderr, "%s: at most %d jobs run side by side; the rest wait their turn\n",
                     kProgramName, kSlotCount);
    const auto hosts = FleetHosts(list);
    FleetReporter reporter(a.json, sha256, HostPorts(list, a.port));
    std::vector<FleetResult> results;
    {
        CSlotHostSender sender(*manager, a.filePath, options);
        CFleetRunner runner(sender, options);
        results = runner.Run(hosts, [&](const FleetEvent& e) { reporter.OnEvent(e); });
    }
    StopModule(*manager);
    return Conclude(results, reporter, platform::InterruptRequested());
}

}  // namespace

bool NamesHostList(const Args& args) {
    for (const auto& arg : args) {
        if (arg == "--")
            return false;
        if (arg == "--hosts" || arg.rfind("--hosts=", 0) == 0)
            return true;
    }
    return false;
}

int RunSendHosts(const Args& args) {
    std::string error;
    auto parsed = ParseArgs(args,
                            {{"hosts", true, false},
                             {"parallel", true, false},
                             {"json", false, false},
                             {"resume", true, true},
                             {"port", true, false},
                             {"idle-timeout", true, false},
                             {"answer-timeout", true, false},
                             kStallTimeoutOption},
                            &error);
    if (!parsed)
        return UsageError("send", error);
    if (parsed->help)
        return PrintVerbHelp("send");
    FleetArgs a;
    HostList list;
    int code = kExitOk;
    if (!ReadFleetArgs(*parsed, &a, &code))
        return code;
    const CTransferFile file = OpenJobFile(a.filePath);
    if (!file.IsOpen())
        return kExitNotFound;
    // The digest is read only for what needs it: the report's lines and checking earlier ones.
    ResumeFile resume{file.Size(), {}};
    const platform::FileStamp stamp = file.Stamp();
    if ((a.json || !a.resumePaths.empty()) && !DigestFile(a.filePath, &resume.sha256, &code))
        return code;
    if (file.Stamp() != stamp) {
        PrintError(
            "the file " + Quoted(a.filePath) + " changed while it was read; nothing was sent.",
            "Send it again once nothing writes to it.");
        return kExitFailed;
    }
    if (!LoadHosts(a, &list, &code) || !SkipDone(a, resume, &list, &code))
        return code;
    if (list.hosts.empty()) {
        std::fprintf(stderr, "%s: every host is done already; nothing to send\n", kProgramName);
        return kExitOk;
    }
    return RunFleet(a, list, resume.sha256, stamp);
}

}  // namespace cli
