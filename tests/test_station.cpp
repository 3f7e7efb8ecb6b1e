// pellmar-cli flash --station end to end: the real program as a child process on a fake USB bus
// (umockdev) whose printers the test plugs in, unplugs and plugs in again. Each unit is flashed
// once per plug-in, whole, several at once; its result line and log line say how it went. Runs
// under umockdev-wrapper.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/child_process.h"
#include "cli/json_reader.h"
#include "support/fake_usb_printer.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;

// Every wait for the program is bounded by this; none is expected to come near it.
constexpr auto kLimit = 60s;

FakeUsbPrinterOptions Acme(const std::string& serial) {
    FakeUsbPrinterOptions o;
    o.protocol.text1 = "Acme";
    o.protocol.text3 = "Laser 9";
    o.deviceId = "MFG:Acme;MDL:Laser 9;SN:" + serial + ";";
    return o;
}

std::vector<cli::JsonObject> ReadLog(const std::string& path) {
    std::ifstream in(path);
    std::vector<cli::JsonObject> lines;
    for (std::string line; std::getline(in, line);) {
        auto object = cli::ParseJsonObject(line);
        EXPECT_TRUE(object.has_value()) << line;
        if (object)
            lines.push_back(*object);
    }
    return lines;
}

std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class Station : public ::testing::Test {
protected:
    void SetUp() override {
        bus = std::make_unique<FakeUsbBus>();
        if (!umockdev_in_mock_environment())
            GTEST_SKIP() << "not under umockdev-wrapper";
        ::unsetenv("PELLMAR_DEVICES");
    }
    void TearDown() override {
        station.reset();
        bus.reset();
    }
    void Start(std::vector<std::string> extra = {}, std::string logPath = {}) {
        if (logPath.empty())
            logPath = log.Path();
        std::vector<std::string> argv = {PELLMAR_CLI, "flash", file.Path(), "--station",
                                         "--log",     logPath, "--pace-ms", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        station.emplace(argv);
    }
    bool WaitForOut(const std::string& needle) { return station->WaitForOutput(needle, kLimit); }
    // Waits until the printer at `port` has been asked to identify itself more than `than`
    // times: discovery has run again since.
    bool WaitForQueries(const std::string& port, int than) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (bus->IdentifyQueries(port) <= than) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::vector<std::uint8_t> bytes = PrintPattern(64 * 1024 + 100);
    TempFile file{bytes};
    TempFile log{std::vector<std::uint8_t>{}};
    std::unique_ptr<FakeUsbBus> bus;
    std::optional<ChildProcess> station;
};

// Two units, one there at the start and one plugged in later: each gets the file once, whole;
// two result lines, two log lines with every field, exit 0 after --count 2.
TEST_F(Station, TwoUnitsPluggedInOneAfterAnother) {
    // The log of an earlier run is appended to, never cut.
    const std::string earlier = "{\"earlier\": true}\n";
    std::ofstream(log.Path()) << earlier;
    bus->AddPrinter("1-4.2", Acme("AC0001"));
    Start({"--count", "2"});
    ASSERT_TRUE(WaitForOut("#1 ok")) << station->Err();
    bus->AddPrinter("1-4.3", Acme("AC0002"));
    ProcessResult r = station->Wait(kLimit);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    EXPECT_EQ(bus->Recorded("1-4.2"), bytes);
    EXPECT_EQ(bus->Recorded("1-4.3"), bytes);
    const std::string size = std::to_string(bytes.size());
    EXPECT_NE(
        r.out.find("#1 ok: Acme Laser 9 at usb:1-4.2:0 (serial AC0001): " + size + " bytes in "),
        std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("#2 ok: Acme Laser 9 at usb:1-4.3:0 (serial AC0002): " + size + " bytes in "),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Station: 2 units, 2 ok, 0 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "\n"), 3u) << r.out;

    auto lines = ReadLog(log.Path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0]["earlier"].boolean);
    lines.erase(lines.begin());
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (std::size_t i = 0; i < 2; ++i) {
        auto line = lines[i];
        EXPECT_TRUE(std::regex_match(line["time"].text, iso)) << line["time"].text;
        EXPECT_EQ(line["name"].text, "Acme Laser 9");
        EXPECT_EQ(line["path"].text, i == 0 ? "usb:1-4.2:0" : "usb:1-4.3:0");
        EXPECT_EQ(line["serial"].text, i == 0 ? "AC0001" : "AC0002");
        EXPECT_EQ(line["bytes"].number, static_cast<double>(bytes.size()));
        EXPECT_GE(line["seconds"].number, 0.0);
        EXPECT_TRUE(line["ok"].boolean);
        EXPECT_EQ(line["error"].kind, cli::JsonScalar::Kind::Null);
    }
}

// A unit that stays plugged in is not flashed again when discovery runs for another plug-in;
// one unplugged and plugged in again is. Ctrl+C with every unit done exits 0.
TEST_F(Station, OncePerPlugIn) {
    bus->AddPrinter("1-4.2", Acme("AC0001"));
    Start();
    ASSERT_TRUE(WaitForOut("#1 ok: Acme Laser 9 at usb:1-4.2:0")) << station->Err();
    bus->AddPrinter("1-4.3", Acme("AC0002"));
    ASSERT_TRUE(WaitForOut("#2 ok: Acme Laser 9 at usb:1-4.3:0")) << station->Err();
    bus->Unplug("1-4.3");
    ASSERT_TRUE(station->WaitForErrorOutput("Acme Laser 9 at usb:1-4.3:0 was unplugged", kLimit))
        << station->Err();
    bus->Replug("1-4.3", Acme("AC0002"));
    ASSERT_TRUE(WaitForOut("#3 ok: Acme Laser 9 at usb:1-4.3:0")) << station->Err();
    // Discovery has looked at the first printer again since: it was left alone.
    ASSERT_TRUE(WaitForQueries("1-4.2", bus->IdentifyQueries("1-4.2")));
    station->Signal(SIGINT);
    ProcessResult r = station->Wait(kLimit);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(bus->Recorded("1-4.2"), bytes);
    EXPECT_EQ(bus->Recorded("1-4.3"), bytes);
    EXPECT_EQ(r.out.find("#4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Station: 3 units, 3 ok, 0 failed\n"), std::string::npos) << r.out;
    auto lines = ReadLog(log.Path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["path"].text, "usb:1-4.3:0");
}

// With --once a unit that took the file and comes back (a printer restarting after the flash) is
// named and left alone; a unit with another serial number is flashed as usual.
TEST_F(Station, OnceLeavesAUnitFlashedOkAlone) {
    bus->AddPrinter("1-4.2", Acme("AC0001"));
    Start({"--once"});
    ASSERT_TRUE(WaitForOut("#1 ok: Acme Laser 9 at usb:1-4.2:0")) << station->Err();
    bus->Unplug("1-4.2");
    ASSERT_TRUE(station->WaitForErrorOutput("Acme Laser 9 at usb:1-4.2:0 was unplugged", kLimit))
        << station->Err();
    bus->Replug("1-4.2", Acme("AC0001"));
    ASSERT_TRUE(
        station->WaitForErrorOutput("(serial AC0001) was flashed in this run already", kLimit))
        << station->Err();
    bus->AddPrinter("1-4.3", Acme("AC0002"));
    ASSERT_TRUE(WaitForOut("#2 ok: Acme Laser 9 at usb:1-4.3:0")) << station->Err();
    station->Signal(SIGINT);
    ProcessResult r = station->Wait(kLimit);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(bus->Recorded("1-4.3"), bytes);
    EXPECT_EQ(r.out.find("#3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Station: 2 units, 2 ok, 0 failed\n"), std::string::npos) << r.out;
}

// A unit unplugged mid-flash fails with its own line and log line; the other one, flashed at the
// same time, still gets the whole file; the exit code says that not every unit succeeded.
TEST_F(Station, UnitUnpluggedMidFlash) {
    auto gone = Acme("AC0001");
    gone.unplugAfter = 3 * 4096;
    bus->AddPrinter("1-4.2", gone);
    bus->AddPrinter("1-4.3", Acme("AC0002"));
    Start({"--count", "2"});
    ASSERT_TRUE(WaitForOut("FAILED")) << station->Err();
    bus->Unplug("1-4.2");  // udev hears of it too
    ProcessResult r = station->Wait(kLimit);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(bus->Recorded("1-4.3"), bytes);
    EXPECT_EQ(bus->Recorded("1-4.2").size(), 3u * 4096);

    const std::regex failed(R"(#\d FAILED: Acme Laser 9 at usb:1-4\.2:0 \(serial AC0001\): )"
                            R"(\d+ of \d+ bytes sent: .*disconnected.*)");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(r.out, match, failed)) << r.out;
    EXPECT_NE(r.out.find(" ok: Acme Laser 9 at usb:1-4.3:0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Station: 2 units, 1 ok, 1 failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("not every unit received the whole file"), std::string::npos) << r.err;

    auto lines = ReadLog(log.Path());
    ASSERT_EQ(lines.size(), 2u);
    for (auto line : lines) {
        const bool isGone = line["path"].text == "usb:1-4.2:0";
        EXPECT_EQ(line["ok"].boolean, !isGone);
        EXPECT_EQ(line["error"].kind == cli::JsonScalar::Kind::Null, !isGone);
        if (isGone) {
            EXPECT_NE(line["error"].text.find("disconnected"), std::string::npos);
            EXPECT_LE(line["bytes"].number, 3.0 * 4096);
        }
    }
}

// Ctrl+C while a unit is flashing: the unit is reported stopped, never done; exit 1.
TEST_F(Station, CtrlCStopsARunningUnitAndSaysSo) {
    auto slow = Acme("AC0001");
    slow.stopAfter = 2 * 4096;  // takes nothing more: the flash cannot end by itself
    bus->AddPrinter("1-4.2", slow);
    Start();
    ASSERT_TRUE(station->WaitForErrorOutput("#1 Acme Laser 9 at usb:1-4.2:0: flashing", kLimit))
        << station->Err();
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (bus->Recorded("1-4.2").size() < 2 * 4096 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    station->Signal(SIGINT);
    ProcessResult r = station->Wait(kLimit);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("#1 STOPPED: Acme Laser 9 at usb:1-4.2:0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped by the user"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Station: 1 unit, 0 ok, 0 failed, 1 stopped\n"), std::string::npos)
        << r.out;
    auto lines = ReadLog(log.Path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0]["ok"].boolean);
    EXPECT_NE(lines[0]["error"].text.find("stopped by the user"), std::string::npos);
}

// A log that cannot be written (a full disk) ends the station once the units that run have
// finished: no further unit is flashed without its record.
TEST_F(Station, LogThatCannotBeWrittenEndsTheStation) {
    bus->AddPrinter("1-4.2", Acme("AC0001"));
    Start({}, "/dev/full");
    ProcessResult r = station->Wait(kLimit);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(bus->Recorded("1-4.2"), bytes);
    EXPECT_NE(r.out.find("#1 ok: Acme Laser 9 at usb:1-4.2:0"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("writing to the log failed"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// list --watch, the program itself on the same fake bus: a line for the printer there at the
// start, one for a printer plugged in and one for a printer removed; Ctrl+C ends it with exit 0.
TEST_F(Station, ListWatchFollowsTheBus) {
    bus->AddPrinter("1-4.2", Acme("AC0001"));
    station.emplace(std::vector<std::string>{PELLMAR_CLI, "list", "--watch", "--json"});
    ASSERT_TRUE(WaitForOut("\"path\": \"usb:1-4.2:0\"")) << station->Err();
    bus->AddPrinter("1-4.3", Acme("AC0002"));
    ASSERT_TRUE(WaitForOut("\"path\": \"usb:1-4.3:0\"")) << station->Err();
    // (The fake bus keeps an unplugged device in its device tree, where discovery would still
    // find it and, as it fails to open, give up the rest of its class: the later one goes.)
    bus->Unplug("1-4.3");
    ASSERT_TRUE(WaitForOut("\"removed\"")) << station->Err();
    station->Signal(SIGINT);
    ProcessResult r = station->Wait(kLimit);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        auto object = cli::ParseJsonObject(line);
        ASSERT_TRUE(object.has_value()) << line;
        seen.push_back((*object)["event"].text + " " + (*object)["path"].text + " " +
                       (*object)["serial"].text);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"added usb:1-4.2:0 AC0001", "added usb:1-4.3:0 AC0002",
                                        "removed usb:1-4.3:0 AC0002"}));
}

}  // namespace
