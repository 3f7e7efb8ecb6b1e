// Waiting for a printer to be plugged in: the printer watch runs discovery again on every change,
// the caller's thread looks at the table, the time and Ctrl+C.
#include "cli/wait_printer.h"

#include <atomic>
#include <cstdio>

#include "cli/args.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "connection/discovery.h"
#include "connection/printer_watch.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace cli {
namespace {

// This is the upper bound for --wait=SECONDS: 7 * 24 * 3600 = 604800 seconds, one week. It is used
// both for the parse range and for the error text.
constexpr long long kMaxWaitSeconds = 7 * 24 * 3600;
// This is the polling period: the loop looks at the flag, the clock and Ctrl+C every 100 ms. A
// printer that arrives, or a Ctrl+C, is therefore noticed within about a tenth of a second.
constexpr unsigned kLookMs = 100;

// With no name, any non-empty table matches. Otherwise the name must equal a row's szName exactly.
// Unlike FindUsbPrinterPath, a device path given as the name never matches here.
bool Matches(const std::vector<USB_PRINTER_ENTRY>& table, const std::optional<std::string>& name) {
    if (!name)
        return !table.empty();
    for (const auto& p : table)
        if (*name == p.szName)
            return true;
    return false;
}

std::string WhatIsAwaited(const std::optional<std::string>& name) {
    return name ? "a printer named \"" + *name + "\"" : std::string("a printer");
}

}  // namespace

bool TakeWaitOption(Args* args, WaitOption* wait, std::string* error) {
    Args kept;
    bool optionsEnded = false;
    for (const auto& arg : *args) {
        optionsEnded = optionsEnded || arg == "--";
        // rfind with position 0 tests for a prefix. Once "--" is seen, every later argument,
        // including "--" itself, is kept untouched.
        if (optionsEnded || (arg != "--wait" && arg.rfind("--wait=", 0) != 0)) {
            kept.push_back(arg);
            continue;
        }
        if (wait->given) {
            *error = "option '--wait' is given more than once";
            return false;
        }
        wait->given = true;
        long long seconds = 0;
        if (arg != "--wait") {
            // substr(7) drops the "--wait=" prefix; the number must lie between 1 and
            // kMaxWaitSeconds.
            if (!ParseNumber(arg.substr(7), 1, kMaxWaitSeconds, &seconds)) {
                *error = "--wait=SECONDS takes a number of seconds from 1 to " +
                         std::to_string(kMaxWaitSeconds) + " (--wait alone waits until Ctrl+C)";
                return false;
            }
            wait->seconds = seconds;
        }
    }
    *args = std::move(kept);
    return true;
}

int WaitForPrinter(CConnectionManager& manager, const std::optional<std::string>& name,
                   const WaitOption& wait) {
    // The table is checked first, so a printer already listed returns at once without starting a
    // watch.
    if (Matches(UsbPrintersSnapshot(), name))
        return kExitOk;
    // found is set from the watch's thread and read by this one, hence the atomic.
    std::atomic<bool> found{false};
    CPrinterWatch watch(manager);
    if (!watch.Start(
            [&](const std::vector<PrinterChange>&, const std::vector<USB_PRINTER_ENTRY>& now) {
                if (Matches(now, name))
                    found = true;
            })) {
        PrintError("cannot wait for " + WhatIsAwaited(name) +
                   ": notifications of printers "
                   "being plugged in cannot be had (" +
                   platform::ErrorText(platform::LastError()) + ").");
        return kExitFailed;
    }
    std::fprintf(stderr, "%s: waiting for %s to be plugged in%s...\n", kProgramName,
                 WhatIsAwaited(name).c_str(),
                 wait.seconds ? (" (at most " + std::to_string(*wait.seconds) + " s)").c_str()
                              : "; Ctrl+C stops");
    const double start = SteadySeconds();
    while (!found && !platform::InterruptRequested()) {
        // The clock is steady, so changes to the system time do not shift the limit. With
        // --wait=30, the loop breaks once 30 s have passed.
        if (wait.seconds && SteadySeconds() - start >= static_cast<double>(*wait.seconds))
            break;
        platform::SleepMs(kLookMs);
    }
    // The callback captures found and name by reference, so the watch is stopped before these
    // locals go out of scope.
    watch.Stop();
    // found is tested before Ctrl+C, so a printer that arrives at the same moment as the interrupt
    // still counts as success.
    if (found)
        return kExitOk;
    if (platform::InterruptRequested()) {
        PrintError("stopped by the user while waiting for " + WhatIsAwaited(name) + ".");
        return kExitFailed;
    }
    const std::string named =
        manager.DiscoveryNotes().empty()
            ? ""
            : "The devices found but not listed are named above, each with why (busy, no "
              "permission, no answer). ";
    // The loop only ends without a printer and without Ctrl+C through the time limit, so
    // wait.seconds is set here. substr(2) turns "a printer named ..." into "no printer named ...".
    PrintError("no " + WhatIsAwaited(name).substr(2) + " was plugged in within " +
                   std::to_string(*wait.seconds) + " s.",
               named +
                   "Check that the printer is switched on and its cable is plugged in, then run "
                   "the command again ('pellmar-cli list' shows the printers found).");
    return kExitNotFound;
}

}  // namespace cli
