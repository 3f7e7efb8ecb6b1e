// Managers for tests: made without discovery, and made again with other options when a test needs
// them (a port of its own listener, a shorter chunk pause, device paths).
#pragma once

#include <memory>

#include "connection/manager.h"

inline MANAGER_OPTIONS TestOptions() {
    MANAGER_OPTIONS options;
    options.bDiscover = false;
    return options;
}

inline std::unique_ptr<CConnectionManager> MakeManager(MANAGER_OPTIONS options = TestOptions()) {
    return std::make_unique<CConnectionManager>(std::move(options));
}

// Replaces the manager: the old one releases its slots and joins its workers first.
inline void Remake(std::unique_ptr<CConnectionManager>& manager, MANAGER_OPTIONS options) {
    manager.reset();
    manager = MakeManager(std::move(options));
}
