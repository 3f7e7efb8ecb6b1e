// The table of verbs and their help texts.
#include <cstdio>

#include "cli/session.h"
#include "cli/verbs.h"

namespace cli {

// Verbs() builds the table once, on first call, as a function-local static. C++ makes that first
// construction thread-safe, and the vector is never changed afterwards, so the reference it
// returns and every Verb pointer that FindVerb hands out stay valid for the rest of the program.
// Each entry is initialised in the same order of fields: the name typed on the command line, a
// one-line summary, the full usage text printed by help, and the function that runs the verb.
const std::vector<Verb>& Verbs() {
    // The usage texts are printed exactly as written, and nothing here checks them against the
    // options the run functions accept. A text that changes with the code must be edited by hand.
    // The doubled backslashes in list's text print a literal backslash, so help shows \t and \x1b
    // as written rather than a tab or an escape byte. Adjacent string literals are joined by the
    // compiler, so each usage stays one const char*, including port's sentence split before
    // "base).".
    static const std::vector<Verb> verbs = {
        {"list", "list the printers found (and follow them with --watch)",
         "Usage: pellmar-cli list [--device PATH]... [--json] [--watch]\n"
         "\n"
         "Finds the attached printers and prints one line per printer, in table order:\n"
         "  <row>\\t<display name>\\t<device path>\n"
         "Names and paths are shown with control characters escaped (\\x1b); --json keeps\n"
         "them exact. Every device that was not listed is named on standard error with why.\n"
         "Finding none is not an error (exit 0, a note on standard error).\n"
         "\n"
         "  --device PATH  also ask the device at PATH (repeatable; PELLMAR_DEVICES adds more)\n"
         "  --json         print a JSON array of {\"row\", \"name\", \"path\"} objects\n"
         "  --watch        after the printers found, print a line for every printer plugged in\n"
         "                 or removed until Ctrl+C: 'added|removed<TAB>row<TAB>name<TAB>path', or\n"
         "                 with --json one object per line, {\"event\": \"added\"|\"removed\",\n"
         "                 \"row\", \"name\", \"path\"} (the printers found come as \"added\")\n",
         RunList},
        {"flash", "send a flash file to a printer (or to all of them)",
         "Usage: pellmar-cli flash FILE [--printer NAME | --all] [--device PATH]... [--pace-ms N]\n"
         "                        [--stall-timeout S] [--wait[=SECONDS]]\n"
         "       pellmar-cli flash FILE --station [--count N] [--log LOG] [--once]\n"
         "                        [--device PATH]... [--pace-ms N] [--stall-timeout S]\n"
         "\n"
         "Sends FILE, unchanged, to a printer found by discovery. Without --printer the only\n"
         "printer found is used. Progress goes to standard error; at the end standard output\n"
         "says 'Sent N bytes to NAME in S s'. Ctrl+C stops the transfer cleanly (exit 1).\n"
         "\n"
         "  --printer NAME  the printer's display name, exactly as 'pellmar-cli list' shows it,\n"
         "                  or its device path (for printers that share a name)\n"
         "  --all           send to every printer found at once (at most ten) and print a\n"
         "                  summary; exit 0 only if every printer received the whole file\n"
         "  --device PATH   also ask the device at PATH (repeatable)\n"
         "  --pace-ms N     pause after each 4096-byte chunk, in ms (default 12; 0 for printers\n"
         "                  that need no pause)\n"
         "  --stall-timeout S\n"
         "                  fail when the printer takes no data for S seconds (default 60;\n"
         "                  0 waits for ever)\n"
         "  --wait[=SECONDS]  when no printer (or none of that name) is found, wait for one to\n"
         "                  be plugged in: at most SECONDS, or until Ctrl+C without a number;\n"
         "                  exit 3 when none came in time (no wait without this option)\n"
         "  --station       flash every printer as it is plugged in, once per plug-in (one that\n"
         "                  stays connected is not flashed again; one unplugged and plugged in\n"
         "                  again is). The printers connected when it starts are flashed too.\n"
         "                  Up to ten at once; one result line per unit (#N ok, #N FAILED, or\n"
         "                  #N STOPPED for a unit still flashing at Ctrl+C), then a summary.\n"
         "                  Runs until Ctrl+C or --count units; exit 0 only if every unit\n"
         "                  received the whole file\n"
         "  --count N       with --station: end once N units have finished\n"
         "  --once          with --station: flash each serial number at most once in this run\n"
         "                  (a printer that restarts after the flash comes back as if plugged\n"
         "                  in again; with --once it is not flashed again)\n"
         "  --log LOG       with --station: append a JSON line per unit to LOG (time, name,\n"
         "                  path, serial, bytes, seconds, ok, error); exit 3 if it cannot be\n"
         "                  opened\n",
         RunFlash},
        {"send", "send a print job to a network printer (TCP), or to a list of them",
         "Usage: pellmar-cli send HOST FILE [--port N] [--idle-timeout S] [--answer-timeout S]\n"
         "                       [--stall-timeout S]\n"
         "       pellmar-cli send --hosts LIST FILE [--parallel N] [--json] [--resume REPORT]...\n"
         "                       [--port N] [--idle-timeout S] [--answer-timeout S]\n"
         "                       [--stall-timeout S]\n"
         "\n"
         "Sends FILE as one print job over TCP to HOST and writes whatever the printer sends\n"
         "back to standard output. HOST is a name, a dotted IPv4 address or an IPv6 address\n"
         "(::1, [fe80::1%eth0]); HOST:PORT and [V6]:PORT name the port as well. Once the file\n"
         "is sent and the connection has been idle for longer than the idle limit, the sending\n"
         "side is shut down; the job has succeeded only when the printer then closes the\n"
         "connection in order (a reset or an error is a failure, exit 1).\n"
         "\n"
         "With --hosts, FILE goes to every host of LIST (one per line; blank lines and the\n"
         "comments that start with # are skipped; - reads standard input), several jobs side\n"
         "by side. One result line per host goes to standard output as it ends (host, ok or\n"
         "failed, bytes, seconds, error); on a terminal standard error shows a summary such\n"
         "as '7/13 done, 1 failed'. A failing host never stops the others. Ctrl+C stops the\n"
         "running jobs; hosts left incomplete are reported as failed. Exit 0 when every host\n"
         "got the whole job, 1 when any failed, 2 for bad usage, 3 when LIST, a REPORT or FILE\n"
         "cannot be read (nothing is sent when a line of LIST names no usable host; a\n"
         "duplicate is sent once).\n"
         "\n"
         "  --port N          TCP port (default 9100; for --hosts, of the hosts that name none)\n"
         "  --idle-timeout S  seconds without traffic, once the whole file was sent, after\n"
         "                    which the job is ended (default 20; 0: after a second)\n"
         "  --answer-timeout S  how long the printer may go on sending after the file (beyond\n"
         "                    the idle limit), and may take to close the connection once\n"
         "                    the job was ended (default 120, or twice the idle limit and\n"
         "                    10 s when that is longer); then the job fails\n"
         "  --stall-timeout S  fail when the printer takes no data for S seconds (default 60;\n"
         "                    0 waits for ever)\n"
         "  --hosts LIST      the file of hosts, or - for standard input\n"
         "  --parallel N      jobs side by side (default 8; at most 10, one per connection\n"
         "                    slot; the other hosts wait their turn)\n"
         "  --json            one JSON object per line: {\"host\", \"port\", \"ok\", \"bytes\",\n"
         "                    \"seconds\", \"error\", \"sha256\"} (port is the one the job\n"
         "                    went to; error is null when ok; sha256 is the file's SHA-256 as\n"
         "                    the run began)\n"
         "  --resume REPORT   skip the hosts that REPORT (the --json output of an earlier run)\n"
         "                    shows as done with this very file (its size and sha256) on the\n"
         "                    port this run sends to; older reports, without sha256 and port,\n"
         "                    skip nothing; repeatable\n",
         RunSend},
        {"port", "a terminal on a serial or parallel port",
         "Usage: pellmar-cli port NAME [--baud B] [--parity none|even|odd] [--data 7|8]\n"
         "                          [--stop 1|2] [--stall-timeout S]\n"
         "\n"
         "Connects standard input and output to the port NAME (\"COM1:\", \"COM2:\", \"LPT1:\" or\n"
         "\"LPT2:\") until the end of standard input or Ctrl+C. Line settings apply to COM ports;\n"
         "when none is given the port keeps its present settings (otherwise 9600 8N1 is the "
         "base).\n"
         "The device behind a name can be set with PELLMAR_COM1 and its siblings. Ctrl+C with\n"
         "input not yet delivered says how many bytes were left out (exit 1).\n"
         "\n"
         "  --stall-timeout S  fail when the printer takes no data for S seconds (default 60;\n"
         "                    0 waits for ever)\n",
         RunPort},
        {"handshake", "find a parallel printer's channel",
         "Usage: pellmar-cli handshake LPT1:|LPT2:\n"
         "\n"
         "Opens the parallel port with the channel handshake and prints the channel found\n"
         "(0 when the printer offers no matching channel).\n",
         RunHandshake},
    };
    // The vector is returned by reference, never copied. Callers see the same five entries in the
    // order written above, and FindVerb walks them in that order.
    return verbs;
}

// FindVerb matches only exactly and only case-sensitively, by comparing the std::string against
// each entry's C string. It accepts no prefixes, aliases or case folding. "flash" finds the flash
// entry, but "Flash" or "fl" returns nullptr.
const Verb* FindVerb(const std::string& name) {
    // A linear walk is enough for a table of five fixed entries. Two entries with the same name
    // would leave the later one unreachable, because the first match returns.
    for (const auto& verb : Verbs())
        if (name == verb.name)
            return &verb;
    // An unknown or empty name gets nullptr here, and every caller has to test for it before using
    // the result.
    return nullptr;
}

// PrintVerbHelp looks the name up through FindVerb and writes that verb's usage text to standard
// output. It returns kExitOk whether or not the verb exists. For an unknown name nothing at all is
// printed.
int PrintVerbHelp(const std::string& name) {
    // The pointer comes from the static table, so it needs no lifetime handling here.
    const Verb* verb = FindVerb(name);
    // fputs adds no newline. Each usage text ends with its own "\n", so the next output starts on
    // a fresh line.
    if (verb)
        std::fputs(verb->usage, stdout);
    return kExitOk;
}

}  // namespace cli
