// Host lists of fleet runs and the reports they are resumed from: comments, bad lines named by
// number, duplicates sent once, and reports cut off or mixed with stray text.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/file_digest.h"
#include "cli/host_list.h"
#include "cli/json_reader.h"

namespace {

using cli::HostList;
using cli::JsonScalar;

HostList Read(const std::string& text) {
    std::istringstream in(text);
    return cli::ReadHostList(in, 9100);
}

std::vector<std::string> Texts(const HostList& list) {
    std::vector<std::string> texts;
    for (const auto& h : list.hosts) texts.push_back(h.text);
    return texts;
}

TEST(HostList, HostsCommentsAndBlankLines) {
    const HostList list = Read(
        "\xEF\xBB\xBF# floor 2\n"
        "10.0.0.5\n"
        "\n"
        "   \t\n"
        "  acme-laser-9.lan   # by the window\r\n"
        "[fe80::1%eth0]:9101\n"
        "::1\n"
        "#10.0.0.6\n"
        "printer-7:9102");  // no newline at the end
    EXPECT_TRUE(list.issues.empty()) << cli::DescribeIssue(list.issues.front());
    EXPECT_FALSE(list.readFailed);
    EXPECT_EQ(Texts(list),
              (std::vector<std::string>{"10.0.0.5", "acme-laser-9.lan", "[fe80::1%eth0]:9101",
                                        "::1", "printer-7:9102"}));
    EXPECT_EQ(list.hosts[0].line, 2);
    EXPECT_EQ(list.hosts[1].line, 5);
    EXPECT_EQ(list.hosts[2].address.port, 9101);
    EXPECT_EQ(list.hosts[4].line, 9);
}

TEST(HostList, BadLinesAreNamedByNumber) {
    struct Case {
        std::string text;
        int line;
        std::string problem;
        bool fatal;
    };
    const Case cases[] = {
        {"10.0.0.1\nacme printer\n", 2, "cannot contain spaces", true},
        {"\n\n:9100\n", 3, "no host name", true},
        {"[]:9100\n", 1, "no host name", true},
        {"10.0.0.1:99999\n", 1, "port", true},
        {"10.0.0.1\n10.0.0.1\n", 2, "the same printer as line 1", false},
        {"Printer-3\nprinter-3:9100 # again\n", 2, "the same printer as line 1", false},
        {"::1\n[0::1]:9100\n", 2, "the same printer as line 1", false},
        {"a\nb\n" + std::string(5000, 'x') + "\nc\n", 3, "too long", true},
        {"[::1\n", 1, "brackets", true},
        {"pr\xff\xfe\n", 1, "not a host name", true},
    };
    for (const auto& c : cases) {
        const HostList list = Read(c.text);
        ASSERT_EQ(list.issues.size(), 1u) << c.text;
        EXPECT_EQ(list.issues[0].line, c.line) << c.text;
        EXPECT_NE(list.issues[0].problem.find(c.problem), std::string::npos)
            << list.issues[0].problem;
        EXPECT_EQ(list.issues[0].fatal, c.fatal) << c.text;
        EXPECT_EQ(list.HasFatalIssues(), c.fatal) << c.text;
    }
    // A duplicate is kept once; the long line does not hide the lines after it.
    EXPECT_EQ(Texts(Read("10.0.0.1\n10.0.0.2\n10.0.0.1\n")),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(Texts(Read("a\n" + std::string(5000, 'x') + "\nc\n")),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(cli::DescribeIssue(Read("x\nacme printer\n").issues[0]),
              "line 2: \"acme printer\": a host name or address cannot contain spaces");
    // The line is quoted in its printable form: no control reaches the terminal.
    EXPECT_EQ(cli::DescribeIssue(Read("acme\x1b[2J printer\r\n").issues[0]),
              "line 1: \"acme\\x1b[2J printer\": a host name or address cannot contain spaces");
}

// A list that never ends (a device such as /dev/zero given by mistake) stops at the limit.
TEST(HostList, ReadingStopsAtTheSizeLimit) {
    class Endless : public std::streambuf {
        int_type underflow() override {
            static char zeros[4096] = {};
            setg(zeros, zeros, zeros + sizeof zeros);
            return 0;
        }
    } endless;
    std::istream zeros(&endless);
    const HostList list = cli::ReadHostList(zeros, 9100);
    EXPECT_TRUE(list.tooLarge);
    EXPECT_TRUE(list.hosts.empty());
    std::istream reportZeros(&endless);
    EXPECT_TRUE(cli::ReadResumeReport(reportZeros, 9100, {5000, ""}).tooLarge);
    // A list just at the limit is read whole.
    std::string full(cli::kMaxHostListBytes, '\n');
    full.replace(0, 9, "10.0.0.1\n");
    EXPECT_FALSE(Read(full).tooLarge);
    EXPECT_EQ(Texts(Read(full)), (std::vector<std::string>{"10.0.0.1"}));
}

TEST(HostList, EmptyAndCommentOnlyListsHaveNoHosts) {
    for (const char* text : {"", "\n\n", "# nothing yet\n  # still nothing\n"}) {
        const HostList list = Read(text);
        EXPECT_TRUE(list.hosts.empty()) << text;
        EXPECT_TRUE(list.issues.empty()) << text;
    }
}

TEST(HostList, AStreamThatFailsIsReported) {
    std::istringstream in("10.0.0.1\n");
    in.setstate(std::ios::badbit);
    EXPECT_TRUE(cli::ReadHostList(in, 9100).readFailed);
}

// The digests that report texts here write as "SHA" (of the file sent now) and "OTHER" (of another
// file of the same size).
std::string Digest(const std::string& name) {
    return cli::Sha256Hex("content of " + name);
}

// The report text with the real digests in place of "SHA" and "OTHER".
std::string WithDigests(std::string text) {
    for (const std::string name : {"SHA", "OTHER"}) {
        const std::string quoted = "\"" + name + "\"";
        for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at))
            text.replace(at, quoted.size(), "\"" + Digest(name) + "\"");
    }
    return text;
}

// Checks a report against a 5000-byte file whose digest is "SHA" (or the one `file` names).
cli::ResumeReport Resume(const std::string& text, const std::string& file = "SHA") {
    std::istringstream in(WithDigests(text));
    return cli::ReadResumeReport(in, 9100, {5000, Digest(file)});
}

TEST(ResumeReport, DoneHostsAreThoseWhoseLastLineIsOk) {
    const auto report = Resume(
        R"({"host": "10.0.0.1", "port": 9100, "ok": true, "bytes": 5000, "seconds": 1.5, "error": null,)"
        R"( "sha256": "SHA"})"
        "\n"
        R"({"host":"10.0.0.2","ok":false,"bytes":1024,"seconds":0.2,"error":"Connection refused"})"
        "\n\n"
        R"({"host":"Printer-3:9100","port":9100,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.4","port":9100,"ok":true,"bytes":5000,"seconds":2,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.4","ok":false,"bytes":10,"seconds":2,"error":"reset"})"
        "\n"
        R"({"error":null,"port":9100,"ok":true,"extra":{"nested":[1,2,{"a":null}]},"host":"[::1]",)"
        R"("sha256":"SHA","bytes":5e3})"
        "\n");
    EXPECT_TRUE(report.badLines.empty());
    EXPECT_EQ(report.lines, 6);
    EXPECT_EQ(report.done,
              (std::set<std::string>{"10.0.0.1:9100", "printer-3:9100", "[0:0:0:0:0:0:0:1]:9100"}));

    std::istringstream listText("10.0.0.1\n10.0.0.2\nprinter-3\n10.0.0.4\n::1\n");
    auto list = cli::ReadHostList(listText, 9100);
    const auto done = cli::TakeDoneHosts(list, report);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[1].text, "printer-3");
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"10.0.0.2", "10.0.0.4"}));
}

TEST(ResumeReport, MalformedLinesAreSkippedNeverTakenAsDone) {
    const auto report = Resume(
        "pellmar-cli: something printed here by mistake\n"  // 1
        R"({"host":"10.0.0.1","port":9100,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"  // 2
        R"({"host":"10.0.0.2","ok":"true"})"
        "\n"  // 3
        R"({"host":"10.0.0.3","ok":1})"
        "\n"  // 4
        R"({"host":10.0.0.4,"ok":true})"
        "\n"  // 5
        R"({"ok":true})"
        "\n"  // 6
        R"({"host":"acme printer","ok":true})"
        "\n"  // 7
        R"({"host":"10.0.0.8","ok":true} {"host":"10.0.0.9","ok":true})"
        "\n"  // 8
        R"([{"host":"10.0.0.10","ok":true}])"
        "\n"  // 9
        R"({"host":"10.0.0.11","ok":true,"bytes":12)"
        "\n"  // 10: cut off
        R"({"host":"10.0.0.12","ok":true,"error":null})"
        "\n"  // 11: ok without its byte count
        R"({"host":"10.0.0.13","ok":true,"bytes":5000,"error":"reset"})"
        "\n"  // 12: ok with an error
        R"({"host":"10.0.0.14","ok":false,"bytes":5000,"error":null,"ok":true})"
        "\n"  // 13: a member given twice
        R"({"host":"10.0.0.15","ok":true,"bytes":"5000","error":null})"
        "\n"  // 14
        R"({"host":"10.0.0.16","port":9100,"ok":true,"bytes":5000,"error":null,"sha256":5000})"
        "\n"  // 15: a digest that is no text
        R"({"host":"10.0.0.17","port":9100,"ok":true,"bytes":5000,"error":null,"sha256":null})");  // 16
    EXPECT_EQ(report.done, (std::set<std::string>{"10.0.0.1:9100"}));
    EXPECT_EQ(report.badLines,
              (std::vector<int>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

// "ok" counts only for the whole of this very file: a report of another file (another size, or
// the same size and another digest) skips nothing, nor does a line without a digest (written
// before reports gave one), and a later line that says otherwise wins.
TEST(ResumeReport, OkForAnotherFileIsNotDone) {
    const std::string text =
        R"({"host":"10.0.0.1","port":9100,"ok":true,"bytes":4999,"seconds":1,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.2","port":9100,"ok":true,"bytes":5000,"seconds":1,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.2","port":9100,"ok":true,"bytes":70000,"seconds":1,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.3","port":9100,"ok":true,"bytes":5000,"seconds":1,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.4","port":9100,"ok":true,"bytes":5000,"seconds":1,"error":null,"sha256":"OTHER"})"
        "\n"  // 5
        R"({"host":"10.0.0.5","ok":true,"bytes":5000,"seconds":1,"error":null})"
        "\n"
        R"({"host":"10.0.0.6","port":9100,"ok":true,"bytes":5000,"seconds":1,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.6","port":9100,"ok":true,"bytes":5000,"seconds":1,"error":null,"sha256":"OTHER"})"
        "\n"
        R"({"host":"10.0.0.7","ok":true,"bytes":4999,"seconds":1,"error":null})"
        "\n"
        R"({"host":"10.0.0.8","port":9100,"ok":true,"bytes":5000,"seconds":1,"error":null,"sha256":""})"
        "\n"  // 10
        R"({"host":"10.0.0.9","ok":false,"bytes":5000,"seconds":1,"error":"reset","sha256":"SHA"})"
        "\n";
    const auto report = Resume(text);
    EXPECT_EQ(report.done, (std::set<std::string>{"10.0.0.3:9100"}));
    EXPECT_EQ(report.otherSize, (std::vector<int>{1, 3, 9}));
    EXPECT_EQ(report.otherFile, (std::vector<int>{5, 8, 10}));
    EXPECT_EQ(report.olderLine, (std::vector<int>{6}));
    EXPECT_TRUE(report.badLines.empty());
    EXPECT_EQ(report.lines, 11);

    // Resumed with the other file, of the same size: its hosts are the done ones.
    const auto other = Resume(text, "OTHER");
    EXPECT_EQ(other.done, (std::set<std::string>{"10.0.0.4:9100", "10.0.0.6:9100"}));
    EXPECT_EQ(other.otherFile, (std::vector<int>{2, 4, 7, 10}));
}

// A line names the printer by its host and the port the job went to: a run to another port sends
// to a host that names no port of its own, whatever --port the report's run had.
TEST(ResumeReport, ThePortTheJobWentToIsPartOfThePrinter) {
    const std::string text = WithDigests(
        R"({"host":"10.0.0.1","port":9100,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.2","port":9500,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.3:9101","port":9101,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"  // 3
        R"({"host":"10.0.0.4:9101","port":9100,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"  // 4: a port other than the host's own
        R"({"host":"10.0.0.5","port":0,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.6","port":70000,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.7","port":9100.5,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.8","port":"9100","ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"
        R"({"host":"10.0.0.9","port":null,"ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"  // 9
        R"({"host":"10.0.0.10","ok":true,"bytes":5000,"error":null,"sha256":"SHA"})"
        "\n"  // 10: from a version that did not give the port
        R"({"host":"10.0.0.1","port":9500,"ok":false,"bytes":0,"error":"refused","sha256":"SHA"})"
        "\n");  // 11: another printer than line 1's
    const std::string list = "10.0.0.1\n10.0.0.2\n10.0.0.2:9500\n10.0.0.3:9101\n10.0.0.10\n";
    for (const std::uint16_t port : {std::uint16_t{9100}, std::uint16_t{9500}}) {
        std::istringstream in(text), listText(list);
        const auto report = cli::ReadResumeReport(in, port, {5000, Digest("SHA")});
        EXPECT_EQ(report.done,
                  (std::set<std::string>{"10.0.0.1:9100", "10.0.0.2:9500", "10.0.0.3:9101"}));
        EXPECT_EQ(report.badLines, (std::vector<int>{4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(report.olderLine, (std::vector<int>{10}));
        auto hosts = cli::ReadHostList(listText, port);
        std::vector<std::string> done;
        for (const auto& entry : cli::TakeDoneHosts(hosts, report)) done.push_back(entry.text);
        if (port == 9100)
            EXPECT_EQ(done,
                      (std::vector<std::string>{"10.0.0.1", "10.0.0.2:9500", "10.0.0.3:9101"}));
        else  // "10.0.0.2" and "10.0.0.2:9500" are one printer: the list sends it once
            EXPECT_EQ(done, (std::vector<std::string>{"10.0.0.2", "10.0.0.3:9101"}));
    }
}

TEST(JsonReader, ScalarsEscapesAndRefusals) {
    auto o = cli::ParseJsonObject(
        R"( {"s":"a\"b\\c\/d\n\u00e9\ud83d\ude00","n":-12.5e2,"z":0,"t":true,"f":false,)"
        R"("x":null,"o":{},"a":[]} )");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->at("s").text, "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(o->at("n").kind, JsonScalar::Kind::Number);
    EXPECT_EQ(o->at("n").number, -1250.0);
    EXPECT_EQ(o->at("z").number, 0.0);
    EXPECT_TRUE(o->at("t").boolean);
    EXPECT_FALSE(o->at("f").boolean);
    EXPECT_EQ(o->at("f").kind, JsonScalar::Kind::Bool);
    EXPECT_EQ(o->at("x").kind, JsonScalar::Kind::Null);
    EXPECT_EQ(o->at("o").kind, JsonScalar::Kind::Other);
    EXPECT_EQ(o->at("a").kind, JsonScalar::Kind::Other);
    EXPECT_TRUE(cli::ParseJsonObject("{}"));
    EXPECT_FALSE(cli::ParseJsonObject(R"({"k":1,"k":2})"));  // which one counts is a guess

    for (const char* bad : {"",
                            "{",
                            "}",
                            "{\"a\"}",
                            "{\"a\":}",
                            "{\"a\":1,}",
                            "{a:1}",
                            "{\"a\":01}",
                            "{\"a\":1.}",
                            "{\"a\":.5}",
                            "{\"a\":+1}",
                            "{\"a\":tru}",
                            "{\"a\":\"\\x\"}",
                            "{\"a\":\"\\ud800\"}",
                            "{\"a\":\"\\udc00\"}",
                            "{\"a\":\"\\u12\"}",
                            "{\"a\":\"tab\there\"}",
                            "{\"a\":1} x",
                            "{\"a\":[1,]}",
                            "{\"a\":{\"b\"}}",
                            "[1]",
                            "\"s\"",
                            "{\"a\":1e}",
                            "{\"a\":\"open}"})
        EXPECT_FALSE(cli::ParseJsonObject(bad)) << bad;
    // Nesting is bounded: a line of brackets cannot exhaust the stack.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(cli::ParseJsonObject(deep));
    const std::string fine = "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}";
    EXPECT_TRUE(cli::ParseJsonObject(fine));
}

}  // namespace
