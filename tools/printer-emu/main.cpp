// pellmar-printer-emu: an emulated printer for tests, demos and training. Prints its device path,
// answers the identification exchange and records the print data, until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "emu_options.h"
#include "pellmar_version.h"
#include "printer_emulator.h"

namespace {

// Printed to stdout for --help, and after the problem on stderr for a usage error.
const char kUsage[] =
    "Usage: pellmar-printer-emu [options]\n"
    "An EMULATED printer on a pseudo-terminal, for tests, demos and training.\n"
    "Prints its device path on the first line of stdout; attach it to Pellmar with\n"
    "--device PATH or PELLMAR_DEVICES=PATH. Runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --link PATH            also make a symbolic link PATH to the device\n"
    "  --text1 T              text 1 of the identification answer (default \"Emulated\")\n"
    "  --text3 T              text 3 of the identification answer (default \"Printer\")\n"
    "  --record FILE          write every data byte received after an identification to FILE\n"
    "  --record-all           record data even when no identification came first\n"
    "  --silent-queries N     give no answer to the first N identification queries\n"
    "  --garbage              answer with bytes that hold no frame\n"
    "  --reply-delay-ms N     answer N ms late\n"
    "  --accept-delay-ms N    pause N ms after every block of data read (a slow printer)\n"
    "  --hang-up-after N      close the device after N data bytes (the writer gets EIO)\n"
    "  --reply-pieces N       send each answer in N pieces, 40 ms apart (a slow adapter)\n"
    "  --stall-after N        take no more bytes after N data bytes (a printer that stops)\n"
    "  --channels LIST        answer a channel query with LIST, e.g. \"1:IPDS,2:PCL\"\n"
    "                         (default: an empty list)\n"
    "  --tcp PORT             also serve 127.0.0.1:PORT (0: any free port); prints\n"
    "                         \"tcp 127.0.0.1:PORT\" on stdout\n"
    "  --help                 show this text\n"
    "  --version              show the version\n";

// Exit code 2 means a usage error; main returns 1 when the emulator cannot start or the link
// cannot be made, and 0 after a normal stop.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "pellmar-printer-emu: %s\n\n%s", problem.c_str(), kUsage);
    return 2;
}

// SIGINT and SIGTERM are taken by sigwait; every thread inherits the blocked mask. A shell starts
// background jobs with SIGINT ignored, and an ignored signal never reaches sigwait, so both get a
// handler first. Returns the set to wait for.
sigset_t BlockStopSignals() {
    struct sigaction sa {};
    // An empty handler replaces an inherited SIG_IGN. While the signals are blocked it never runs;
    // sigwait takes them instead.
    sa.sa_handler = [](int) {};
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a peer that has gone returns an error (EPIPE) instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// Points `link` at the device; false (said on stderr) when that cannot be done.
bool LinkDevice(const std::string& link, const std::string& device) {
    struct stat st {};
    // lstat looks at the link itself, not its target, so only an existing symbolic link is ever
    // replaced; a regular file or directory at that path is left alone.
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "pellmar-printer-emu: %s exists and is not a link\n", link.c_str());
        return false;
    }
    ::unlink(link.c_str());
    if (::symlink(device.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "pellmar-printer-emu: cannot link %s: %s\n", link.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    emu::CommandLine cl = emu::ParseCommandLine(argc, argv, true);
    if (cl.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cl.version) {
        std::puts("Pellmar " PELLMAR_VERSION);
        return 0;
    }
    if (!cl.problem.empty())
        return Usage(cl.problem);
    emu::EmulatorOptions& options = cl.options;
    // The program records to the --record file only, so received data does not pile up in memory.
    options.keepInMemory = false;  // the record file holds the data; memory stays flat
    const std::string& link = cl.link;

    // Must come before the emulator starts, so every thread it makes inherits the blocked mask and
    // the stop signals reach only sigwait.
    sigset_t stopSignals = BlockStopSignals();

    emu::PrinterEmulator emulator(options);
    if (!emulator.Start()) {
        std::fprintf(stderr, "pellmar-printer-emu: %s\n", emulator.Error().c_str());
        return 1;
    }
    // The link is made after Start, using the device path the started emulator reports.
    if (!link.empty() && !LinkDevice(link, emulator.DevicePath()))
        return 1;
    std::fprintf(stderr, "*** EMULATED PRINTER (not a real device) \"%s %s\" on %s%s%s ***\n",
                 options.protocol.text1.c_str(), options.protocol.text3.c_str(),
                 emulator.DevicePath().c_str(), link.empty() ? "" : " -> ", link.c_str());
    // The banner goes to stderr, so the device path is the first line of stdout; the flush lets a
    // script that reads that line carry on straight away.
    std::printf("%s\n", emulator.DevicePath().c_str());
    if (emulator.TcpPort() >= 0)
        std::printf("tcp 127.0.0.1:%d\n", emulator.TcpPort());
    std::fflush(stdout);

    int sig = 0;
    // Blocks until SIGINT or SIGTERM; which one arrived makes no difference.
    sigwait(&stopSignals, &sig);
    emulator.Stop();
    // The link is removed on a normal stop.
    if (!link.empty())
        ::unlink(link.c_str());
    std::fprintf(stderr, "pellmar-printer-emu: stopped; %zu data bytes received, %d queries\n",
                 emulator.RecordedSize(), emulator.IdentifyQueries());
    return 0;
}
