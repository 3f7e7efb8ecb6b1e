// USB printer discovery: asks every interface of the three interface classes to identify itself
// and lists those that answer in g_UsbPrinters. The interfaces and the query come through a small
// interface, so that a test can script classes and devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection/manager.h"
#include "connection/packets.h"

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
};

// The real thing: the platform's interface enumeration and device handles; the third class is
// followed by the device paths the user named.
class PlatformPrinterProbe final : public IPrinterProbe {
public:
    explicit PlatformPrinterProbe(std::vector<std::string> userPaths = {})
        : m_userPaths(std::move(userPaths)) {}
    bool GetInterfacePath(int classIndex, std::uint32_t memberIndex, std::string* path) override;
    PRINTER_IDENTITY Query(const std::string& path) override;

private:
    std::vector<std::string> m_userPaths;
};

// Unanswered queries allowed before the rest of a class is given up.
inline constexpr int kDiscoveryBudget = 7;

// The printers that answer among the interfaces the probe offers, in discovery order. Discovery
// ends when the table would be full: no device past the twentieth answering one is opened.
std::vector<USB_PRINTER_ENTRY> FindUsbPrinters(IPrinterProbe& probe);

// Fills g_UsbPrinters and g_nUsbPrinters from the interfaces the probe offers.
void DiscoverUsbPrinters(IPrinterProbe& probe);

// The printer table is read and replaced under one lock, so that discovery run again on another
// thread never changes a row under an OpenConnection that reads it.
void PublishUsbPrinters(const std::vector<USB_PRINTER_ENTRY>& printers);
std::vector<USB_PRINTER_ENTRY> UsbPrintersSnapshot();
// The device path of the printer with this display name; false when none is listed.
bool FindUsbPrinterPath(const std::string& name, std::string* path);
// Sets the slot's strDevicePath under the table's lock, where a rediscovery reads it to leave the
// devices of open slots alone.
void SetSlotDevicePath(CONNECTION_SLOT* slot, std::string path);
