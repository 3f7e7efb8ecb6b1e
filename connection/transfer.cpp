// The one transfer path: the file a transfer sends, StartTransfer and CancelTransfer, and the
// feeder worker that hands a stream to a parallel, serial or network slot.
#include "connection/transfer.h"

#include <cstring>
#include <memory>

#include "connection/manager.h"
#include "connection/workers.h"

namespace {

// How long the feeder waits for a block of the source, or for a worker to take a block, before
// it looks at the slot again.
constexpr int kFeedSliceMs = 20;

// A file read to its end.
class FileSource final : public ITransferSource {
public:
    explicit FileSource(platform::Handle h) : m_handle(h) {}
    ~FileSource() override { platform::Close(m_handle); }
    Status Read(void* buffer, std::uint32_t size, std::uint32_t* got, int) override {
        if (!platform::Read(m_handle, buffer, size, got))
            return Status::Error;
        return *got == 0 ? Status::End : Status::Data;
    }

private:
    platform::Handle m_handle;
};

// Feeds a stream to one slot; runs on a worker of the slot's manager.
class Feeder {
public:
    Feeder(CONNECTION_SLOT* slot, std::shared_ptr<ITransferSource> source)
        : m_slot(slot),
          m_claim(slot->nClaim.load(std::memory_order_acquire)),
          m_hWnd(slot->hWndNotify),
          m_source(std::move(source)),
          m_sliceMs(SlotOptions(slot).nWriteSliceMs),
          m_parallel(slot->nType == CONN_PARALLEL),
          m_port(slot->hDevice.load()) {}

    void Run() {
        unsigned char block[kLinkBufferSize];
        while (Sending()) {
            std::uint32_t got = 0;
            switch (m_source->Read(block, sizeof block, &got, kFeedSliceMs)) {
                case ITransferSource::Status::NoData:
                    continue;
                case ITransferSource::Status::End:
                    if (Finish())
                        return;
                    break;  // stopped while the last block waited
                case ITransferSource::Status::Error:
                    return Fail(LinkErrorKind::FileError, "Reading the data to send failed.");
                case ITransferSource::Status::Data:
                    if (!Deliver(block, got))
                        return;
                    break;
            }
        }
        if (!Active())
            return;
        m_slot->bSending = 0;
        m_slot->bCancel = 0;
        ReportLinkError(m_hWnd, LinkErrorKind::Cancelled, kTransferCancelledText);
    }

private:
    bool Active() const { return m_slot->IsActiveFor(m_claim); }
    bool Sending() const {
        return Active() && m_slot->bSending.load() != 0 && m_slot->bCancel.load() == 0;
    }

    // Waits until the slot's worker has taken the waiting block; false when stopped first.
    bool WaitTaken() const {
        while (m_slot->nTxLen.load() != 0) {
            if (!Sending())
                return false;
            g_slotSignal.WaitFor(std::chrono::milliseconds(kFeedSliceMs),
                                 [this] { return m_slot->nTxLen.load() == 0 || !Sending(); });
        }
        return true;
    }

    // Hands one block over, then reports the new total.
    bool Deliver(const unsigned char* block, std::uint32_t n) {
        if (m_parallel) {
            std::uint32_t written = 0;
            if (!platform::WriteAll(m_port, block, n, &written, m_sliceMs,
                                    [this] { return Sending(); })) {
                const int code = platform::LastError();
                Fail(LinkErrorKind::WriteFailed, platform::ErrorText(code), code);
                return false;
            }
            if (written < n)
                return true;  // stopped; the loop sees why
        } else {
            if (!WaitTaken())
                return true;
            std::memcpy(m_slot->TxBuf, block, n);
            m_slot->nTxLen = n;  // after TxBuf: this hands the block over
            if (!WaitTaken())
                return true;
        }
        m_slot->nBytesSent.fetch_add(static_cast<std::int32_t>(n));
        SendLinkMessage(m_hWnd, WM_LINK_PROGRESS, 0, m_slot);
        return true;
    }

    // The end of the stream: once the last block was taken, WM_LINK_DONE. False when stopped
    // first.
    bool Finish() {
        if (!WaitTaken())
            return false;
        m_slot->bSending = 0;
        SendLinkMessage(m_hWnd, WM_LINK_DONE, 0, m_slot);
        return true;
    }

    void Fail(LinkErrorKind kind, std::string text, int code = 0) {
        if (!Active())
            return;
        m_slot->bSending = 0;
        ReportLinkError(m_hWnd, kind, std::move(text), code);
    }

    CONNECTION_SLOT* m_slot;
    std::uint32_t m_claim;
    HWND_NOTIFY m_hWnd;
    std::shared_ptr<ITransferSource> m_source;
    int m_sliceMs;
    bool m_parallel;
    platform::Handle m_port;
};

}  // namespace

CTransferFile::~CTransferFile() {
    platform::Close(m_handle);
}

CTransferFile::CTransferFile(CTransferFile&& other) noexcept
    : m_handle(other.Release()), m_size(other.m_size) {}

CTransferFile& CTransferFile::operator=(CTransferFile&& other) noexcept {
    if (this != &other) {
        platform::Close(m_handle);
        m_size = other.m_size;
        m_handle = other.Release();
    }
    return *this;
}

CTransferFile CTransferFile::Open(const std::string& path, LINK_ERROR* error) {
    CTransferFile file;
    file.m_handle = platform::OpenFileForReading(path);
    if (file.m_handle == platform::kInvalidHandle) {
        if (error)
            *error = MakeLinkError(LinkErrorKind::FileError,
                                   "Cannot open the file \"" + path + "\".", platform::LastError());
        return file;
    }
    file.m_size = platform::FileSize(file.m_handle);
    return file;
}

platform::Handle CTransferFile::Release() {
    platform::Handle h = m_handle;
    m_handle = platform::kInvalidHandle;
    return h;
}

bool CConnectionManager::CanTransfer(CONNECTION_SLOT* slot) {
    if (!slot || slot->pManager.load() != this || slot->bActive.load() == 0) {
        ReportLinkError(slot ? slot->hWndNotify : nullptr, LinkErrorKind::BadRequest,
                        "The connection is not open.");
        return false;
    }
    if (slot->bSending.load() != 0 || slot->nSourceOwner.load() != 0) {
        ReportLinkError(slot->hWndNotify, LinkErrorKind::Busy,
                        "A transfer is already running on this connection.");
        return false;
    }
    return true;
}

bool CConnectionManager::StartTransfer(CONNECTION_SLOT* slot, CTransferFile file) {
    if (!file.IsOpen() || !CanTransfer(slot))
        return false;
    const std::int64_t size = file.Size();
    if (slot->nType != CONN_USB) {
        if (!StartTransfer(slot, std::make_unique<FileSource>(file.Release())))
            return false;
        slot->nSourceSize.store(size);
        return true;
    }
    slot->nSourceSize.store(size);
    slot->bCancel = 0;
    slot->hSourceFile.store(file.Release(), std::memory_order_release);
    slot->nSourceOwner.store(slot->nClaim.load());
    slot->bSending = 1;
    return true;
}

bool CConnectionManager::StartTransfer(CONNECTION_SLOT* slot,
                                       std::unique_ptr<ITransferSource> source) {
    if (!CanTransfer(slot))
        return false;
    if (slot->nType == CONN_USB || !source) {
        ReportLinkError(slot->hWndNotify, LinkErrorKind::BadRequest,
                        "This connection sends files only.");
        return false;
    }
    if (slot->nType == CONN_PARALLEL)
        SharePortHandle(slot->hDevice.load(), 1);
    slot->nBytesSent.store(0);
    slot->nSourceSize.store(-1);
    slot->bCancel = 0;
    slot->bSending = 1;
    std::shared_ptr<ITransferSource> shared(std::move(source));
    const bool parallel = slot->nType == CONN_PARALLEL;
    const platform::Handle port = slot->hDevice.load();
    StartWorker([this, slot, shared, parallel, port] {
        Feeder(slot, shared).Run();
        if (parallel)
            ReleasePortHandle(port);
    });
    return true;
}

void CConnectionManager::CancelTransfer(CONNECTION_SLOT* slot) {
    if (slot && slot->pManager.load() == this && slot->bActive.load() != 0)
        slot->bCancel = 1;
}
