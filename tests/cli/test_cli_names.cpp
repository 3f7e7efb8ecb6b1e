// pellmar-cli against hostile printer names and device paths it cannot use: names shown in their
// printable form everywhere but in --json, every device path that is not listed says why, printers
// that share a name chosen by their device paths, and the final progress figures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "cli/child_process.h"
#include "platform/platform.h"
#include "support/temp_file.h"

namespace {

// True when the text holds a control character other than the line ends and the tabs that
// separate list's columns: C0, DEL, a C1 control
// in UTF-8 (0xC2 0x80-0x9F), or a byte that is not UTF-8 at all (0xC0, 0xC1, 0xF5-0xFF).
bool HoldsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c == 0xC0 || c == 0xC1 ||
            c >= 0xF5)
            return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class CliNames : public ::testing::Test {
protected:
    void SetUp() override {
        if (!EmulatorAvailable())
            GTEST_SKIP() << "pellmar-printer-emu is not built";
    }
    Emulator& Start(const std::string& text1, const std::string& text3,
                    std::vector<std::string> options = {}) {
        m_emulators.push_back(std::make_unique<Emulator>(text1, text3, options));
        EXPECT_TRUE(m_emulators.back()->Started()) << "the emulator printed no device path";
        return *m_emulators.back();
    }
    std::vector<std::unique_ptr<Emulator>> m_emulators;
};

// A name that clears the screen, sets the title, forges a "Sent" line, holds a C1 control and a
// byte that is not UTF-8: list, flash and its messages show it escaped on one line; --json keeps
// it exact.
TEST_F(CliNames, HostileNamesAreShownEscaped) {
    const std::string text1 =
        "\x1b[2J\x1b]0;owned\x07"
        "Acme";
    const std::string text3 = "L\nSent 9 bytes to A\xc2\x9b\xff";  // the name fits 49 bytes
    auto& emu = Start(text1, text3);
    auto list = RunCli({"list", "--device", emu.Path()});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_FALSE(HoldsControl(list.out)) << list.out;
    EXPECT_EQ(Lines(list.out), 1) << list.out;
    EXPECT_NE(
        list.out.find("\\x1b[2J\\x1b]0;owned\\x07Acme L\\x0aSent 9 bytes to A\\xc2\\x9b\\xff\t"),
        std::string::npos)
        << list.out;

    auto json = RunCli({"list", "--device", emu.Path(), "--json"});
    EXPECT_NE(json.out.find("\\u001b[2J\\u001b]0;owned\\u0007Acme L\\u000aSent 9 bytes"),
              std::string::npos)
        << json.out;

    TempFile file(PatternBytes(10000));
    auto flash = RunCli({"flash", file.Path(), "--device", emu.Path(), "--pace-ms", "0"});
    EXPECT_EQ(flash.exitCode, 0) << flash.err;
    EXPECT_FALSE(HoldsControl(flash.out)) << flash.out;
    EXPECT_FALSE(HoldsControl(flash.err)) << flash.err;
    EXPECT_EQ(Lines(flash.out), 1) << flash.out;
    EXPECT_EQ(flash.out.rfind("Sent 10000 bytes to \\x1b[2J", 0), 0u) << flash.out;

    // The name as given, raw, still opens the printer; a name that is not there is shown escaped.
    auto byName = RunCli({"flash", file.Path(), "--device", emu.Path(), "--pace-ms", "0",
                          "--printer", text1 + " " + text3});
    EXPECT_EQ(byName.exitCode, 0) << byName.err;
    // So does the printable form that list shows.
    auto byShownName =
        RunCli({"flash", file.Path(), "--device", emu.Path(), "--pace-ms", "0", "--printer",
                "\\x1b[2J\\x1b]0;owned\\x07Acme L\\x0aSent 9 bytes to A\\xc2\\x9b\\xff"});
    EXPECT_EQ(byShownName.exitCode, 0) << byShownName.err;
    auto missing = RunCli({"flash", file.Path(), "--device", emu.Path(), "--printer", "\x1b[2J"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_FALSE(HoldsControl(missing.err)) << missing.err;
    EXPECT_NE(missing.err.find("no printer named \"\\x1b[2J\""), std::string::npos) << missing.err;
}

// --all's table counts characters: with a name of two-byte characters the device column still
// starts at the same place on every line.
TEST_F(CliNames, SummaryColumnsCountCharacters) {
    auto& wide = Start("\xc3\x89mu", "\xc3\xa9\xc3\xa9\xc3\xa9");  // "Ému ééé"
    auto& plain = Start("Emu", "Plain");
    TempFile file(PatternBytes(5000));
    auto r = RunCli({"flash", file.Path(), "--all", "--device", wide.Path(), "--device",
                     plain.Path(), "--pace-ms", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::size_t> columns;  // where each device path starts, in characters
    for (const std::string& path : {wide.Path(), plain.Path()}) {
        const std::size_t at = r.out.find(path + " ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::size_t lineStart = r.out.rfind('\n', at) + 1;
        std::size_t chars = 0;
        for (std::size_t i = lineStart; i < at; ++i)
            chars += (static_cast<unsigned char>(r.out[i]) & 0xC0) != 0x80 ? 1 : 0;
        columns.push_back(chars);
    }
    EXPECT_EQ(columns[0], columns[1]) << r.out;
}

// Every device path that is not listed says why; the technician is never left with only "no
// printer found".
TEST_F(CliNames, EveryPathNotListedSaysWhy) {
    auto& held = Start("Emu", "Held");
    const platform::Handle holder = platform::OpenDevice(held.Path());
    ASSERT_NE(holder, platform::kInvalidHandle);
    const std::string folder = ::testing::TempDir();
    const std::string tooLong = "/dev/" + std::string(80, 'p');
    auto& silent = Start("Emu", "Mute", {"--silent-queries", "1000"});  // never answers
    const auto fileBytes = PatternBytes(300);
    TempFile notADevice(fileBytes);  // a flash file given as a device by mistake
    struct Case {
        std::string path;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {held.Path(), {"busy", "another program is using the printer"}},
        {folder, {"Is a directory"}},
        {"/nonexistent/lp9", {"No such file"}},
        {tooLong, {"longer than the 79 characters"}},
        {silent.Path(), {"did not answer"}},
        {notADevice.Path(), {"Is a regular file, not a printer or port device"}},
    };
    for (const Case& c : cases) {
        auto r = RunCli({"list", "--device", c.path});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        const std::string line = "pellmar-cli: " + c.path + " was not listed: ";
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        for (const auto& text : c.texts)
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
        EXPECT_NE(r.err.find("no printer found"), std::string::npos) << r.err;
    }
    // Nothing was written to the file.
    std::ifstream kept(notADevice.Path(), std::ios::binary);
    const std::vector<std::uint8_t> keptBytes{std::istreambuf_iterator<char>(kept), {}};
    EXPECT_EQ(keptBytes, fileBytes);
    // A path after one that used up the queries is still asked; the environment's paths as well.
    Emulator& later = Start("Emu", "Later");
    auto r = RunCli({"list", "--device", silent.Path(), "--device", "/nonexistent/lp8"},
                    {{"PELLMAR_DEVICES", later.Path()}});
    EXPECT_NE(r.err.find("/nonexistent/lp8 was not listed: No such file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\tEmu Later\t" + later.Path()), std::string::npos) << r.out;
    // The busy printer named to flash: not found, and why.
    TempFile file(PatternBytes(100));
    auto flash = RunCli({"flash", file.Path(), "--device", held.Path(), "--printer", "Emu Held"});
    EXPECT_EQ(flash.exitCode, 3);
    EXPECT_NE(flash.err.find("another program is using the printer"), std::string::npos)
        << flash.err;
    platform::Close(holder);
}

// One device named twice (twice as an option, and in the environment) is one printer.
TEST_F(CliNames, ADeviceNamedTwiceIsListedOnce) {
    auto& emu = Start("Emu", "Twice");
    auto r = RunCli({"list", "--device", emu.Path(), "--device", emu.Path()},
                    {{"PELLMAR_DEVICES", emu.Path()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "0\tEmu Twice\t" + emu.Path() + "\n");
}

// A folder of links to one printer, removed with the test.
struct LinkFolder {
    explicit LinkFolder(const std::string& device) {
        char name[] = "/tmp/pellmar-links-XXXXXX";
        if (::mkdtemp(name))
            dir = name;
        made = !dir.empty() && ::symlink(device.c_str(), (dir + "/d1").c_str()) == 0 &&
               ::symlink("d1", (dir + "/d1b").c_str()) == 0;
    }
    ~LinkFolder() {
        std::remove((dir + "/d1b").c_str());
        std::remove((dir + "/d1").c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir;
    bool made = false;
};

// One printer by three paths (a link to it, a link to that link, the first link spelled with a
// doubled slash, the last from the environment) is one printer: asked once, listed once under the
// first path, flashed once by --all; the others say whose device they lead to, and the printer
// can still be chosen by any of them.
TEST_F(CliNames, OnePrinterByThreePathsIsOnePrinter) {
    auto& emu = Start("Emu", "Aliased");
    LinkFolder links(emu.Path());
    ASSERT_TRUE(links.made);
    const std::string d1 = links.dir + "/d1", d1b = links.dir + "/d1b",
                      doubled = links.dir + "//d1";
    const std::map<std::string, std::string> env{{"PELLMAR_DEVICES", doubled}};
    auto bytes = PatternBytes(6000, 7);
    TempFile file(bytes);
    auto all = RunCli(
        {"flash", file.Path(), "--all", "--device", d1, "--device", d1b, "--pace-ms", "0"}, env);
    EXPECT_EQ(all.exitCode, 0) << all.out << all.err;
    EXPECT_EQ(all.out.find("FAILED"), std::string::npos) << all.out;
    // One identification and one file: a second of either would be recorded after the first.
    EXPECT_TRUE(emu.StopAndRecorded() == std::string(bytes.begin(), bytes.end()));

    auto& again = Start("Emu", "Aliased");
    LinkFolder more(again.Path());
    ASSERT_TRUE(more.made);
    const std::string m1 = more.dir + "/d1", m1b = more.dir + "/d1b";
    const std::map<std::string, std::string> moreEnv{{"PELLMAR_DEVICES", more.dir + "//d1"}};
    auto list = RunCli({"list", "--device", m1, "--device", m1b}, moreEnv);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "0\tEmu Aliased\t" + m1 + "\n");
    for (const std::string& other : {m1b, more.dir + "//d1"})
        EXPECT_NE(list.err.find(other + " was not listed: it leads to the same device as " + m1),
                  std::string::npos)
            << list.err;
    auto byLink = RunCli(
        {"flash", file.Path(), "--printer", m1b, "--device", m1, "--device", m1b, "--pace-ms", "0"},
        moreEnv);
    EXPECT_EQ(byLink.exitCode, 0) << byLink.err;
    EXPECT_EQ(byLink.out.rfind("Sent 6000 bytes to Emu Aliased in ", 0), 0u) << byLink.out;
}

TEST_F(CliNames, MoreThanTwentyPrintersSaysHowManyWereLeftOut) {
    std::vector<std::string> args{"list"};
    for (int i = 0; i < 22; ++i) {
        args.push_back("--device");
        args.push_back(Start("Emu", std::to_string(i)).Path());
    }
    auto r = RunCli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), 20) << r.out;
    EXPECT_NE(r.err.find("2 more devices were left out: the printer table holds 20 printers"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(m_emulators[21]->Path() + " was not listed: not asked: the printer "
                                                   "table was full"),
              std::string::npos)
        << r.err;
}

// Two printers with one name: the second is chosen by its device path as list shows it, and only
// it gets the file.
TEST_F(CliNames, NamesakeChosenByItsDevicePath) {
    auto& first = Start("Emu", "Twin");
    auto& second = Start("Emu", "Twin");
    auto bytes = PatternBytes(9000, 6);
    TempFile file(bytes);
    auto list = RunCli({"list", "--device", first.Path(), "--device", second.Path()});
    EXPECT_NE(list.out.find("\t" + second.Path() + "\n"), std::string::npos) << list.out;
    auto r = RunCli({"flash", file.Path(), "--printer", second.Path(), "--device", first.Path(),
                     "--device", second.Path(), "--pace-ms", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Sent 9000 bytes to Emu Twin in ", 0), 0u) << r.out;
    EXPECT_TRUE(second.StopAndRecorded() == std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(first.StopAndRecorded(), "");
}

// What is not a regular file is refused before any printer is opened, with a hint that says so.
TEST_F(CliNames, NonRegularFlashFileGetsAClearHint) {
    auto& emu = Start("Emu", "Safe");
    for (const std::string& path : {::testing::TempDir(), std::string("/dev/zero")}) {
        auto r = RunCli({"flash", path, "--device", emu.Path()});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("only a regular file can be sent"), std::string::npos) << r.err;
    }
    EXPECT_EQ(emu.StopAndRecorded(), "");
}

// The progress figures printed last are the whole file, however many updates were merged.
TEST_F(CliNames, FinalProgressFiguresAreTheFileSize) {
    auto& emu = Start("Emu", "Count");
    TempFile file(PatternBytes(4096 * 300 + 7));
    auto r = RunCli({"flash", file.Path(), "--device", emu.Path(), "--pace-ms", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string last = "Emu Count: 1228807 of 1228807 bytes (100%)";
    const std::size_t at = r.err.rfind(last);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << "not the last line:\n" << r.err;
    EXPECT_EQ(r.out.rfind("Sent 1228807 bytes to Emu Count in ", 0), 0u) << r.out;
}

}  // namespace

namespace {

// A printer that stops taking data: the progress line says so while the transfer waits.
TEST(CliStall, ProgressSaysThePrinterIsNotTakingData) {
    if (!EmulatorAvailable())
        GTEST_SKIP() << "pellmar-printer-emu is not built";
    Emulator emu("Emu", "Stuck", {"--stall-after", "20000"});
    ASSERT_TRUE(emu.Started());
    TempFile file(PatternBytes(1 << 20));
    ChildProcess cli({PELLMAR_CLI, "flash", file.Path(), "--device", emu.Path(), "--pace-ms", "0"},
                     {{"PELLMAR_DEVICES", ""}});
    EXPECT_TRUE(cli.WaitForErrorOutput("the printer is not taking data", std::chrono::seconds(30)))
        << cli.Err();
    cli.Signal(SIGINT);
    auto r = cli.Wait(std::chrono::seconds(20));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
}

}  // namespace
