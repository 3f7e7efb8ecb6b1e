// The list of network printers for a fleet run: one host per line, with comments, checked line by
// line; and the hosts that the report of an earlier run shows as done, for resuming it.
#pragma once

#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <vector>

#include "connection/host_address.h"

namespace cli {

struct HostEntry {
    int line = 0;      // 1-based
    std::string text;  // the host as the line gives it; results name the host by this
    HostAddress address;
    std::string key;  // HostKey: equal for two spellings of one printer
};

struct HostListIssue {
    int line = 0;
    std::string text;     // the line's host text
    std::string problem;  // what is wrong with it
    bool fatal = true;    // false for a duplicate, which is simply sent once
};

struct HostList {
    std::vector<HostEntry> hosts;  // in the order of the lines, each printer once
    std::vector<HostListIssue> issues;
    bool readFailed = false;  // the stream failed before its end
    bool tooLarge = false;    // reading stopped at kMaxHostListBytes

    bool HasFatalIssues() const;
};

// Longest line that is read as a host; longer ones are refused.
inline constexpr std::size_t kMaxHostLineLength = 1024;
// Most bytes read from a host list or a report: anything larger is not one (a device such as
// /dev/zero would never end).
inline constexpr std::size_t kMaxHostListBytes = 16u << 20;
inline constexpr std::size_t kMaxReportBytes = 64u << 20;

// Reads a host list: one host per line (HOST, HOST:PORT, [V6]:PORT); blank lines and everything
// from a '#' on are skipped, as are blanks around the host and a byte-order mark. `defaultPort`
// decides which spellings name the same printer.
HostList ReadHostList(std::istream& in, std::uint16_t defaultPort);

// "line 4: "acme printer": a host name or address cannot contain spaces".
std::string DescribeIssue(const HostListIssue& issue);

// The file a run sends, as a report's lines are checked against it.
struct ResumeFile {
    std::int64_t size = 0;
    std::string sha256;  // 64 lowercase hex digits
};

struct ResumeReport {
    std::set<std::string> done;  // HostKeys of the printers the report shows as done
    std::vector<int> badLines;   // lines that are no report line (skipped)
    std::vector<int> otherSize;  // ok lines whose byte count is not the file's size
    std::vector<int> otherFile;  // ok lines of this size whose "sha256" is another file's
    std::vector<int> olderLine;  // ok lines of this size without "sha256" or "port" (older)
    int lines = 0;               // non-blank lines read
    bool readFailed = false;
    bool tooLarge = false;  // reading stopped at kMaxReportBytes
};

// Reads the JSON lines of an earlier run's report ({"host", "port", "ok", "bytes", "seconds",
// "error", "sha256"}). A host is done when its last line says "ok": true, "error": null, "bytes"
// equal to the file's size and "sha256" equal to its digest, and names the port the job went to
// (the printer is the host on that port: a run on another --port sends to it). A report of
// another file skips nothing, nor does one written before reports gave the digest and the port.
// Malformed lines (a run killed in the middle of a line, a stray text, a member given twice, a
// port other than the host's own) are skipped and counted, never taken as done.
ResumeReport ReadResumeReport(std::istream& in, std::uint16_t defaultPort, const ResumeFile& file);

// Takes the hosts that the report shows as done out of the list and returns them.
std::vector<HostEntry> TakeDoneHosts(HostList& list, const ResumeReport& report);

}  // namespace cli
