// Managers for tests: made without discovery, and made again with other options when a test needs
// them (a port of its own listener, a shorter chunk pause, device paths).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "connection/manager.h"

inline MANAGER_OPTIONS TestOptions() {
    MANAGER_OPTIONS options;
    options.bDiscover = false;
    return options;
}

inline std::unique_ptr<CConnectionManager> MakeManager(MANAGER_OPTIONS options = TestOptions()) {
    return std::make_unique<CConnectionManager>(std::move(options));
}

// A request as a caller of OpenConnection fills it in.
inline CONNECTION_REQUEST MakeRequest(std::int32_t type, const std::string& port,
                                      INotifyWindow* window, std::int32_t mode = 0,
                                      std::uint32_t idle = 0,
                                      const platform::SerialSettings* dcb = nullptr) {
    CONNECTION_REQUEST r;
    r.nType = type;
    r.strPort = port;
    r.pDcb = dcb;
    r.nMode = mode;
    r.nIdleTimeout = idle;
    r.hWndNotify = window;
    return r;
}

// Puts a printer into row 0 of the printer table, as discovery would.
inline void ListPrinter(const char* name, const std::string& path) {
    std::snprintf(g_UsbPrinters[0].szName, sizeof g_UsbPrinters[0].szName, "%s", name);
    std::snprintf(g_UsbPrinters[0].szPath, sizeof g_UsbPrinters[0].szPath, "%s", path.c_str());
    g_nUsbPrinters = 1;
}

// Replaces the manager: the old one releases its slots and joins its workers first.
inline void Remake(std::unique_ptr<CConnectionManager>& manager, MANAGER_OPTIONS options) {
    manager.reset();
    manager = MakeManager(std::move(options));
}
