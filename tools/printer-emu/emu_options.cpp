// Parses the emulator program's options.
#include "emu_options.h"

#include <cerrno>
#include <cstdlib>

namespace emu {
namespace {

// Accepts only a whole base-10 number of at least min: "12x", "" and "-1" (with min 0) fail, and
// so does a value that overflows long long (errno set).
bool ParseInt(const char* text, long long min, long long* out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno || !end || *end || end == text || v < min)
        return false;
    *out = v;
    return true;
}

// Applies one option that takes a value; returns a problem text or "".
std::string ApplyValue(const std::string& arg, const char* value, bool allowLink, CommandLine* cl) {
    EmulatorOptions& o = cl->options;
    // Text options are matched first. Every other name needs a numeric value before the name
    // itself is checked, so "--bogus x" is reported as a bad number while "--bogus 5" is reported
    // as unknown. The range limits sit inside the conditions, so "--reply-pieces 65" or "--tcp
    // 70000" ends in "unknown option". "--link" without allowLink takes the numeric path in the
    // same way.
    long long n = 0;
    if (arg == "--link" && allowLink)
        cl->link = value;
    else if (arg == "--text1")
        o.protocol.text1 = value;
    else if (arg == "--text3")
        o.protocol.text3 = value;
    else if (arg == "--record")
        o.recordPath = value;
    else if (arg == "--channels") {
        if (!ParseChannels(value, &o.protocol.channels))
            return std::string("bad channel list \"") + value + "\"";
    } else if (!ParseInt(value, 0, &n))
        return arg + " wants a number of 0 or more, not \"" + value + "\"";
    else if (arg == "--silent-queries")
        o.protocol.silentQueries = static_cast<int>(n);
    else if (arg == "--reply-pieces" && n >= 1 && n <= 64)
        o.protocol.replyPieces = static_cast<int>(n);
    else if (arg == "--stall-after")
        o.stallAfter = n;
    else if (arg == "--reply-delay-ms")
        o.protocol.replyDelayMs = static_cast<int>(n);
    else if (arg == "--accept-delay-ms")
        o.acceptDelayMs = static_cast<int>(n);
    else if (arg == "--hang-up-after")
        o.hangUpAfter = n;
    else if (arg == "--tcp" && n <= 65535)
        o.tcpPort = static_cast<int>(n);
    else
        return "unknown option " + arg;
    return "";
}

}  // namespace

// The loop stops at the first problem. --help and --version return at once and ignore whatever
// follows, but a problem found earlier has already ended the loop. Options that take a value
// consume the next argument.
CommandLine ParseCommandLine(int argc, char** argv, bool allowLink) {
    CommandLine cl;
    for (int i = 1; i < argc && cl.problem.empty(); ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
            return cl;
        }
        if (arg == "--version") {
            cl.version = true;
            return cl;
        }
        if (arg == "--garbage")
            cl.options.protocol.garbage = true;
        else if (arg == "--record-all")
            cl.options.protocol.recordAll = true;
        else if (i + 1 >= argc)
            cl.problem = arg + " needs a value (or is unknown)";
        else
            cl.problem = ApplyValue(arg, argv[++i], allowLink, &cl);
    }
    return cl;
}

}  // namespace emu
