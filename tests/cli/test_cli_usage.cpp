// pellmar-cli end to end: help, version, usage mistakes and refusals that need no printer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/child_process.h"
#include "support/pty_device.h"
#include "support/temp_file.h"

namespace {

TEST(CliUsage, VersionAndHelp) {
    auto version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "Pellmar 2.0\n");
    EXPECT_EQ(RunCli({"--version", "extra"}).exitCode, 2);

    auto help = RunCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* verb : {"list", "flash", "send", "port", "handshake"})
        EXPECT_NE(help.out.find(std::string("  ") + verb), std::string::npos) << verb;

    for (const char* verb : {"list", "flash", "send", "port", "handshake"}) {
        auto verbHelp = RunCli({verb, "--help"});
        EXPECT_EQ(verbHelp.exitCode, 0) << verb;
        EXPECT_EQ(verbHelp.out.rfind(std::string("Usage: pellmar-cli ") + verb, 0), 0u) << verb;
    }
}

// Output that cannot be written fails the run, whatever the command did: a full disk, a reader
// that has gone (which used to end the program silently, by SIGPIPE).
TEST(CliUsage, OutputThatCannotBeWrittenFailsTheRun) {
    const struct {
        const char* script;
        const char* what;
    } cases[] = {
        {"\"$0\" --version > /dev/full; echo $?", "a full disk"},
        // A pipe whose reader has gone before the first byte: a FIFO opened for reading and
        // writing, then for writing, and the first one closed.
        {"d=$(mktemp -d); mkfifo \"$d/f\"; exec 3<>\"$d/f\" 4>\"$d/f\" 3<&-; rm -r \"$d\"; "
         "\"$0\" --help >&4; echo $?",
         "a reader that has gone"},
    };
    for (const auto& c : cases) {
        ChildProcess shell({"/bin/bash", "-c", c.script, PELLMAR_CLI});
        auto r = shell.Wait(std::chrono::seconds(30));
        EXPECT_EQ(r.out, "1\n") << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("writing to standard output failed"), std::string::npos)
            << c.what << ": " << r.err;
    }
}

// Every usage mistake exits 2 with a reason and a pointer to the help, before any hardware.
TEST(CliUsage, MistakesExitTwo) {
    TempFile file(PatternBytes(10));
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"list", "--bogus"}, "unknown option '--bogus'"},
        {{"flash"}, "no flash file given"},
        {{"flash", file.Path(), file.Path()}, "only one flash file"},
        {{"flash", file.Path(), "--pace-ms", "-1"}, "--pace-ms takes"},
        {{"flash", file.Path(), "--pace-ms", "12ms"}, "--pace-ms takes"},
        {{"flash", file.Path(), "--printer"}, "needs a value"},
        {{"list", "--device", ""}, "'--device' needs a value; it was given an empty one"},
        {{"flash", file.Path(), "--all", "--printer", "X"}, "cannot be used together"},
        {{"flash", file.Path(), "--station", "--printer", "X"}, "cannot be used with --printer"},
        {{"flash", file.Path(), "--station", "--all"}, "cannot be used with --all"},
        {{"flash", file.Path(), "--station", "--wait"}, "cannot be used with --wait"},
        {{"flash", file.Path(), "--station", "--wait=30"}, "cannot be used with --wait"},
        {{"flash", file.Path(), "--station", "--count", "0"}, "--count takes a number"},
        {{"flash", file.Path(), "--station", "--count", "-2"}, "--count takes a number"},
        {{"flash", file.Path(), "--station", "--count", "two"}, "--count takes a number"},
        {{"flash", file.Path(), "--station", "--count"}, "needs a value"},
        {{"flash", file.Path(), "--station", "--log"}, "needs a value"},
        {{"flash", file.Path(), "--count", "2"}, "--count goes with --station only"},
        {{"flash", file.Path(), "--log", "units.jsonl"}, "--log goes with --station only"},
        {{"flash", file.Path(), "--once"}, "--once goes with --station only"},
        {{"send", "127.0.0.1"}, "give the printer's host and the file"},
        {{"send", "127.0.0.1", file.Path(), "--port", "70000"}, "--port takes"},
        {{"send", "127.0.0.1", file.Path(), "--idle-timeout", "x"}, "--idle-timeout takes"},
        {{"port"}, "give one port"},
        {{"port", "COM1:", "--parity", "mark"}, "--parity takes none, even or odd"},
        {{"port", "COM1:", "--data", "6"}, "--data takes 7 or 8"},
        {{"port", "COM1:", "--stop", "3"}, "--stop takes 1 or 2"},
        {{"port", "LPT1:", "--baud", "9600"}, "line settings apply to COM ports only"},
        {{"port", "COM3:"}, "Invalid COM port name."},
        {{"port", "lpt1:"}, "Invalid Parallel Port Name"},
        {{"handshake"}, "give one parallel port"},
        {{"handshake", "LPT3:"}, "Invalid Parallel Port Name"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        auto r = RunCli(c.args);
        EXPECT_EQ(r.exitCode, 2) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << line << "\n" << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << line << "\n" << r.err;
    }
}

// A flash file that cannot be opened is refused before any printer is asked anything: the device
// named with --device must not see a single byte.
TEST(CliUsage, MissingFileRefusedBeforeAnyPrinterIsOpened) {
    PtyDevice device;
    device.StartCollecting();
    auto r = RunCli({"flash", "/nonexistent/flash.fls", "--device", device.Path()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("cannot open the flash file \"/nonexistent/flash.fls\""),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(device.Received().empty());
}

// Files that cannot be sent are refused with exit 3, by flash and send alike; so are paths that
// are no file at all: a pipe with no writer (which must not hold the program up) and a device
// that never ends.
TEST(CliUsage, UnreadableFilesExitThree) {
    const std::string folder = ::testing::TempDir();
    const std::string fifo = folder + "/pellmar-cli-fifo-" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"flash", folder},
             {"send", "127.0.0.1", folder},
             {"send", "127.0.0.1", "/nonexistent/job.prn"},
             {"flash", fifo},
             {"send", "127.0.0.1", fifo},
             {"flash", "/dev/zero"},
             {"send", "127.0.0.1", "/dev/zero"},
         }) {
        auto r = RunCli(args);
        EXPECT_EQ(r.exitCode, 3) << args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find("\"" + args.back() + "\""), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Check the file's name and path"), std::string::npos) << r.err;
    }
    ::unlink(fifo.c_str());
}

// A station log that cannot be opened for appending stops the station before any printer is
// asked anything (exit 3).
TEST(CliUsage, StationLogThatCannotBeOpenedExitsThree) {
    TempFile file(PatternBytes(10));
    PtyDevice device;
    device.StartCollecting();
    const std::string folder = ::testing::TempDir();
    // A FIFO that no program reads: refused at once, where opening it used to wait for ever.
    const std::string fifo = folder + "/pellmar-unread-log-" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& log : {folder, std::string("/nonexistent/units.jsonl"), fifo}) {
        auto r =
            RunCli({"flash", file.Path(), "--station", "--log", log, "--device", device.Path()}, {},
                   std::chrono::seconds(30));
        EXPECT_FALSE(r.timedOut) << log;
        EXPECT_EQ(r.exitCode, 3) << log << "\n" << r.err;
        EXPECT_NE(r.err.find("cannot open the log \"" + log + "\""), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was flashed"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    ::unlink(fifo.c_str());
    EXPECT_TRUE(device.Received().empty());
}

TEST(CliUsage, ListWithNothingFoundIsNoError) {
    auto r = RunCli({"list"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no printer found"), std::string::npos) << r.err;

    auto json = RunCli({"list", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.out, "[]\n");
}

TEST(CliUsage, FlashWithNoPrinterExitsThree) {
    TempFile file(PatternBytes(100));
    auto r = RunCli({"flash", file.Path()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("no printer found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--device"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
