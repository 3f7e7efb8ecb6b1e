// Discovery against scripted interface classes: the member index carried from class to class,
// the budget of unanswered queries, the table's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "connection/discovery.h"
#include "connection/manager.h"
#include "platform/platform.h"
#include "support/scripted_probe.h"

namespace {

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(g_UsbPrinters, 0, sizeof g_UsbPrinters);
        g_nUsbPrinters = -1;  // discovery must reset it
    }
    void TearDown() override { g_nUsbPrinters = 0; }
    std::vector<std::string> Names() const {
        std::vector<std::string> v;
        for (int i = 0; i < g_nUsbPrinters; ++i) v.emplace_back(g_UsbPrinters[i].szName);
        return v;
    }
    std::vector<std::string> Paths() const {
        std::vector<std::string> v;
        for (int i = 0; i < g_nUsbPrinters; ++i) v.emplace_back(g_UsbPrinters[i].szPath);
        return v;
    }
    ScriptedProbe probe;
};

TEST_F(DiscoveryTest, NoInterfaceOpensNothing) {
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(g_nUsbPrinters, 0);
    EXPECT_TRUE(probe.queried.empty());
    EXPECT_EQ(probe.enumerations, 3);  // one look at each class
}

TEST_F(DiscoveryTest, NothingAnswersSevenQueriesPerClass) {
    for (int c = 0; c < 3; ++c) {
        probe.Add(c, "/c" + std::to_string(c) + "/0", false);
        probe.Add(c, "/c" + std::to_string(c) + "/1", false);
    }
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(g_nUsbPrinters, 0);
    EXPECT_EQ(probe.queried.size(), 21u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(probe.QueriesOf("/c" + std::to_string(c) + "/0"), 7);
        EXPECT_EQ(probe.QueriesOf("/c" + std::to_string(c) + "/1"), 0);
    }
    // Every pass enumerates afresh.
    EXPECT_EQ(probe.enumerations, 21);
}

TEST_F(DiscoveryTest, FailTwiceThenAnswerLeavesBudgetOfFive) {
    auto& first = probe.Add(0, "/c0/0");
    first.schedule = {false, false};
    probe.Add(0, "/c0/1", false);  // uses up what is left of the budget
    probe.Add(1, "/c1/0");
    probe.Add(1, "/c1/1", false);
    DiscoverUsbPrinters(probe);
    ASSERT_EQ(g_nUsbPrinters, 1);
    EXPECT_EQ(Paths()[0], "/c0/0");
    EXPECT_EQ(probe.QueriesOf("/c0/0"), 3);
    EXPECT_EQ(probe.QueriesOf("/c0/1"), 5);
    // Class 1 is asked from member index 1 with a fresh budget; its index 0 is never asked.
    EXPECT_EQ(probe.QueriesOf("/c1/0"), 0);
    EXPECT_EQ(probe.QueriesOf("/c1/1"), 7);
}

TEST_F(DiscoveryTest, MemberIndexCarriesIntoNextClass) {
    probe.Add(0, "/c0/0");
    probe.Add(0, "/c0/1");
    for (int m = 0; m < 4; ++m) probe.Add(1, "/c1/" + std::to_string(m));
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/c0/0", "/c0/1", "/c1/2", "/c1/3"}));
    EXPECT_EQ(probe.QueriesOf("/c1/0"), 0);
    EXPECT_EQ(probe.QueriesOf("/c1/1"), 0);
}

TEST_F(DiscoveryTest, AnsweringThenSilentGivesNextClassFreshBudget) {
    probe.Add(0, "/c0/0");
    probe.Add(0, "/c0/1", false);
    probe.Add(1, "/c1/0");
    probe.Add(1, "/c1/1", false);
    probe.Add(2, "/c2/0");
    probe.Add(2, "/c2/1", false);
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(probe.QueriesOf("/c0/1"), 7);
    EXPECT_EQ(probe.QueriesOf("/c1/1"), 7);
    EXPECT_EQ(probe.QueriesOf("/c2/1"), 7);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/c0/0"}));
}

TEST_F(DiscoveryTest, ClassWithoutFurtherInterfacesPassesBudgetOn) {
    auto& d = probe.Add(0, "/c0/0");
    d.schedule = {false, false, false};  // budget 4 left, class 0 then runs dry
    probe.Add(1, "/c1/0");
    probe.Add(1, "/c1/1", false);
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(probe.QueriesOf("/c1/1"), 4);
    EXPECT_EQ(probe.queried.size(), 4u + 4u);
}

TEST_F(DiscoveryTest, EveryPassEnumeratesAfresh) {
    // An interface that appears only after the first passes is found from the same index.
    class Appearing : public IPrinterProbe {
    public:
        int passes = 0;
        bool GetInterfacePath(int c, std::uint32_t m, std::string* path) override {
            if (c != 1 || m != 0)
                return false;
            *path = ++passes > 2 ? "/new" : "/old";
            return true;
        }
        PRINTER_IDENTITY Query(const std::string& path) override {
            if (path == "/new")
                return {true, "New", "One"};
            return {};
        }
    } appearing;
    DiscoverUsbPrinters(appearing);
    ASSERT_EQ(g_nUsbPrinters, 1);
    EXPECT_STREQ(g_UsbPrinters[0].szPath, "/new");
}

TEST_F(DiscoveryTest, DisplayNames) {
    struct Case {
        std::string text1, text3, name;
    };
    const std::string t30(30, 'x'), t49(49, 'y');
    const Case cases[] = {
        {"Acme", "Laser 9", "Acme Laser 9"},
        {"", "Printer", " Printer"},  // empty text 1: the name begins with the space
        {"Acme", "", "Acme "},        // empty text 3: it ends with the space
        {"", "", " "},
        {t30, std::string(18, 'z'), t30 + " " + std::string(18, 'z')},  // exactly 49
        {t30, t30, (t30 + " " + t30).substr(0, 49)},                    // shortened to 49
        {t49 + "tail", "x", t49},
        // A character that would straddle the end is left out whole: 47 + "é" fits, 48 + "é"
        // does not; a three-byte "€" at 47 does not either.
        {std::string(47, 'a'), "", std::string(47, 'a') + " "},
        {std::string(46, 'a'), "\xc3\xa9", std::string(46, 'a') + " \xc3\xa9"},
        {std::string(47, 'a'), "\xc3\xa9", std::string(47, 'a') + " "},
        {std::string(46, 'a'), "\xe2\x82\xac", std::string(46, 'a') + " "},
        // Bytes that are not UTF-8 are kept as they came, one by one.
        {std::string(47, 'a'), "\xe9\xff", std::string(47, 'a') + " \xe9"},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto& d = probe.Add(2, "/dev/p" + std::to_string(i++));
        d.text1 = c.text1;
        d.text3 = c.text3;
    }
    DiscoverUsbPrinters(probe);
    ASSERT_EQ(g_nUsbPrinters, static_cast<int>(std::size(cases)));
    for (int r = 0; r < g_nUsbPrinters; ++r) {
        EXPECT_EQ(g_UsbPrinters[r].szName, cases[r].name) << "row " << r;
        EXPECT_LE(std::strlen(g_UsbPrinters[r].szName), 49u);
    }
}

TEST_F(DiscoveryTest, PathLongerThan79IsLeftOutUnopened) {
    const std::string p79 = "/" + std::string(78, 'a');
    const std::string p80 = "/" + std::string(79, 'b');
    probe.Add(1, p79);
    probe.Add(1, p80);
    probe.Add(1, "/short");
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(Paths(), (std::vector<std::string>{p79, "/short"}));
    EXPECT_EQ(probe.QueriesOf(p80), 0);
}

TEST_F(DiscoveryTest, TableHoldsTwentyAndDiscoveryStopsThere) {
    for (int m = 0; m < 25; ++m) probe.Add(2, "/dev/p" + std::to_string(m));
    g_UsbPrinters[kMaxUsbPrinters - 1].szName[0] = 0;
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(g_nUsbPrinters, kMaxUsbPrinters);
    EXPECT_EQ(probe.queried.size(), 20u);  // the 21st device is never opened
    EXPECT_STREQ(g_UsbPrinters[19].szPath, "/dev/p19");
}

TEST_F(DiscoveryTest, SameTextsUnderTwoClassesGetARowEach) {
    probe.Add(0, "/same");
    probe.Add(1, "/x0");
    probe.Add(1, "/same");
    DiscoverUsbPrinters(probe);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Acme Laser", "Acme Laser"}));
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/same", "/same"}));
}

}  // namespace

namespace {

// Every path discovery was offered and did not list is noted with why; a path that answered on a
// later try is not; a full table notes what it left out without opening it; a user path that the
// classes never offered is asked on its own.
TEST_F(DiscoveryTest, NotesSayWhyAPathWasNotListed) {
    // The system's own "someone else holds it" code: EBUSY, or the sharing violation on Windows.
    const int busy = platform::IsDeviceBusy(EBUSY) ? EBUSY : 32;
    ASSERT_TRUE(platform::IsDeviceBusy(busy));
    const std::string tooLong = "/" + std::string(79, 'b');
    probe.Add(0, "/busy").openError = busy;  // uses up class 0's budget
    probe.Add(1, tooLong);
    probe.Add(1, "/late").schedule = {false, false};  // answers on its third try
    probe.Add(1, "/silent", false);                   // uses up class 1's budget
    std::vector<DISCOVERY_NOTE> notes;
    DiscoverUsbPrinters(probe, &notes, {"/never"});
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/late"}));
    struct Seen {
        std::string path;
        DiscoverySkip reason;
        int code;
    };
    std::vector<Seen> seen;
    for (const auto& n : notes) {
        seen.push_back({n.strPath, n.reason, n.nSystemCode});
        EXPECT_FALSE(n.strReason.empty()) << n.strPath;
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, "/busy");
    EXPECT_EQ(seen[0].reason, DiscoverySkip::OpenFailed);
    EXPECT_EQ(seen[0].code, busy);
    EXPECT_NE(notes[0].strReason.find("another program"), std::string::npos);
    EXPECT_EQ(seen[1].path, tooLong);
    EXPECT_EQ(seen[1].reason, DiscoverySkip::PathTooLong);
    EXPECT_EQ(seen[2].path, "/silent");
    EXPECT_EQ(seen[2].reason, DiscoverySkip::NoAnswer);
    EXPECT_EQ(seen[3].path, "/never");
    EXPECT_EQ(seen[3].reason, DiscoverySkip::NoAnswer);
    EXPECT_EQ(probe.QueriesOf("/never"), 3);
}

// Every device path the user names gets asked: neither a silent path before it (which ends its
// class) nor the member index carried over from the classes before (which starts the user's
// class past it) keeps it from being listed. Each is asked once however often it is named.
TEST_F(DiscoveryTest, EveryUserPathIsAsked) {
    probe.Add(1, "/dev/usb/lp0");
    probe.Add(1, "/dev/usb/lp1");
    const std::vector<std::string> user = {"/dev/ttyS0", "/dev/ttyS1", "/dev/silent",
                                           "/dev/gone",  "/dev/ttyS2", "/dev/ttyS1"};
    for (std::size_t i = 0; i + 1 < user.size(); ++i)
        probe.Add(2, user[i], user[i] != "/dev/silent");
    probe.classes[2][3].openError = ENOENT;  // "/dev/gone"
    std::vector<DISCOVERY_NOTE> notes;
    DiscoverUsbPrinters(probe, &notes, user);
    // The walk starts the user's class at member 2 ("/dev/silent", which ends it); the paths it
    // passed over or never came to are asked after it, in the order given.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/dev/usb/lp0", "/dev/usb/lp1", "/dev/ttyS0",
                                                 "/dev/ttyS1", "/dev/ttyS2"}));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].strPath, "/dev/silent");
    EXPECT_EQ(notes[0].reason, DiscoverySkip::NoAnswer);
    EXPECT_EQ(notes[1].strPath, "/dev/gone");
    EXPECT_EQ(notes[1].reason, DiscoverySkip::OpenFailed);
    EXPECT_EQ(probe.QueriesOf("/dev/gone"), 1);  // a failed open is not tried again
    EXPECT_EQ(probe.QueriesOf("/dev/ttyS1"), 1);
}

TEST_F(DiscoveryTest, FullTableNotesWhatItLeftOutUnopened) {
    for (int m = 0; m < 23; ++m) probe.Add(2, "/dev/p" + std::to_string(m));
    std::vector<DISCOVERY_NOTE> notes;
    DiscoverUsbPrinters(probe, &notes);
    EXPECT_EQ(g_nUsbPrinters, kMaxUsbPrinters);
    EXPECT_EQ(probe.queried.size(), 20u);
    ASSERT_EQ(notes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(notes[i].strPath, "/dev/p" + std::to_string(20 + i));
        EXPECT_EQ(notes[i].reason, DiscoverySkip::TableFull);
    }
}

}  // namespace

namespace {

// One device is asked and listed once, under the first path by which it came (the classes' own
// interfaces first, then the user's paths in the order given), whatever other path the user
// names it by; each such path is noted as the same device. The classes' own interfaces keep a row
// each, and a silent user path is still asked again at its own place.
TEST_F(DiscoveryTest, OneDeviceByTwoPathsIsAskedAndListedOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> own[2];  // classes 0 and 1
        std::vector<std::string> user;    // class 2, as the user names them
        std::map<std::string, std::string> devices;
        std::vector<std::string> rows;
        std::vector<std::pair<std::string, std::string>> same;  // noted path, the earlier one
        std::vector<std::string> unasked;
        std::vector<bool> firstSchedule = {};  // of the first path met
    };
    const Case cases[] = {
        {"three spellings and a link",
         {},
         {"/x/d1", "/x/d1b", "/x//d1"},
         {{"/x/d1", "D"}, {"/x/d1b", "D"}, {"/x//d1", "D"}},
         {"/x/d1"},
         {{"/x/d1b", "/x/d1"}, {"/x//d1", "/x/d1"}},
         {"/x/d1b", "/x//d1"}},
        {"a link to an interface the classes offer",
         {{}, {"/dev/usb/lp0"}},
         {"/dev/printer"},
         {{"/dev/usb/lp0", "L"}, {"/dev/printer", "L"}},
         {"/dev/usb/lp0"},
         {{"/dev/printer", "/dev/usb/lp0"}},
         {"/dev/printer"}},
        {"an interface the classes offer, named again by the user",
         {{}, {"/dev/usb/lp0"}},
         {"/dev/ttyS9", "/dev/usb/lp0"},
         {},
         {"/dev/usb/lp0", "/dev/ttyS9"},
         {},
         {}},
        {"two serial names of one adapter, one from the environment",
         {},
         {"/dev/ttyUSB0", "/dev/serial/by-id/usb-Acme-if00", "/dev/ttyUSB1"},
         {{"/dev/ttyUSB0", "S"}, {"/dev/serial/by-id/usb-Acme-if00", "S"}},
         {"/dev/ttyUSB0", "/dev/ttyUSB1"},
         {{"/dev/serial/by-id/usb-Acme-if00", "/dev/ttyUSB0"}},
         {"/dev/serial/by-id/usb-Acme-if00"}},
        {"a silent path answers on its third try; its link is not asked",
         {},
         {"/x/d1", "/x/d1b"},
         {{"/x/d1", "D"}, {"/x/d1b", "D"}},
         {"/x/d1"},
         {{"/x/d1b", "/x/d1"}},
         {"/x/d1b"},
         {false, false}},
        {"the classes' own interfaces of one device keep a row each",
         {{"/a"}, {"/b", "/c"}},
         {},
         {{"/a", "U"}, {"/c", "U"}},
         {"/a", "/c"},
         {},
         {"/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProbe script;
        for (int cls = 0; cls < 2; ++cls)
            for (const auto& path : c.own[cls]) script.Add(cls, path);
        for (const auto& path : c.user) script.Add(2, path);
        script.devices = c.devices;
        FakeInterface* first = !c.own[0].empty()   ? &script.classes[0][0]
                               : !c.own[1].empty() ? &script.classes[1][0]
                                                   : &script.classes[2][0];
        first->schedule = c.firstSchedule;
        std::vector<DISCOVERY_NOTE> notes;
        DiscoverUsbPrinters(script, &notes, c.user);
        EXPECT_EQ(Paths(), c.rows);
        std::vector<std::pair<std::string, std::string>> same;
        for (const auto& n : notes) {
            EXPECT_EQ(n.reason, DiscoverySkip::SameDevice) << n.strPath << ": " << n.strReason;
            same.emplace_back(n.strPath, n.strReason);
        }
        EXPECT_EQ(same.size(), c.same.size());
        for (std::size_t i = 0; i < std::min(same.size(), c.same.size()); ++i) {
            EXPECT_EQ(same[i].first, c.same[i].first);
            EXPECT_NE(same[i].second.find("same device as " + c.same[i].second + ","),
                      std::string::npos)
                << same[i].second;
        }
        for (const auto& path : c.unasked) EXPECT_EQ(script.QueriesOf(path), 0) << path;
        const std::string firstPath = first->path;
        for (const auto& row : c.rows)
            EXPECT_EQ(script.QueriesOf(row),
                      1 + (row == firstPath ? static_cast<int>(c.firstSchedule.size()) : 0))
                << row;
    }
}

}  // namespace
