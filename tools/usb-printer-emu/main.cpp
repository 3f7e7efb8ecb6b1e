// pellmar-usb-printer-emu: an emulated USB printer with no kernel printer node, for trying the
// libusb path without hardware. Sets up a fake USB bus under umockdev (a hub, a keyboard and the
// printer), runs the given command as its child on that bus, and optionally saves the print data.
//   pellmar-usb-printer-emu [options] -- COMMAND [ARGS...]
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_usb_printer.h"

namespace {

constexpr const char* kUsage =
    "Usage: pellmar-usb-printer-emu [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND on an emulated USB bus that holds a hub (1-4), a keyboard (1-4.1) and a\n"
    "printer (1-4.2, reached through libusb as usb:1-4.2:0) that answers the identification\n"
    "and records what it is sent. Exits with COMMAND's exit code.\n"
    "\n"
    "  --text1 TEXT      first text of the identification answer (default Acme)\n"
    "  --text3 TEXT      third text of the identification answer (default \"Laser 9\")\n"
    "  --device-id TEXT  the printer's device ID (default \"MFG:Acme;MDL:Laser 9;SN:AC0001;\")\n"
    "  --one-way         a one-way printer (nothing can be read from it)\n"
    "  --busy            another program holds the printer's interface\n"
    "  --record FILE     save the print data received to FILE at the end\n";

struct Options {
    FakeUsbPrinterOptions printer;
    std::string record;
    std::vector<char*> command;
};

bool Parse(int argc, char** argv, Options* o) {
    o->printer.protocol.text1 = "Acme";
    o->printer.protocol.text3 = "Laser 9";
    o->printer.deviceId = "MFG:Acme;MDL:Laser 9;SN:AC0001;";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--") {
            o->command.assign(argv + i + 1, argv + argc);
            break;
        }
        if ((a == "--text1" && value(&o->printer.protocol.text1)) ||
            (a == "--text3" && value(&o->printer.protocol.text3)) ||
            (a == "--device-id" && value(&o->printer.deviceId)) ||
            (a == "--record" && value(&o->record)))
            continue;
        if (a == "--one-way")
            o->printer.interfaceProtocol = 1;
        else if (a == "--busy")
            o->printer.claimBusy = true;
        else
            return false;
    }
    return !o->command.empty();
}

// The preload library must be in place from the start of the process: run again under the
// wrapper when it is not.
void EnsureWrapped(char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "umockdev"))
        return;
    // The wrapper is a script: "/proc/self/exe" would name its shell, so pass the real path.
    std::vector<char> self(4096, '\0');
    if (::readlink("/proc/self/exe", self.data(), self.size() - 1) <= 0)
        std::snprintf(self.data(), self.size(), "%s", argv[0]);
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self.data()};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "pellmar-usb-printer-emu: cannot run umockdev-wrapper: %s\n",
                 std::strerror(errno));
    std::exit(2);
}

int RunChild(std::vector<char*> command) {
    command.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(command[0], command.data());
        std::fprintf(stderr, "pellmar-usb-printer-emu: cannot run %s: %s\n", command[0],
                     std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!Parse(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    EnsureWrapped(argv);
    FakeUsbBus bus;
    if (!umockdev_in_mock_environment()) {
        std::fputs("pellmar-usb-printer-emu: umockdev's preload is not active\n", stderr);
        return 2;
    }
    bus.AddKeyboard("1-4.1");
    bus.AddPrinter("1-4.2", o.printer);
    const int code = RunChild(o.command);
    if (!o.record.empty()) {
        const auto data = bus.Recorded("1-4.2");
        std::ofstream(o.record, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
    }
    std::fprintf(stderr, "pellmar-usb-printer-emu: the printer received %zu bytes\n",
                 bus.Recorded("1-4.2").size());
    return code;
}
