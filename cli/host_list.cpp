// Reading host lists and the reports of earlier fleet runs.
#include "cli/host_list.h"

#include <map>
#include <optional>

#include "cli/json_reader.h"
#include "connection/display_text.h"

namespace cli {
namespace {

// Reads one line, keeping at most `limit` bytes of it (the rest is read and dropped), and at most
// *budget bytes in all (*budget counts down; at 0 reading stops). False at the end of the stream.
bool ReadLine(std::istream& in, std::string* line, std::size_t limit, bool* tooLong,
              std::size_t* budget) {
    line->clear();
    *tooLong = false;
    char c = 0;
    bool any = false;
    while (*budget > 0 && in.get(c)) {
        --*budget;
        any = true;
        if (c == '\n')
            return true;
        if (line->size() < limit)
            *line += c;
        else
            *tooLong = true;
    }
    return any;
}

std::string Trim(std::string text) {
    const char* blanks = " \t\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The host on a line: without comment, surrounding blanks or a leading byte-order mark.
std::string HostText(std::string line, int number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
        line.erase(0, 3);
    if (const auto hash = line.find('#'); hash != std::string::npos)
        line.erase(hash);
    return Trim(std::move(line));
}

// What a report line shows of its host: failed; done; ok, but for a file of another size, for
// another file of this size, or without saying for which file or port (a line of an older
// version); or it is no report line at all.
enum class LineState { NoReportLine, Failed, Done, OtherSize, OtherFile, OlderLine };

const JsonScalar* Member(const JsonObject& object, const char* name, JsonScalar::Kind kind) {
    const auto it = object.find(name);
    return it != object.end() && it->second.kind == kind ? &it->second : nullptr;
}

// The port a report line says its job went to: 0 when the line names none, -1 when what it
// names is no port, or not the one its host text gives.
int LinePort(const JsonObject& object, const HostAddress& address) {
    const auto it = object.find("port");
    if (it == object.end())
        return 0;
    const double port = it->second.number;
    if (it->second.kind != JsonScalar::Kind::Number || port < 1 || port > 65535 ||
        port != static_cast<double>(static_cast<int>(port)))
        return -1;
    return address.port == 0 || address.port == port ? static_cast<int>(port) : -1;
}

// What a report line says of its host (*key set unless it is no report line). A host is done
// only when the line is whole and agrees with itself: ok, no error, the port it went to, and
// every byte of this very file (its size and its SHA-256). The key is the printer the job went
// to: a host without a port is another printer when the run before used another --port.
LineState ReadLineState(const JsonObject& object, std::uint16_t defaultPort, const ResumeFile& file,
                        std::string* key) {
    using Kind = JsonScalar::Kind;
    const JsonScalar* host = Member(object, "host", Kind::String);
    const JsonScalar* ok = Member(object, "ok", Kind::Bool);
    HostAddress address;
    if (!host || !ok || ParseHostAddress(host->text, &address) != HostAddressError::None)
        return LineState::NoReportLine;
    const int port = LinePort(object, address);
    if (port < 0)
        return LineState::NoReportLine;
    *key = HostKey(address, port != 0 ? static_cast<std::uint16_t>(port) : defaultPort);
    if (!ok->boolean)
        return LineState::Failed;
    const JsonScalar* bytes = Member(object, "bytes", Kind::Number);
    if (!bytes || !Member(object, "error", Kind::Null))
        return LineState::NoReportLine;  // "ok" without its byte count, or with an error
    const auto digest = object.find("sha256");
    if (digest != object.end() && digest->second.kind != Kind::String)
        return LineState::NoReportLine;  // a digest that is no text: not a line we wrote
    if (bytes->number != static_cast<double>(file.size))
        return LineState::OtherSize;
    if (digest == object.end() || port == 0)
        return LineState::OlderLine;
    return digest->second.text == file.sha256 ? LineState::Done : LineState::OtherFile;
}

}  // namespace

bool HostList::HasFatalIssues() const {
    for (const auto& issue : issues)
        if (issue.fatal)
            return true;
    return false;
}

HostList ReadHostList(std::istream& in, std::uint16_t defaultPort) {
    HostList list;
    std::map<std::string, int> firstLine;  // key -> line that named it first
    std::string line;
    bool tooLong = false;
    std::size_t budget = kMaxHostListBytes;
    for (int number = 1; ReadLine(in, &line, kMaxHostLineLength, &tooLong, &budget); ++number) {
        const std::string text = HostText(line, number);
        if (tooLong) {
            list.issues.push_back(
                {number, text.substr(0, 40) + "...", "the line is too long", true});
            continue;
        }
        if (text.empty())
            continue;
        HostEntry entry{number, text, {}, {}};
        const HostAddressError error = ParseHostAddress(text, &entry.address);
        if (error != HostAddressError::None) {
            list.issues.push_back({number, text, HostAddressErrorText(error), true});
            continue;
        }
        entry.key = HostKey(entry.address, defaultPort);
        if (auto [at, fresh] = firstLine.emplace(entry.key, number); !fresh) {
            list.issues.push_back(
                {number, text,
                 "the same printer as line " + std::to_string(at->second) + "; it is sent once",
                 false});
            continue;
        }
        list.hosts.push_back(std::move(entry));
    }
    list.readFailed = in.bad();
    list.tooLarge = budget == 0 && in.peek() != std::char_traits<char>::eof();
    return list;
}

std::string DescribeIssue(const HostListIssue& issue) {
    return "line " + std::to_string(issue.line) + ": \"" + DisplayText(issue.text) +
           "\": " + issue.problem;
}

ResumeReport ReadResumeReport(std::istream& in, std::uint16_t defaultPort, const ResumeFile& file) {
    ResumeReport report;
    std::map<std::string, bool> last;  // key -> done on its last line
    std::string line;
    bool tooLong = false;
    std::size_t budget = kMaxReportBytes;
    constexpr std::size_t kMaxReportLine = 64 * 1024;
    for (int number = 1; ReadLine(in, &line, kMaxReportLine, &tooLong, &budget); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        ++report.lines;
        const auto object = tooLong ? std::nullopt : ParseJsonObject(line);
        std::string key;
        const LineState state =
            object ? ReadLineState(*object, defaultPort, file, &key) : LineState::NoReportLine;
        if (state == LineState::NoReportLine) {
            report.badLines.push_back(number);
            continue;
        }
        if (state == LineState::OtherSize)
            report.otherSize.push_back(number);
        else if (state == LineState::OtherFile)
            report.otherFile.push_back(number);
        else if (state == LineState::OlderLine)
            report.olderLine.push_back(number);
        last[key] = state == LineState::Done;
    }
    for (const auto& [key, done] : last)
        if (done)
            report.done.insert(key);
    report.readFailed = in.bad();
    report.tooLarge = budget == 0 && in.peek() != std::char_traits<char>::eof();
    return report;
}

std::vector<HostEntry> TakeDoneHosts(HostList& list, const ResumeReport& report) {
    std::vector<HostEntry> done, rest;
    for (auto& entry : list.hosts)
        (report.done.count(entry.key) ? done : rest).push_back(std::move(entry));
    list.hosts = std::move(rest);
    return done;
}

}  // namespace cli
