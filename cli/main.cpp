// pellmar-cli: sends flash files to printers and talks to printer ports from a terminal or a
// script. The verbs live in one table; each one starts the connection module itself, after its
// options are parsed, so --help, --version and usage mistakes never touch any hardware.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/session.h"
#include "cli/verbs.h"
#include "pellmar_version.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

void PrintGlobalHelp() {
    std::printf(
        "Usage: pellmar-cli [--help] [--version] COMMAND [OPTIONS]\n"
        "\n"
        "Sends printer flash files to printers and talks to printer ports.\n"
        "\n"
        "Commands:\n");
    for (const auto& verb : cli::Verbs()) std::printf("  %-10s %s\n", verb.name, verb.summary);
    std::printf(
        "\n"
        "Run 'pellmar-cli COMMAND --help' for the options of a command.\n"
        "Exit status: 0 success, 1 the operation failed, 2 bad usage,\n"
        "3 the printer, port or file could not be found or opened.\n"
        "Environment: PELLMAR_DEVICES (more printer device paths, '%c'-separated),\n"
        "PELLMAR_COM1, PELLMAR_COM2, PELLMAR_LPT1, PELLMAR_LPT2 (the device of each port).\n",
        platform::PathListSeparator());
}

// Whatever went to standard output must have arrived: a full disk or a reader that has gone makes
// the run fail, even when its own work succeeded.
int CheckOutput(int code) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return code;
    cli::PrintError(
        "writing to standard output failed (a full disk, or the program reading it ended): the "
        "output is incomplete.",
        "Send the output where it can be written whole next time. What this run reported as done "
        "was done (a job reported sent reached the printer): repeat only what failed.");
    return code == cli::kExitOk ? cli::kExitFailed : code;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty())
        return cli::UsageError("", "no command given");
    const std::string& first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && args.size() > 1)
            return cli::FindVerb(args[1])
                       ? cli::PrintVerbHelp(args[1])
                       : cli::UsageError("", "unknown command '" + args[1] + "'");
        PrintGlobalHelp();
        return cli::kExitOk;
    }
    if (first == "--version" || first == "-V") {
        if (args.size() > 1)
            return cli::UsageError("", "--version takes no arguments");
        std::printf("Pellmar " PELLMAR_VERSION "\n");
        return cli::kExitOk;
    }
    const cli::Verb* verb = cli::FindVerb(first);
    if (!verb) {
        if (!first.empty() && first[0] == '-')
            return cli::UsageError("", "unknown option '" + first + "'");
        return cli::UsageError("", "unknown command '" + first + "'");
    }
    return verb->run(cli::Args(args.begin() + 1, args.end()));
}

}  // namespace

int main(int argc, char** argv) {
    platform::KeepStandardStreamsTaken();
    platform::IgnoreBrokenPipe();
    return CheckOutput(Run(std::vector<std::string>(argv + 1, argv + argc)));
}
