// A fake USB bus under umockdev for the libusb printer path: a root hub, a hub, and any number of
// devices whose usbdevfs nodes are emulated in this process (claim, bulk and control transfers).
// Printers answer the management packets through the emulator's protocol session and record the
// print data; every device counts who opened it and which requests came.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu_protocol.h"

struct FakeUsbPrinterOptions {
    emu::ProtocolOptions protocol;  // texts of the identification answer, ...
    int interfaceProtocol = 2;      // 2 bidirectional, 1 one-way
    // The device ID text; the reply carries the usual two-byte length in front of it.
    std::string deviceId = "MFG:Acme;MDL:Laser 9;CMD:PCL;SN:AC0001;";
    std::vector<std::uint8_t> rawDeviceIdReply;  // sent as it is instead, when not empty
    bool kernelDriver = false;                   // the kernel's printer driver holds the interface
    bool claimBusy = false;                      // another program holds the interface
    long long stallAfter = -1;   // stall bulk OUT once this many data bytes came (-1: never)
    long long unplugAfter = -1;  // vanish once this many data bytes came
    long long stopAfter = -1;    // stop taking data once this many data bytes came
    std::vector<std::uint8_t>
        descriptors;  // device and configuration descriptors, if not the usual
};

// Descriptor bytes for tests that build their own devices.
std::vector<std::uint8_t> UsbDeviceDescriptor(std::uint8_t deviceClass, std::uint16_t product);
struct FakeEndpoint {
    std::uint8_t address;
    std::uint8_t attributes;  // 2 bulk, 3 interrupt
    std::uint16_t maxPacket;
};
struct FakeInterface {
    std::uint8_t number, alt, cls, subclass, protocol;
    std::vector<FakeEndpoint> endpoints;
};
std::vector<std::uint8_t> UsbConfigDescriptor(const std::vector<FakeInterface>& interfaces);

class FakeUsbBus {
public:
    // Creates the testbed with bus 1's root hub (usb1) and a hub on its port 4 (1-4).
    FakeUsbBus();
    ~FakeUsbBus();
    FakeUsbBus(const FakeUsbBus&) = delete;
    FakeUsbBus& operator=(const FakeUsbBus&) = delete;

    UMockdevTestbed* Testbed() const { return m_testbed; }

    // Adds a printer at a port below the hub ("1-4.2"); its interface 0 is the printer's.
    void AddPrinter(const std::string& port, FakeUsbPrinterOptions options = {});
    // Adds a keyboard (an interrupt-only HID device).
    void AddKeyboard(const std::string& port);
    // Adds a device with the given descriptors and interface drivers (number -> driver name).
    void AddDevice(const std::string& port, std::vector<std::uint8_t> descriptors,
                   const std::map<int, std::string>& drivers = {});
    // The printer goes away: its node answers ENODEV from now on, and udev hears of it.
    void Unplug(const std::string& port);
    // The printer unplugged at `port` is plugged in again (its descriptors unchanged) with fresh
    // options and no data recorded, and udev hears of it.
    void Replug(const std::string& port, FakeUsbPrinterOptions options = {});

    // How often the device node was opened, and how many requests of a kind came.
    int Opens(const std::string& port) const;
    int Requests(const std::string& port, unsigned long request) const;
    // Requests that a usbdevfs emulation of this size does not know (must stay 0).
    int UnknownRequests(const std::string& port) const;
    // Print data the printer received, and how often it was asked to identify itself.
    std::vector<std::uint8_t> Recorded(const std::string& port) const;
    int IdentifyQueries(const std::string& port) const;

    struct Device;

private:
    Device& Add(const std::string& port, std::vector<std::uint8_t> descriptors,
                const std::map<int, std::string>& drivers, bool hub,
                const std::string& interface = {});
    const Device* Find(const std::string& port) const;

    UMockdevTestbed* m_testbed = nullptr;
    int m_nextDevnum = 1;
    std::vector<std::unique_ptr<Device>> m_devices;
};

// Bytes that never hold a management packet's start byte, for transfers whose end is checked.
std::vector<std::uint8_t> PrintPattern(std::size_t n);
