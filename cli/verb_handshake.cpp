// pellmar-cli handshake: opens a parallel port with the channel handshake and prints the channel.
#include <cstdio>

#include "cli/args.h"
#include "cli/cli_window.h"
#include "cli/session.h"
#include "cli/verbs.h"
#include "connection/display_text.h"

namespace cli {

int RunHandshake(const Args& args) {
    std::string error;
    auto parsed = ParseArgs(args, {}, &error);
    if (!parsed)
        return UsageError("handshake", error);
    if (parsed->help)
        return PrintVerbHelp("handshake");
    if (parsed->positional.size() != 1)
        return UsageError("handshake", "give one parallel port: LPT1: or LPT2:");

    // No device paths are given to the module here; the port named on the command line is opened
    // directly below.
    auto manager = StartModule({}, false);
    CONNECTION_REQUEST request;
    request.nType = CONN_PARALLEL;
    request.strPort = parsed->positional.front();
    request.nMode = 1;  // with the channel handshake
    // Link messages for this slot go to the process's own receiver, the same one TakeOpenError
    // reads a failed open from.
    request.hWndNotify = &Window();
    CONNECTION_SLOT* slot = manager->OpenConnection(request);
    // A failed open is turned into an exit code by its kind; a usage code means the port name
    // itself was not accepted, so the hint names the ports instead of pointing at the device.
    if (!slot) {
        const LINK_ERROR failure = TakeOpenError();
        const int code = ExitCodeFor(failure.kind);
        const std::string port = PortLabel(request.strPort);
        PrintError(ShownText(port + ": " + failure.text, {port}),
                   code == kExitUsage ? "The parallel ports are named LPT1: and LPT2:. Run "
                                        "'pellmar-cli handshake --help' for the usage."
                                      : "Check that the port exists (PELLMAR_LPT1/PELLMAR_LPT2 "
                                        "name its device) and that you may open it.");
        return code;
    }
    // The channel is copied out before StopModule, so nothing touches the slot once the module has
    // stopped.
    const int channel = slot->nChannel.load();
    StopModule(*manager);
    std::printf("Channel %d\n", channel);
    // A channel of 0 still exits with success; only a note on standard error tells the user that
    // no channel was agreed.
    if (channel == 0)
        std::fprintf(stderr,
                     "%s: note: the printer on %s offered no matching channel (or did not answer "
                     "in time); check that it is switched on and supports the handshake.\n",
                     kProgramName, DisplayText(request.strPort).c_str());
    return kExitOk;
}

}  // namespace cli
