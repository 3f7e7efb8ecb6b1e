// The Win32 platform layer on its own: failed opens and their codes and texts, exclusive opens,
// bounded reads and failing writes on named-pipe devices.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/pipe_device.h"
#include "support/temp_file.h"
#include "win32/identity_responder.h"

namespace {

// A path that cannot be opened, with the Win32 code the open must leave.
struct OpenFailureCase {
    const char* path;
    int code;
};

// The last error is zeroed before each case, so a stale code cannot pass. The system text must be
// non-empty, must not be the "Unknown error" fallback, and must carry no trailing newline.
TEST(Win32Open, FailedOpenGivesCodeAndSystemText) {
    const OpenFailureCase cases[] = {
        {"pellmar-no-such-device", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\pipe\\pellmar-no-such-pipe", ERROR_FILE_NOT_FOUND},
        {"pellmar-no-such-folder\\device", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        platform::SetLastError(0);
        EXPECT_EQ(platform::OpenDevice(c.path), platform::kInvalidHandle) << c.path;
        EXPECT_EQ(platform::LastError(), c.code) << c.path;
        const std::string text = platform::ErrorText(platform::LastError());
        EXPECT_FALSE(text.empty()) << c.path;
        EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
        EXPECT_NE(text.back(), '\n') << c.path;
    }
    EXPECT_EQ(platform::OpenFileForReading("pellmar-no-such-file"), platform::kInvalidHandle);
    EXPECT_EQ(platform::LastError(), ERROR_FILE_NOT_FOUND);
}

// A second open of the same path fails with ERROR_SHARING_VIOLATION, which IsDeviceBusy counts as
// busy; once the first handle is closed, the path opens again.
TEST(Win32Open, DeviceIsOpenedWithoutSharing) {
    TempFile file(PatternBytes(10));
    platform::Handle first = platform::OpenDevice(file.Path());
    ASSERT_NE(first, platform::kInvalidHandle) << platform::LastError();
    EXPECT_EQ(platform::OpenDevice(file.Path()), platform::kInvalidHandle);
    EXPECT_EQ(platform::LastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(platform::IsDeviceBusy(platform::LastError()));
    platform::Close(first);
    platform::Handle again = platform::OpenDevice(file.Path());
    EXPECT_NE(again, platform::kInvalidHandle);
    platform::Close(again);
}

TEST(Win32Open, FileSizeAndReadToEnd) {
    const auto bytes = PatternBytes(10000);
    TempFile file(bytes);
    platform::Handle h = platform::OpenFileForReading(file.Path());
    ASSERT_NE(h, platform::kInvalidHandle);
    EXPECT_EQ(platform::FileSize(h), 10000);
    std::vector<std::uint8_t> all;
    std::uint8_t buf[4096];
    std::uint32_t got = 0;
    // 10000 bytes in 4096-byte reads take three reads (4096, 4096, 1808); the fourth read returns
    // zero and ends the loop. The cap of 10 guards against a read that never ends.
    for (int i = 0; i < 10 && platform::Read(h, buf, sizeof buf, &got) && got > 0; ++i)
        all.insert(all.end(), buf, buf + got);
    EXPECT_EQ(all, bytes);
    platform::Close(h);
}

TEST(Win32Open, DirectoryIsNoFile) {
    EXPECT_EQ(platform::OpenFileForReading("."), platform::kInvalidHandle);
    // "." opens as a directory, and that is reported with kErrIsDirectory rather than a plain
    // Win32 code.
    EXPECT_EQ(platform::LastError(), platform::kErrIsDirectory);
}

// Only a file on a disk is a source: a pipe or a character device (NUL, a console) has no end
// and no size, and is refused with a code that says what it is.
TEST(Win32Open, PipesAndDevicesAreNoSource) {
    PipeDevice pipe(AnswerIdentity("Acme", "Laser 9"));
    struct Case {
        std::string path;
        int code;
    };
    for (const Case& c :
         {Case{pipe.Path(), platform::kErrIsPipe}, Case{"NUL", platform::kErrIsDevice}}) {
        EXPECT_EQ(platform::OpenFileForReading(c.path), platform::kInvalidHandle) << c.path;
        EXPECT_EQ(platform::LastError(), c.code) << c.path;
        EXPECT_TRUE(platform::IsNotRegularFile(c.code));
    }
    EXPECT_EQ(platform::ErrorText(platform::kErrIsPipe), "Is a pipe (FIFO), not a file");
}

// Two stamps of an unchanged file are equal. After 4 bytes are appended through a second handle,
// the size reads 5004 and the stamp differs. If the second handle cannot be opened, the growth
// checks are skipped.
TEST(Win32Open, StampShowsAFileThatGrew) {
    TempFile file(PatternBytes(5000));
    platform::Handle h = platform::OpenFileForReading(file.Path());
    ASSERT_NE(h, platform::kInvalidHandle);
    const platform::FileStamp before = platform::StampOf(h);
    EXPECT_EQ(before.size, 5000);
    EXPECT_EQ(platform::StampOf(h), before);
    HANDLE writer =
        ::CreateFileA(file.Path().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writer != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        ::WriteFile(writer, "more", 4, &n, nullptr);
        ::CloseHandle(writer);
        EXPECT_EQ(platform::StampOf(h).size, 5004);
        EXPECT_NE(platform::StampOf(h), before);
    }
    platform::Close(h);
}

TEST(Win32PipeIo, ReadFromSilentDeviceEndsEmptyAndAnswerArrives) {
    PipeDevice device(AnswerIdentity("ACME", "LX-500"));
    platform::Handle h = platform::OpenDevice(device.Path());
    ASSERT_NE(h, platform::kInvalidHandle) << platform::LastError();
    std::uint8_t buf[1024];
    // got starts at 99 to prove that a 50 ms read with nothing to receive writes zero and still
    // succeeds.
    std::uint32_t got = 99;
    EXPECT_TRUE(platform::Read(h, buf, sizeof buf, &got, 50));
    EXPECT_EQ(got, 0u);

    const auto request = IdentificationRequest();
    std::uint32_t written = 0;
    ASSERT_TRUE(
        platform::Write(h, request.data(), static_cast<std::uint32_t>(request.size()), &written));
    EXPECT_EQ(written, request.size());
    const auto expected = IdentityReply("ACME", "LX-500");
    std::vector<std::uint8_t> reply;
    // The reply can arrive in pieces, so reads repeat until it is complete, up to 200 reads of 50
    // ms each.
    for (int i = 0; i < 200 && reply.size() < expected.size(); ++i) {
        ASSERT_TRUE(platform::Read(h, buf, sizeof buf, &got, 50));
        reply.insert(reply.end(), buf, buf + got);
    }
    EXPECT_EQ(reply, expected);
    platform::Close(h);
}

TEST(Win32PipeIo, DeviceThatHangsUpFailsReadsAndWritesWithItsCode) {
    PipeDevice device;
    platform::Handle h = platform::OpenDevice(device.Path());
    ASSERT_NE(h, platform::kInvalidHandle);
    std::uint32_t written = 0;
    ASSERT_TRUE(platform::Write(h, "abc", 3, &written));
    ASSERT_TRUE(device.WaitForBytes(3));
    device.HangUp();

    // The write fails once the device side is gone (bounded: the device went within seconds).
    bool failed = false;
    // The disconnect may not show at once, so the write is retried every 10 ms, up to 500 times
    // (about five seconds).
    for (int i = 0; i < 500 && !failed; ++i) {
        failed = !platform::Write(h, "abc", 3, &written);
        if (!failed)
            platform::SleepMs(10);
    }
    ASSERT_TRUE(failed);
    // The device side disconnected its end of the pipe.
    const int code = platform::LastError();
    EXPECT_EQ(code, ERROR_PIPE_NOT_CONNECTED);
    std::uint8_t buf[16];
    std::uint32_t got = 0;
    // After the hang-up, reads fail as well and set a nonzero code.
    EXPECT_FALSE(platform::Read(h, buf, sizeof buf, &got, 50));
    EXPECT_NE(platform::LastError(), 0);
    EXPECT_FALSE(platform::ErrorText(code).empty());
    platform::Close(h);
    // Unplugged: the path is gone (Wine may still open it for a moment after the hang-up).
    int openCode = 0;
    // Opens are retried until one fails; that failure's code must be ERROR_FILE_NOT_FOUND.
    for (int i = 0; i < 500 && openCode == 0; ++i) {
        const platform::Handle again = platform::OpenDevice(device.Path());
        if (again == platform::kInvalidHandle) {
            openCode = platform::LastError();
        } else {
            platform::Close(again);
            platform::SleepMs(10);
        }
    }
    EXPECT_EQ(openCode, ERROR_FILE_NOT_FOUND);
}

}  // namespace
