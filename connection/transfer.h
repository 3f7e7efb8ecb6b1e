// Sending a file or a stream over an open connection: the one way every front end and test does
// it. A flash file is opened once (CTransferFile) before any printer is, and handed to
// CConnectionManager::StartTransfer with the slot that OpenConnection returned; a stream (standard
// input, say) comes through ITransferSource. The slot's window then gets:
//   WM_LINK_PROGRESS (sent)  after every chunk or block the device or worker took; the running
//                            total is in the slot's nBytesSent while the handler runs;
//   WM_LINK_DONE (sent)      when the whole file or stream has been handed over;
//   WM_LINK_ERROR (posted)   on a failure, or kind Cancelled after CancelTransfer; the record is
//                            in g_strLinkError.
// USB slots stream the file through their send thread (hSourceFile, then bSending); parallel,
// serial and network slots get a feeder worker that hands the data over in blocks of up to 1024
// bytes (TxBuf, then nTxLen; a parallel port is written directly). Front ends never touch a
// slot's handles or buffers.
#pragma once

#include <cstdint>
#include <string>

#include "connection/slots.h"
#include "platform/platform.h"

// A file opened for reading, once, for one transfer. Move-only; closes the file unless a transfer
// took it.
class CTransferFile {
public:
    CTransferFile() = default;
    ~CTransferFile();
    CTransferFile(CTransferFile&& other) noexcept;
    CTransferFile& operator=(CTransferFile&& other) noexcept;
    CTransferFile(const CTransferFile&) = delete;
    CTransferFile& operator=(const CTransferFile&) = delete;

    // Opens the file. On failure the result is not open and *error (when given) holds kind
    // FileError, the system's code and its reason.
    static CTransferFile Open(const std::string& path, LINK_ERROR* error = nullptr);

    bool IsOpen() const { return m_handle != platform::kInvalidHandle; }
    // The size in bytes when it was opened (-1: unknown).
    std::int64_t Size() const { return m_size; }
    // Which file it is, and its size and time now.
    platform::FileStamp Stamp() const { return platform::StampOf(m_handle); }
    // Hands the handle over; the file is no longer closed by this object.
    platform::Handle Release();

private:
    platform::Handle m_handle = platform::kInvalidHandle;
    std::int64_t m_size = -1;
};

// A stream of bytes to send, read by the feeder worker on its own thread.
class ITransferSource {
public:
    enum class Status { Data, NoData, End, Error };
    virtual ~ITransferSource() = default;
    // Reads at most `size` bytes, waiting at most waitMs for the first. Data: *got > 0 bytes.
    // NoData: nothing came in time. End: the stream is over. Error: platform::LastError() tells
    // why.
    virtual Status Read(void* buffer, std::uint32_t size, std::uint32_t* got, int waitMs) = 0;
};
