// pellmar-cli.exe run as its own process under Windows against named-pipe printers: listing finds
// them through the user's device paths, and a flash file arrives whole.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/pipe_device.h"
#include "support/tcp_listener.h"
#include "support/temp_file.h"
#include "win32/identity_responder.h"
#include "win32/run_process.h"

namespace {

// Path of the command-line program, taken from the PELLMAR_CLI_EXE build macro; every test here
// starts it as a separate process, and the version test reads its resources from the same file.
const std::string kCli = PELLMAR_CLI_EXE;

// The answering pipe must be listed as its two identity texts joined by a space, then a tab, then
// its path; the silent pipe must not appear anywhere in the output, not even in a message.
TEST(Win32Cli, ListShowsNamedPipePrinters) {
    PipeDevice printer(AnswerIdentity("ACME", "LX-500"));
    PipeDevice silent;
    ProcessResult r =
        RunProcess(kCli, {"list", "--device", printer.Path(), "--device", silent.Path()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("ACME LX-500\t" + printer.Path()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(silent.Path()), std::string::npos) << r.out;
}

TEST(Win32Cli, FlashFileArrivesWhole) {
    PipeDevice printer(AnswerIdentity("ACME", "LX-500"));
    const auto bytes = PatternBytes(300000, 42);
    TempFile file(bytes);
    // The printer is picked by the same "ACME LX-500" name that listing prints, and --pace-ms is
    // set to zero.
    ProcessResult r = RunProcess(kCli, {"flash", file.Path(), "--printer", "ACME LX-500",
                                        "--device", printer.Path(), "--pace-ms", "0"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("Sent 300000 bytes to ACME LX-500"), std::string::npos) << r.out;
    // Discovery's identification, then the file, byte for byte.
    auto expected = IdentificationRequest();
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(printer.WaitForBytes(expected.size()));
    EXPECT_TRUE(printer.Received() == expected);
    // Two opens: one for discovery's identification and one for the file, which is why the
    // expected bytes are the request followed by the whole file.
    EXPECT_EQ(printer.Openers(), 2);
}

TEST(Win32Cli, FlashToPrinterThatHangsUpFails) {
    PipeDevice printer(AnswerIdentity("ACME", "LX-500"));
    // The pipe accepts the whole identification request and then 20000 file bytes before it
    // disconnects, so the 1 MiB file fails partway through the write.
    printer.HangUpAfter(IdentificationRequest().size() + 20000);
    TempFile file(PatternBytes(1 << 20, 7));
    ProcessResult r =
        RunProcess(kCli, {"flash", file.Path(), "--device", printer.Path(), "--pace-ms", "0"});
    ASSERT_TRUE(r.finished);
    // A write failure exits with 1, and stderr names the Win32 code the write got.
    EXPECT_EQ(r.exitCode, 1u) << r.out << r.err;
    EXPECT_NE(
        r.err.find("Write failed with error code " + std::to_string(ERROR_PIPE_NOT_CONNECTED)),
        std::string::npos)
        << r.err;
}

// A missing source file exits with 3, which is not the 1 of a failed write, and it still leaves a
// message on stderr.
TEST(Win32Cli, MissingFileIsNotFound) {
    PipeDevice printer(AnswerIdentity("ACME", "LX-500"));
    ProcessResult r =
        RunProcess(kCli, {"flash", "pellmar-no-such-file.fla", "--device", printer.Path()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3u) << r.err;
    EXPECT_FALSE(r.err.empty());
}

TEST(Win32Cli, SendDeliversTheJobToALoopbackPrinter) {
    TcpListener printer("OK\r\n");
    const auto bytes = PatternBytes(20000, 5);
    TempFile file(bytes);
    ProcessResult r = RunProcess(kCli, {"send", "127.0.0.1", file.Path(), "--port",
                                        std::to_string(printer.Port()), "--idle-timeout", "0"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // The bytes can reach the listener's record after the program has exited, so the comparison is
    // polled rather than made once.
    EXPECT_TRUE(printer.WaitUntil(
        [&] { return printer.AllReceived() == std::string(bytes.begin(), bytes.end()); }));
    EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out;
}

TEST(Win32Cli, PortPassesStandardInputToTheSerialDevice) {
    PipeDevice device;
    // The child inherits this process's environment, so this variable points the program's COM1:
    // at the pipe.
    ASSERT_EQ(_putenv(("PELLMAR_COM1=" + device.Path()).c_str()), 0);
    ProcessResult r = RunProcess(kCli, {"port", "COM1:"}, "hello printer\n");
    // Cleared before the assertions, so that a failing check cannot leave COM1 redirected for
    // later tests.
    _putenv("PELLMAR_COM1=");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // 14 is the length of "hello printer\n".
    ASSERT_TRUE(device.WaitForBytes(14));
    const auto received = device.Received();
    EXPECT_EQ(std::string(received.begin(), received.end()), "hello printer\n");
}

TEST(Win32Cli, ProgramCarriesVersionInformationAndIcon) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(kCli.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoA(kCli.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The root block "\\" yields VS_FIXEDFILEINFO, where dwFileVersionMS holds the first two parts
    // of the version (high word, then low word) and dwFileVersionLS holds the last two.
    ASSERT_TRUE(::VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    // The resource keeps the program's own file version, 1.0.0.1.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1u);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 0u);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 0u);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 1u);

    // Loading it as a data file maps the resources without running any of the program's code.
    HMODULE module = ::LoadLibraryExA(kCli.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    // Resource type 14 is RT_GROUP_ICON, so this requires a group icon with ID 128.
    EXPECT_NE(::FindResourceA(module, MAKEINTRESOURCEA(128), MAKEINTRESOURCEA(14)), nullptr);
    ::FreeLibrary(module);
}

}  // namespace
