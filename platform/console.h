// Console services for the command-line front end: whether a standard stream is a terminal, the
// interrupt key (Ctrl+C), binary standard streams and bounded reads of standard input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum class StdStream { Input, Output, Error };

// True when the stream is attached to an interactive terminal (not a file or a pipe).
bool IsTerminal(StdStream stream);

// From now on Ctrl+C (and a polite termination request) no longer ends the process at once: it
// only sets a flag that InterruptRequested() reports, so the program can stop cleanly. A second
// Ctrl+C ends the process the ordinary way.
void CatchInterrupt();
bool InterruptRequested();

// Standard input and output pass bytes unchanged (no line-ending translation).
void SetBinaryStandardStreams();

// Standard streams the program was started without (closed descriptors) are opened on the null
// device: standard input reads as empty, and writing to a missing output fails as before. Without
// this the first file, device or connection the program opened would take their place, and what
// is meant for standard output would go to a printer.
void KeepStandardStreamsTaken();

// From now on writing to a pipe whose reader has gone fails with an error (which the program
// reports) instead of ending the process at once.
void IgnoreBrokenPipe();

// Writes size bytes to standard output, after what the C library still holds for it. A reader that
// takes nothing must not hold a Ctrl+C up: where the system allows, the wait for it goes in short
// slices and ends once InterruptRequested(). Returns the bytes written: fewer when interrupted, or
// when writing failed (stdout's error flag is then set, as for any other failed write to it).
std::size_t WriteStandardOutput(const void* data, std::size_t size);

// The bytes standard input holds that have not been read yet: the rest of a file, or what waits
// in a pipe. -1 when that cannot be known (a terminal, say).
std::int64_t StandardInputPending();

enum class InputStatus { Data, NoData, End, Error };

// One read of standard input, waiting at most timeoutMs for the first byte. Data: *got > 0 bytes
// came. NoData: nothing came in time. End: end of input. Error: LastError() tells why.
InputStatus ReadStandardInput(void* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs);

}  // namespace platform
