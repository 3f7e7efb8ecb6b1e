// pellmar-cli list: the printer table, as tab-separated lines (names and paths in their printable
// form) or as JSON (exact).
#include <cstdio>
#include <string>

#include "cli/args.h"
#include "cli/json.h"
#include "cli/list_fields.h"
#include "cli/session.h"
#include "cli/verbs.h"
#include "cli/watch_printers.h"
#include "connection/display_text.h"
#include "platform/device_id.h"
#include "platform/platform.h"

namespace cli {
namespace {

// An absent value becomes JSON null, so every object keeps the same members whether or not a field
// was found.
std::string JsonOrNull(const std::optional<std::string>& text) {
    return text ? JsonString(*text) : "null";
}

}  // namespace

// The device ID, its usual fields and the USB port of one listed printer, as JSON members.
std::string DeviceIdMembers(const std::string& path) {
    // When no device ID can be read, default fields are parsed in its place, so the members below
    // follow whatever those defaults hold.
    const auto id = platform::ReadDeviceId(path);
    const auto fields = id ? platform::ParseDeviceId(*id) : platform::DeviceIdFields{};
    // The text starts with a comma because RunList appends it directly after the "path" member of
    // each row's object.
    return ", \"device_id\": " + JsonOrNull(id) +
           ", \"manufacturer\": " + JsonOrNull(fields.manufacturer) +
           ", \"model\": " + JsonOrNull(fields.model) +
           ", \"serial\": " + JsonOrNull(fields.serial) +
           ", \"usb_port\": " + JsonOrNull(platform::UsbPortOf(path));
}

int RunList(const Args& args) {
    std::string error;
    auto parsed = ParseArgs(
        args, {{"device", true, true}, {"json", false, false}, {"watch", false, false}}, &error);
    if (!parsed)
        return UsageError("list", error);
    if (parsed->help)
        return PrintVerbHelp("list");
    if (!parsed->positional.empty())
        return UsageError("list", "unexpected argument '" + parsed->positional.front() + "'");

    // Each --device option adds a path to discovery; the option may be repeated.
    auto manager = StartModule(parsed->All("device"), true);
    // Watching replaces the one-time table entirely, and the JSON choice is handed on to it.
    if (parsed->Has("watch"))
        return RunListWatch(*manager, parsed->Has("json"));
    if (parsed->Has("json")) {
        std::string out = "[";
        for (int row = 0; row < g_nUsbPrinters; ++row) {
            // Each row starts on its own indented line, with a comma before every row but the
            // first: two printers give "[\n {...},\n {...}\n]\n", and none gives "[]\n".
            out += row ? ",\n " : "\n ";
            out += "{\"row\": " + std::to_string(row) +
                   ", \"name\": " + JsonString(g_UsbPrinters[row].szName) +
                   ", \"path\": " + JsonString(g_UsbPrinters[row].szPath) +
                   DeviceIdMembers(g_UsbPrinters[row].szPath) + "}";
        }
        out += g_nUsbPrinters ? "\n]\n" : "]\n";
        std::fputs(out.c_str(), stdout);
    } else {
        // Names and paths are shown in printable form so that control bytes in them cannot break
        // the tab-separated columns; the JSON form above keeps them exact.
        for (int row = 0; row < g_nUsbPrinters; ++row)
            std::printf("%d\t%s\t%s\n", row, DisplayText(g_UsbPrinters[row].szName).c_str(),
                        DisplayText(g_UsbPrinters[row].szPath).c_str());
    }
    // Devices that were skipped are explained after the table, so the table on standard output
    // stays plain rows.
    ReportSkippedDevices(*manager);
    // An empty table is not an error: the exit code stays success, and the hint goes to standard
    // error only.
    if (g_nUsbPrinters == 0)
        std::fprintf(stderr,
                     "%s: no printer found. Check that the printer is switched on and connected, "
                     "that no other program holds it (often the print system: pause its queue), "
                     "that you may open its device (e.g. %s), or name its device with --device "
                     "PATH.\n",
                     kProgramName, platform::PrinterAccessHint());
    return kExitOk;
}

}  // namespace cli
