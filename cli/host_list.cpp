// Reading host lists and the reports of earlier fleet runs.
#include "cli/host_list.h"

#include <map>

#include "cli/json_reader.h"

namespace cli {
namespace {

// Reads one line, keeping at most `limit` bytes of it (the rest is read and dropped). False at
// the end of the stream.
bool ReadLine(std::istream& in, std::string* line, std::size_t limit, bool* tooLong) {
    line->clear();
    *tooLong = false;
    char c = 0;
    bool any = false;
    while (in.get(c)) {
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
    for (int number = 1; ReadLine(in, &line, kMaxHostLineLength, &tooLong); ++number) {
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
    return list;
}

std::string DescribeIssue(const HostListIssue& issue) {
    return "line " + std::to_string(issue.line) + ": \"" + issue.text + "\": " + issue.problem;
}

ResumeReport ReadResumeReport(std::istream& in, std::uint16_t defaultPort) {
    ResumeReport report;
    std::map<std::string, bool> last;  // key -> ok on its last line
    std::string line;
    bool tooLong = false;
    constexpr std::size_t kMaxReportLine = 64 * 1024;
    for (int number = 1; ReadLine(in, &line, kMaxReportLine, &tooLong); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        ++report.lines;
        const auto object = tooLong ? std::nullopt : ParseJsonObject(line);
        HostAddress address;
        const JsonScalar* host = nullptr;
        const JsonScalar* ok = nullptr;
        if (object) {
            auto h = object->find("host");
            auto o = object->find("ok");
            host = h == object->end() ? nullptr : &h->second;
            ok = o == object->end() ? nullptr : &o->second;
        }
        if (!host || !ok || host->kind != JsonScalar::Kind::String ||
            ok->kind != JsonScalar::Kind::Bool ||
            ParseHostAddress(host->text, &address) != HostAddressError::None) {
            report.badLines.push_back(number);
            continue;
        }
        last[HostKey(address, defaultPort)] = ok->boolean;
    }
    for (const auto& [key, ok] : last)
        if (ok)
            report.done.insert(key);
    report.readFailed = in.bad();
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
