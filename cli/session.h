// What every verb shares: exit codes, error output, starting and stopping the connection module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/manager.h"

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // the operation failed
inline constexpr int kExitUsage = 2;     // bad usage
inline constexpr int kExitNotFound = 3;  // the named printer, port or file was not found or opened

inline constexpr const char* kProgramName = "pellmar-cli";

// Prints "pellmar-cli: <what>" and, when given, a second line with what to do, on stderr. Every
// line is shown in its printable form (no control character reaches the terminal).
void PrintError(const std::string& what, const std::string& hint = {});

// A text for people that may hold names from outside (a printer's name, a path, a host): each of
// `names` found in it is replaced by its printable form (so a line break inside a name stays in
// its line), then every line of the text is made printable.
std::string ShownText(std::string text, const std::vector<std::string>& names = {});

// Says on stderr why each device path that discovery was offered was not listed (busy, no
// permission, a directory, no answer, too long, left out of a full table), and how many were
// left out when the table was full. Prints nothing when every path was listed.
void ReportSkippedDevices(const CConnectionManager& manager);
// "LPT1" for "LPT1:", so that a message's own colon does not double the name's.
std::string PortLabel(const std::string& name);

// A usage mistake: the reason and a pointer to the verb's help. Returns kExitUsage.
int UsageError(const std::string& verb, const std::string& reason);

// Creates the connection manager with `options`, the user's device paths (--device) and whether
// to discover; without discovery no printer is probed.
std::unique_ptr<CConnectionManager> StartModule(const std::vector<std::string>& devicePaths,
                                                bool discover, MANAGER_OPTIONS options = {});

// Releases every slot and waits, bounded, until the workers have ended. False (and said on
// stderr) when one has not.
bool StopModule(CConnectionManager& manager);

// The exit code for a failure of the module, chosen by its kind alone.
int ExitCodeFor(LinkErrorKind kind);

// Takes the WM_LINK_ERROR that a failed OpenConnection posted and returns its failure.
LINK_ERROR TakeOpenError();

// Opens the file to send, once (a folder is refused). On failure says so on stderr, naming it
// `what`, and returns a file that is not open.
CTransferFile OpenSourceFile(const std::string& path, const std::string& what);
// The file of a network print job: as OpenSourceFile, and an empty file is refused too (a job
// connects only to send bytes, so an empty one could never be confirmed).
CTransferFile OpenJobFile(const std::string& path);

// "1.5 MiB", "512 B": a byte count for people.
std::string HumanBytes(double bytes);
// "1:05" or "1:02:03".
std::string HumanDuration(double seconds);

}  // namespace cli
