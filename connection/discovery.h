// USB printer discovery: asks every interface of the three interface classes to identify itself
// and lists those that answer in g_UsbPrinters. The interfaces and the query come through a small
// interface, so that a test can script classes and devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection/packets.h"
#include "connection/slots.h"

// One discovered USB printer: its display name and the device path it answered under.
struct USB_PRINTER_ENTRY {
    char szName[50];
    char szPath[80];
};
inline constexpr int kMaxUsbPrinters = 20;
extern USB_PRINTER_ENTRY g_UsbPrinters[kMaxUsbPrinters];
extern int g_nUsbPrinters;

// True when the path names a regular file, which is never opened as a printer.
bool NamesRegularFile(const std::string& path);

// Where discovery gets its interfaces from and how it asks one of them.
class IPrinterProbe {
public:
    virtual ~IPrinterProbe() = default;
    // Enumerates the class afresh and gives the device path of interface `memberIndex`; false
    // when the class has no interface at that index.
    virtual bool GetInterfacePath(int classIndex, std::uint32_t memberIndex, std::string* path) = 0;
    // Opens the device, runs the identification exchange on it and closes it again. A device
    // that cannot be opened gives no answer.
    virtual PRINTER_IDENTITY Query(const std::string& path) = 0;
    // The system's error code of the failed open of the last Query (0: it opened).
    virtual int LastOpenError() const { return 0; }
    // What device the path leads to: two paths of one identity are one device. The platform's
    // answer unless a test scripts its own.
    virtual std::string Identity(const std::string& path);
};

// The real thing: the platform's interface enumeration and device handles; the third class is
// followed by the device paths the user named.
class PlatformPrinterProbe final : public IPrinterProbe {
public:
    explicit PlatformPrinterProbe(std::vector<std::string> userPaths = {})
        : m_userPaths(std::move(userPaths)) {}
    bool GetInterfacePath(int classIndex, std::uint32_t memberIndex, std::string* path) override;
    PRINTER_IDENTITY Query(const std::string& path) override;
    int LastOpenError() const override { return m_openError; }

private:
    std::vector<std::string> m_userPaths;
    int m_openError = 0;
};

// Unanswered queries allowed before the rest of a class is given up.
inline constexpr int kDiscoveryBudget = 7;

// Why discovery did not list a device path it was offered.
enum class DiscoverySkip {
    PathTooLong,  // longer than the table's field: it could not be opened by it later
    OpenFailed,   // the open failed (busy, no permission, a directory, gone): nSystemCode says why
    NoAnswer,     // opened, but it never answered the identification
    TableFull,    // not asked: the table held its 20 printers already
    NotReached,   // not asked: discovery ended before it came to it
    SameDevice,   // not asked: a path the user named leads to a device met before by another path
};

// One device path discovery offered but did not list, with why, for people.
struct DISCOVERY_NOTE {
    std::string strPath;
    DiscoverySkip reason = DiscoverySkip::NoAnswer;
    int nSystemCode = 0;    // OpenFailed: the system's code
    std::string strReason;  // what to tell people (the system's text and a hint)
};

// The printers that answer among the interfaces the probe offers, in discovery order. Discovery
// ends when the table would be full: no device past the twentieth answering one is opened. With
// `notes`, every path it was offered and did not list is noted there with why, in the order met
// (those left out by a full table after a look at what is left, without opening them). Every path
// of `userPaths` that the walk over the classes did not ask is asked after it, on its own. A device
// is asked and listed once, under the first path by which it came: a path of `userPaths` that
// leads to a device met before by another path (a link to it, another spelling of it) is passed
// over and noted as the same device. The classes' own interfaces are never passed over so.
std::vector<USB_PRINTER_ENTRY> FindUsbPrinters(IPrinterProbe& probe,
                                               std::vector<DISCOVERY_NOTE>* notes = nullptr,
                                               const std::vector<std::string>& userPaths = {});

// Fills g_UsbPrinters and g_nUsbPrinters from the interfaces the probe offers (notes as above).
void DiscoverUsbPrinters(IPrinterProbe& probe, std::vector<DISCOVERY_NOTE>* notes = nullptr,
                         const std::vector<std::string>& userPaths = {});

// The printer table is read and replaced under one lock, so that discovery run again on another
// thread never changes a row under an OpenConnection that reads it.
void PublishUsbPrinters(const std::vector<USB_PRINTER_ENTRY>& printers);
std::vector<USB_PRINTER_ENTRY> UsbPrintersSnapshot();
// The device path of the printer with this display name, or of the listed printer whose device
// path the text is; false when none is listed.
bool FindUsbPrinterPath(const std::string& name, std::string* path);
// Sets the slot's strDevicePath under the table's lock, where a rediscovery reads it to leave the
// devices of open slots alone.
void SetSlotDevicePath(CONNECTION_SLOT* slot, std::string path);
