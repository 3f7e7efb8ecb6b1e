// USB printer discovery. Walks the three interface classes with one member index that carries on
// from class to class, and a budget of unanswered queries that is renewed only when it runs out;
// then asks the user's device paths that the walk did not come to.
#include "connection/discovery.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "connection/display_text.h"
#include "connection/manager.h"
#include "connection/open_connection.h"
#include "platform/enumerate.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kNameChars = sizeof(USB_PRINTER_ENTRY::szName) - 1;  // 49
constexpr std::size_t kPathChars = sizeof(USB_PRINTER_ENTRY::szPath) - 1;  // 79

// Copies as much of the text as fits, never ending inside a UTF-8 character.
void CopyField(char* field, std::size_t chars, const std::string& text) {
    const std::string_view kept = CutToBytes(text, chars);
    std::memcpy(field, kept.data(), kept.size());
    field[kept.size()] = '\0';
}

std::string SkipReason(DiscoverySkip reason, int code, const std::string& first) {
    switch (reason) {
        case DiscoverySkip::PathTooLong:
            return "its device path is longer than the " + std::to_string(kPathChars) +
                   " characters the printer table holds";
        case DiscoverySkip::OpenFailed:
            return DeviceOpenReason(code);
        case DiscoverySkip::NoAnswer:
            return "it opened but did not answer the identification (is it a printer of this "
                   "kind, switched on and ready?)";
        case DiscoverySkip::TableFull:
            return "not asked: the printer table was full (it holds " +
                   std::to_string(kMaxUsbPrinters) + " printers)";
        case DiscoverySkip::NotReached:
            return "not asked: discovery ended before it came to this path (it gives up after " +
                   std::to_string(kDiscoveryBudget) +
                   " unanswered queries); give this path first, or on its own";
        case DiscoverySkip::SameDevice:
            return "it leads to the same device as " + first +
                   ", which is asked under that path only";
    }
    return {};
}

// Notes (or notes again, the latest reason winning) a path that was not listed; `first` is the
// earlier path of the same device.
void Note(std::vector<DISCOVERY_NOTE>* notes, const std::string& path, DiscoverySkip reason,
          int code = 0, const std::string& first = {}) {
    if (!notes)
        return;
    DISCOVERY_NOTE note{path, reason, code, SkipReason(reason, code, first)};
    for (auto& n : *notes)
        if (n.strPath == path) {
            n = std::move(note);
            return;
        }
    notes->push_back(std::move(note));
}

bool IsListed(const std::vector<USB_PRINTER_ENTRY>& found, const std::string& path) {
    return std::any_of(found.begin(), found.end(),
                       [&](const USB_PRINTER_ENTRY& row) { return path == row.szPath; });
}

// After discovery: what a full table left out (looked at, not opened), the user's paths it never
// came to, and no note for a path that was listed after all.
void FinishNotes(IPrinterProbe& probe, int classIndex, std::uint32_t memberIndex,
                 const std::vector<USB_PRINTER_ENTRY>& found, std::vector<DISCOVERY_NOTE>* notes,
                 const std::vector<std::string>& userPaths) {
    if (found.size() == static_cast<std::size_t>(kMaxUsbPrinters)) {
        while (classIndex < platform::kInterfaceClassCount) {
            std::string path;
            if (probe.GetInterfacePath(classIndex, memberIndex, &path)) {
                Note(notes, path, DiscoverySkip::TableFull);
                ++memberIndex;
            } else {
                ++classIndex;
            }
        }
    }
    std::erase_if(*notes, [&](const DISCOVERY_NOTE& n) { return IsListed(found, n.strPath); });
    for (const auto& path : userPaths) {
        const bool noted = std::any_of(notes->begin(), notes->end(),
                                       [&](const DISCOVERY_NOTE& n) { return n.strPath == path; });
        if (!noted && !IsListed(found, path))
            Note(notes, path,
                 found.size() == static_cast<std::size_t>(kMaxUsbPrinters)
                     ? DiscoverySkip::TableFull
                     : DiscoverySkip::NotReached);
    }
}

}  // namespace

std::string IPrinterProbe::Identity(const std::string& path) {
    return platform::DeviceIdentity(path);
}

bool PlatformPrinterProbe::GetInterfacePath(int classIndex, std::uint32_t memberIndex,
                                            std::string* path) {
    return platform::GetDeviceInterfacePath(classIndex, memberIndex, path, m_userPaths);
}

bool NamesRegularFile(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

PRINTER_IDENTITY PlatformPrinterProbe::Query(const std::string& path) {
    m_openError = 0;
    // A regular file is no printer: the query would overwrite its first bytes (a flash file given
    // as a device path by mistake, say).
    if (NamesRegularFile(path)) {
        m_openError = platform::kErrNotADevice;
        return {};
    }
    platform::Handle h = platform::OpenDevice(path);
    if (h == platform::kInvalidHandle) {
        m_openError = platform::LastError();
        return {};  // busy, no permission, gone: not listed (the notes say why)
    }
    PRINTER_IDENTITY identity = QueryPrinterIdentity(h);
    platform::Close(h);
    return identity;
}

namespace {

void AddRow(std::vector<USB_PRINTER_ENTRY>* found, const PRINTER_IDENTITY& identity,
            const std::string& path) {
    USB_PRINTER_ENTRY row{};
    CopyField(row.szName, kNameChars, identity.strText1 + " " + identity.strText3);
    CopyField(row.szPath, kPathChars, path);
    found->push_back(row);
}

bool TableFull(const std::vector<USB_PRINTER_ENTRY>& found) {
    return found.size() >= static_cast<std::size_t>(kMaxUsbPrinters);
}

// The devices discovery has met, each under the first path by which it came and where.
class MetDevices {
public:
    MetDevices(IPrinterProbe& probe, const std::vector<std::string>& userPaths)
        : m_probe(probe), m_userPaths(userPaths) {}

    // Takes on the device of the path offered at this class and member index. False for a path
    // the user named whose device was met before, under another path or at another place: it is
    // not asked again; *first is the path it was met under. The same path at the same place is
    // the same interface asked again. The classes' own interfaces are always taken.
    bool Take(const std::string& path, int classIndex, std::uint32_t memberIndex,
              std::string* first) {
        const auto [it, added] =
            m_met.emplace(m_probe.Identity(path), Met{path, classIndex, memberIndex});
        const Met& met = it->second;
        if (added || std::find(m_userPaths.begin(), m_userPaths.end(), path) == m_userPaths.end())
            return true;
        if (met.path == path && met.classIndex == classIndex && met.memberIndex == memberIndex)
            return true;
        *first = met.path;
        return false;
    }

private:
    struct Met {
        std::string path;
        int classIndex;
        std::uint32_t memberIndex;
    };
    IPrinterProbe& m_probe;
    const std::vector<std::string>& m_userPaths;
    std::map<std::string, Met> m_met;
};

// A path passed over as a device met before. Under its own path it has its answer already (a row
// or a note of why not); under another it is noted as the same device.
void NoteSameDevice(std::vector<DISCOVERY_NOTE>* notes, const std::string& path,
                    const std::string& first) {
    if (first != path)
        Note(notes, path, DiscoverySkip::SameDevice, 0, first);
}

// The user's own device paths that the walk over the classes never offered (a silent or failing
// path before them used up the budget, or the member index carried past them) are each asked on
// their own, a few times, in the order given: every path the user names gets its answer.
void AskUserPathsLeft(IPrinterProbe& probe, const std::vector<std::string>& userPaths,
                      const std::set<std::string>& offered, MetDevices& met,
                      std::vector<USB_PRINTER_ENTRY>* found, std::vector<DISCOVERY_NOTE>* notes) {
    constexpr int kUserPathAttempts = 3;
    std::set<std::string> done = offered;
    for (const auto& path : userPaths) {
        if (TableFull(*found))
            return;
        if (!done.insert(path).second || IsListed(*found, path))
            continue;
        if (path.size() > kPathChars) {
            Note(notes, path, DiscoverySkip::PathTooLong);
            continue;
        }
        std::string first;
        if (!met.Take(path, platform::kInterfaceClassCount, 0, &first)) {
            NoteSameDevice(notes, path, first);
            continue;
        }
        PRINTER_IDENTITY identity;
        for (int attempt = 0; attempt < kUserPathAttempts && !identity.bAnswered; ++attempt) {
            identity = probe.Query(path);
            if (probe.LastOpenError() != 0)
                break;  // an open that failed fails again: no use asking
        }
        if (identity.bAnswered) {
            AddRow(found, identity, path);
            continue;
        }
        const int openError = probe.LastOpenError();
        Note(notes, path, openError ? DiscoverySkip::OpenFailed : DiscoverySkip::NoAnswer,
             openError);
    }
}

// The walk over the three classes: one member index carried from class to class, and a budget of
// unanswered queries renewed only when it runs out.
struct ClassWalk {
    ClassWalk(IPrinterProbe& p, std::vector<DISCOVERY_NOTE>* n, MetDevices& m)
        : probe(p), notes(n), met(m) {}

    IPrinterProbe& probe;
    std::vector<DISCOVERY_NOTE>* notes;
    MetDevices& met;
    std::vector<USB_PRINTER_ENTRY> found;
    std::set<std::string> offered;
    int classIndex = 0;
    std::uint32_t memberIndex = 0;
    int budget = kDiscoveryBudget;

    // Asks the interface at the current place, or passes it over; false when the walk has ended.
    bool Step();
};

bool ClassWalk::Step() {
    if (classIndex >= platform::kInterfaceClassCount || TableFull(found))
        return false;
    std::string path;
    if (!probe.GetInterfacePath(classIndex, memberIndex, &path)) {
        ++classIndex;  // same member index and budget for the next class
        return true;
    }
    offered.insert(path);
    std::string first;
    if (path.size() > kPathChars) {
        // Such a path could not be stored whole, so the device could not be opened later: pass
        // it over without opening it, as if it had been listed.
        Note(notes, path, DiscoverySkip::PathTooLong);
        ++memberIndex;
        return true;
    }
    if (!met.Take(path, classIndex, memberIndex, &first)) {
        NoteSameDevice(notes, path, first);  // passed over unasked, as if it had been listed
        ++memberIndex;
        return true;
    }
    const PRINTER_IDENTITY identity = probe.Query(path);
    if (identity.bAnswered) {
        AddRow(&found, identity, path);
        ++memberIndex;
        return true;
    }
    const int openError = probe.LastOpenError();
    Note(notes, path, openError ? DiscoverySkip::OpenFailed : DiscoverySkip::NoAnswer, openError);
    // The same interface is asked again on the next pass, until the budget runs out.
    if (--budget == 0) {
        ++classIndex;
        budget = kDiscoveryBudget;
    }
    return true;
}

}  // namespace

std::vector<USB_PRINTER_ENTRY> FindUsbPrinters(IPrinterProbe& probe,
                                               std::vector<DISCOVERY_NOTE>* notes,
                                               const std::vector<std::string>& userPaths) {
    MetDevices met(probe, userPaths);
    ClassWalk walk(probe, notes, met);
    while (walk.Step()) {
    }
    if (!TableFull(walk.found))
        AskUserPathsLeft(probe, userPaths, walk.offered, met, &walk.found, notes);
    if (notes)
        FinishNotes(probe, walk.classIndex, walk.memberIndex, walk.found, notes, userPaths);
    return walk.found;
}

void DiscoverUsbPrinters(IPrinterProbe& probe, std::vector<DISCOVERY_NOTE>* notes,
                         const std::vector<std::string>& userPaths) {
    PublishUsbPrinters(FindUsbPrinters(probe, notes, userPaths));
}

void PublishUsbPrinters(const std::vector<USB_PRINTER_ENTRY>& printers) {
    std::lock_guard lock(PrinterTableMutex());
    const std::size_t n = std::min(printers.size(), static_cast<std::size_t>(kMaxUsbPrinters));
    std::copy_n(printers.begin(), n, g_UsbPrinters);
    g_nUsbPrinters = static_cast<int>(n);
}

std::vector<USB_PRINTER_ENTRY> UsbPrintersSnapshot() {
    std::lock_guard lock(PrinterTableMutex());
    return {g_UsbPrinters, g_UsbPrinters + g_nUsbPrinters};
}

bool FindUsbPrinterPath(const std::string& name, std::string* path) {
    std::lock_guard lock(PrinterTableMutex());
    for (int row = 0; row < g_nUsbPrinters; ++row) {
        if (name == g_UsbPrinters[row].szName) {
            *path = g_UsbPrinters[row].szPath;
            return true;
        }
    }
    // No printer of that name: the request may give the device path of a listed one instead, so
    // that each of several printers with one name can be reached.
    for (int row = 0; row < g_nUsbPrinters; ++row) {
        if (name == g_UsbPrinters[row].szPath) {
            *path = g_UsbPrinters[row].szPath;
            return true;
        }
    }
    return false;
}

void SetSlotDevicePath(CONNECTION_SLOT* slot, std::string path) {
    std::lock_guard lock(PrinterTableMutex());
    slot->strDevicePath = std::move(path);
}

std::mutex& PrinterTableMutex() {
    static std::mutex mutex;
    return mutex;
}

void CConnectionManager::EnumerateUsbPrinters() {
    std::lock_guard lock(m_discoveryMutex);
    const std::vector<std::string> userPaths = platform::UserDevicePaths(m_options.userDevicePaths);
    PlatformPrinterProbe probe(userPaths);
    m_discoveryNotes.clear();
    DiscoverUsbPrinters(probe, &m_discoveryNotes, userPaths);
}

namespace {

// Asks every device except those an open slot holds, by whatever path they are offered.
class SkippingProbe final : public IPrinterProbe {
public:
    SkippingProbe(IPrinterProbe& probe, const std::vector<std::string>& held) : m_probe(probe) {
        for (const auto& path : held) m_held.insert(m_probe.Identity(path));
    }
    bool GetInterfacePath(int classIndex, std::uint32_t memberIndex, std::string* path) override {
        return m_probe.GetInterfacePath(classIndex, memberIndex, path);
    }
    PRINTER_IDENTITY Query(const std::string& path) override {
        if (m_held.count(m_probe.Identity(path)))
            return {};
        return m_probe.Query(path);
    }
    std::string Identity(const std::string& path) override { return m_probe.Identity(path); }

private:
    IPrinterProbe& m_probe;
    std::set<std::string> m_held;
};

}  // namespace

std::vector<USB_PRINTER_ENTRY> CConnectionManager::RediscoverUsbPrinters() {
    std::lock_guard lock(m_discoveryMutex);
    std::vector<std::string> held;
    {
        std::lock_guard table(PrinterTableMutex());
        for (const auto& slot : g_ConnectionSlots)
            // A released slot whose worker still runs holds the device until that worker ends.
            if (slot.pManager.load() == this &&
                (slot.bActive.load() != 0 || slot.nWorkers.load() != 0) &&
                !slot.strDevicePath.empty())
                held.push_back(slot.strDevicePath);
    }
    const std::vector<std::string> userPaths = platform::UserDevicePaths(m_options.userDevicePaths);
    PlatformPrinterProbe platformProbe(userPaths);
    SkippingProbe probe(platformProbe, held);
    std::vector<USB_PRINTER_ENTRY> found = FindUsbPrinters(probe, nullptr, userPaths);
    // A held printer keeps its row: it is still there, only busy.
    for (const auto& before : UsbPrintersSnapshot()) {
        const bool isHeld = std::find(held.begin(), held.end(), before.szPath) != held.end();
        if (isHeld && found.size() < static_cast<std::size_t>(kMaxUsbPrinters))
            found.push_back(before);
    }
    PublishUsbPrinters(found);
    return found;
}
