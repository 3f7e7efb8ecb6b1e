// Opening the source of a transfer: only regular files, never waiting for a pipe's writer, and a
// stamp that shows whether the file changed while it was being sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "platform/platform.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;

class SourceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/pellmar-source-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override {
        for (const char* n : {"/fifo", "/socket"}) ::unlink((m_dir + n).c_str());
        ::rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

// Opens on another thread, so that an open that hangs fails the test instead of holding it.
platform::Handle OpenBounded(const std::string& path, int* error) {
    auto opened = std::async(std::launch::async, [path, error] {
        platform::Handle h = platform::OpenFileForReading(path);
        *error = platform::LastError();
        return h;
    });
    if (opened.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << path << ": the open did not return";
        std::abort();  // the open is stuck in the kernel; nothing else can end it
    }
    return opened.get();
}

TEST_F(SourceFileTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = m_dir + "/socket";
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {m_dir, platform::kErrIsDirectory},
        {fifo, platform::kErrIsPipe},  // no writer: must not wait for one
        {"/dev/zero", platform::kErrIsDevice},
        {"/dev/null", platform::kErrIsDevice},
        {socketPath, platform::kErrNotRegularFile},
        {m_dir + "/missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int error = 0;
        EXPECT_EQ(OpenBounded(c.path, &error), platform::kInvalidHandle);
        EXPECT_EQ(error, c.code);
        EXPECT_EQ(platform::IsNotRegularFile(error), c.code != ENOENT);
    }
    ::close(s);
    // Each has a text of its own that says what the path is.
    EXPECT_EQ(platform::ErrorText(platform::kErrIsDirectory), "Is a directory, not a file");
    EXPECT_EQ(platform::ErrorText(platform::kErrIsPipe), "Is a pipe (FIFO), not a file");
    EXPECT_EQ(platform::ErrorText(platform::kErrIsDevice), "Is a device, not a file");
    EXPECT_EQ(platform::ErrorText(platform::kErrNotRegularFile), "Is not a regular file");
    EXPECT_EQ(platform::ErrorText(platform::kErrFileChanged),
              "The file changed while it was being sent");
}

TEST_F(SourceFileTest, RegularFileOpensAndReadsToItsEnd) {
    TempFile file(PatternBytes(10000));
    platform::Handle h = platform::OpenFileForReading(file.Path());
    ASSERT_NE(h, platform::kInvalidHandle);
    EXPECT_EQ(platform::FileSize(h), 10000);
    EXPECT_EQ(::fcntl(static_cast<int>(h), F_GETFL) & O_NONBLOCK, 0);
    std::uint8_t buffer[4096];
    std::uint32_t got = 0, total = 0;
    while (platform::Read(h, buffer, sizeof buffer, &got) && got != 0) total += got;
    EXPECT_EQ(total, 10000u);
    platform::Close(h);
}

TEST_F(SourceFileTest, StampShowsAFileThatChangedWhileOpen) {
    TempFile file(PatternBytes(5000));
    platform::Handle h = platform::OpenFileForReading(file.Path());
    ASSERT_NE(h, platform::kInvalidHandle);
    const platform::FileStamp before = platform::StampOf(h);
    EXPECT_EQ(before.size, 5000);
    EXPECT_EQ(platform::StampOf(h), before);  // unchanged: the same stamp

    std::ofstream(file.Path(), std::ios::binary | std::ios::app) << "more";
    const platform::FileStamp grown = platform::StampOf(h);
    EXPECT_EQ(grown.size, 5004);
    EXPECT_NE(grown, before);

    // Rewritten to the same size: the modification time tells.
    ::truncate(file.Path().c_str(), 5000);
    timespec later[2] = {{0, UTIME_OMIT}, {before.modified / 1000000000 + 10, 0}};
    ::utimensat(AT_FDCWD, file.Path().c_str(), later, 0);
    const platform::FileStamp rewritten = platform::StampOf(h);
    EXPECT_EQ(rewritten.size, 5000);
    EXPECT_NE(rewritten, before);
    platform::Close(h);

    EXPECT_EQ(platform::StampOf(platform::kInvalidHandle).size, -1);
}

}  // namespace
