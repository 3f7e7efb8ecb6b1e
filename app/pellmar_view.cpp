// The flash form's behaviour: START, the file dialog, and the handlers of the connection module's
// progress, done and error messages.
#include "app/pellmar_view.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "app/file_dialogs.h"
#include "app/message_box.h"
#include "app/resource_ids.h"
#include "app/strings.h"
#include "connection/discovery.h"
#include "connection/display_text.h"
#include "connection/transfer.h"
#include "platform/device_id.h"

CONNECTION_SLOT* g_pActiveSlot = nullptr;

namespace {

// Longest file name START takes from the box, and the longest text a cancelled dialog leaves.
constexpr int kMaxStartName = 80;
constexpr int kMaxKeptName = 79;
// How long stopping waits for the workers to end.
constexpr int kStopWaitMs = 5000;
// How often a printer table that came during a transfer looks again whether the transfer ended.
constexpr int kPendingRetryMs = 200;
// The counter and the bar are drawn at most this often; a total is never shown later than this.
constexpr int kDrawIntervalMs = 50;

std::string EntryName(const USB_PRINTER_ENTRY& printer) {
    return std::string(printer.szName, qstrnlen(printer.szName, sizeof printer.szName));
}

std::string EntryPath(const USB_PRINTER_ENTRY& printer) {
    return std::string(printer.szPath, qstrnlen(printer.szPath, sizeof printer.szPath));
}

// A list entry: the name in its printable form; printers that share a name are told apart by
// their device paths.
QString ListEntry(const std::vector<USB_PRINTER_ENTRY>& printers, std::size_t row) {
    const std::string name = EntryName(printers[row]);
    std::string shown = DisplayText(name);
    const auto named =
        std::count_if(printers.begin(), printers.end(),
                      [&](const USB_PRINTER_ENTRY& p) { return EntryName(p) == name; });
    if (named > 1)
        shown += "  (" + DisplayText(EntryPath(printers[row])) + ")";
    return QString::fromUtf8(shown.c_str());
}

// A text of the module for a message box: a printer name in it (which may hold a line break of
// its own) in its printable form, then every line of the text.
QString ShownText(std::string text, const std::string& name) {
    return QString::fromUtf8(DisplayTextWithNames(std::move(text), {name}).c_str());
}

// The smallest shift that brings a size into the bar's range (an int).
int RangeShift(std::int64_t size) {
    int shift = 0;
    while ((size >> shift) > INT_MAX) ++shift;
    return shift;
}

// The tool tip of a printer in the list: the device ID it gives, then its device path.
QString PrinterToolTip(const char* path) {
    const auto id = platform::ReadDeviceId(path);
    // Both come from outside: shown in their printable form.
    return QStringLiteral("Device ID: %1\nPath: %2")
        .arg(id ? QString::fromUtf8(DisplayText(*id).c_str()) : QStringLiteral("(none)"),
             QString::fromUtf8(DisplayText(path).c_str()));
}

}  // namespace

CPellmarView::CPellmarView(CConnectionManager& manager, QWidget* parent)
    : QWidget(parent), m_manager(manager) {
    CreateControls();
    connect(m_btnStart, &QPushButton::clicked, this, &CPellmarView::OnStart);
    connect(static_cast<QPushButton*>(GetDlgItem(IDC_BROWSE)), &QPushButton::clicked, this,
            &CPellmarView::OnBrowseFiles);
    connect(m_cboPrinters, &QComboBox::activated, this, [this] { OnSelendokPrinterList(); });
    connect(m_edtFileName, &QLineEdit::textEdited, this, [this] { OnUpdateFilename(); });
    connect(this, &CPellmarView::TransferEnded, this, &CPellmarView::ApplyPendingPrinters,
            Qt::QueuedConnection);
    m_drawTimer.setSingleShot(true);
    connect(&m_drawTimer, &QTimer::timeout, this, [this] { DrawProgress(); });
}

CPellmarView::~CPellmarView() {
    // The watch's callback posts to this view: it ends first.
    m_watch.reset();
    // The workers report to this view: none may outlive it. Stopping is bounded (a blocked
    // device write gives up within a write slice), so this ends.
    if (IsTransferRunning() && !StopTransfers())
        WaitForWorkersHandlingEvents(QDeadlineTimer(QDeadlineTimer::Forever));
}

void CPellmarView::DoDataExchange() {
    m_edtFileName->setText(m_strFileName);
    const int row =
        m_strPrinter.isEmpty() ? -1 : m_cboPrinters->findText(m_strPrinter, Qt::MatchStartsWith);
    if (row >= 0)
        m_cboPrinters->setCurrentIndex(row);
    else
        m_cboPrinters->setEditText(m_strPrinter);
    m_edtBytesSent->setText(QString::number(m_lBytesSent));
}

void CPellmarView::OnInitialUpdate() {
    DoDataExchange();
    // A second run must not append the printers again: row i of the list is row i of the table.
    m_printers = UsbPrintersSnapshot();
    m_bPrintersPending = false;
    FillPrinterList(QString());
    m_cboPrinters->setEnabled(true);
}

// Fills the list from m_printers and selects the printer named `keep` (else the first).
void CPellmarView::FillPrinterList(const QString& keep) {
    m_cboPrinters->clear();
    int kept = -1;
    for (std::size_t i = 0; i < m_printers.size(); ++i) {
        const QString text = ListEntry(m_printers, i);
        const int row = static_cast<int>(i);
        m_cboPrinters->addItem(text);
        m_cboPrinters->setItemData(row, PrinterToolTip(m_printers[i].szPath), Qt::ToolTipRole);
        if (kept < 0 && !keep.isEmpty() && text == keep)
            kept = row;
    }
    const int selected = kept >= 0 ? kept : (m_printers.empty() ? -1 : 0);
    m_cboPrinters->setCurrentIndex(selected);
    if (selected < 0)
        m_cboPrinters->setEditText(QString());
}

bool CPellmarView::StartPrinterWatch() {
    m_watch = std::make_unique<CPrinterWatch>(m_manager);
    return m_watch->Start([this](const std::vector<PrinterChange>& changes,
                                 const std::vector<USB_PRINTER_ENTRY>& table) {
        if (m_bClosing.load())
            return;
        QMetaObject::invokeMethod(
            this, [this, changes, table] { ApplyPrinterTable(table, changes); },
            Qt::QueuedConnection);
    });
}

void CPellmarView::ApplyPrinterTable(const std::vector<USB_PRINTER_ENTRY>& table,
                                     const std::vector<PrinterChange>& changes) {
    m_pendingPrinters = table;
    m_pendingChanges.insert(m_pendingChanges.end(), changes.begin(), changes.end());
    m_bPrintersPending = true;
    if (!IsTransferRunning() && m_cboPrinters->isEnabled())
        ApplyPendingPrinters();
}

// Shows the table that waited, unless a transfer still runs (then a little later).
void CPellmarView::ApplyPendingPrinters() {
    if (!m_bPrintersPending || m_bClosing.load())
        return;
    if (IsTransferRunning() || !m_cboPrinters->isEnabled()) {
        QTimer::singleShot(kPendingRetryMs, this, &CPellmarView::ApplyPendingPrinters);
        return;
    }
    const QString keep = m_cboPrinters->currentText();
    m_printers = std::move(m_pendingPrinters);
    m_bPrintersPending = false;
    FillPrinterList(keep);
    QStringList said;
    for (const auto& c : m_pendingChanges)
        said << (c.kind == PrinterChange::Kind::Added ? QStringLiteral("Printer connected: %1")
                                                      : QStringLiteral("Printer removed: %1"))
                    .arg(QString::fromUtf8(DisplayText(EntryName(c.printer)).c_str()));
    m_pendingChanges.clear();
    emit PrintersChanged(said.join(QStringLiteral("; ")));
}

void CPellmarView::OnStart() {
    const QString fileName = m_edtFileName->text().left(kMaxStartName);
    if (fileName.isEmpty()) {
        PellmarMessageBox(this, QString::fromLatin1(text::kEnterFileName));
        return;
    }
    const int row = m_cboPrinters->currentIndex();
    if (row < 0 || row >= static_cast<int>(m_printers.size())) {
        PellmarMessageBox(this, QString::fromLatin1(text::kSelectPrinter));
        return;
    }
    // The file is opened first: a file that cannot be read must not reach the printer at all.
    LINK_ERROR fileError;
    CTransferFile file = CTransferFile::Open(fileName.toLocal8Bit().toStdString(), &fileError);
    if (!file.IsOpen()) {
        PellmarMessageBox(this, CannotOpenFileText(
                                    fileName, QString::fromLocal8Bit(fileError.strReason.c_str())));
        return;
    }

    m_cboPrinters->setEnabled(false);
    m_edtFileName->setEnabled(false);
    m_btnStart->setEnabled(false);

    CONNECTION_REQUEST request;
    request.nType = CONN_USB;
    // The printer is opened by its name as discovery stored it. A printer whose name an earlier
    // row carries too would be taken for that one: it is opened by its device path.
    const auto at = static_cast<std::size_t>(row);
    request.strPort = EntryName(m_printers[at]);
    for (std::size_t i = 0; i < at; ++i)
        if (EntryName(m_printers[i]) == request.strPort)
            request.strPort = EntryPath(m_printers[at]);
    m_strOpenedName = request.strPort;
    request.pDcb = nullptr;
    request.nMode = 2;
    request.nIdleTimeout = 20;
    request.hWndNotify = this;
    m_nRangeSize = -1;  // the next transfer sets the bar's range anew
    m_lastDraw.invalidate();
    g_pActiveSlot = m_manager.OpenConnection(request);
    if (!g_pActiveSlot) {
        PellmarMessageBox(this, QString::fromLatin1(text::kFailedToOpen));
        EnableTransferControls(true);
        return;
    }
    // A transfer that cannot start reports why through WM_LINK_ERROR.
    m_manager.StartTransfer(g_pActiveSlot, std::move(file));
}

void CPellmarView::OnFileOpen() {
    QString result = RunFileDialog(this, FileDialogKind::OpenFlashFile);
    if (result.isEmpty())
        result = m_edtFileName->text().left(kMaxKeptName);
    m_edtFileName->setText(result);
}

void CPellmarView::OnBrowseFiles() {
    OnFileOpen();
}

void CPellmarView::SendLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT*) {
    if (m_bClosing.load())
        return;
    if (QThread::currentThread() == thread()) {
        DispatchLinkMessage(message);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, message] { DispatchLinkMessage(message); }, Qt::BlockingQueuedConnection);
}

void CPellmarView::PostLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT*) {
    if (m_bClosing.load())
        return;
    QMetaObject::invokeMethod(
        this, [this, message] { DispatchLinkMessage(message); }, Qt::QueuedConnection);
}

void CPellmarView::DispatchLinkMessage(std::uint32_t message) {
    if (m_bClosing.load())
        return;
    switch (message) {
        case WM_LINK_ERROR:
            OnLinkError();
            break;
        case WM_LINK_PROGRESS:
            OnLinkProgress();
            break;
        case WM_LINK_DONE:
            OnLinkDone();
            break;
        default:
            break;
    }
}

void CPellmarView::OnLinkError() {
    DrawProgress();  // what was sent before the failure
    PellmarMessageBox(this, ShownText(g_strLinkError.Get(), m_strOpenedName));
    // A failed write ends the transfer and frees the slot: let the user try again.
    if (!g_pActiveSlot || g_pActiveSlot->bActive.load() == 0) {
        EnableTransferControls(true);
        emit TransferEnded(false);
    }
}

void CPellmarView::OnLinkProgress() {
    if (!g_pActiveSlot)
        return;
    // Stored, and drawn now only when the last drawing is older than the interval: a worker that
    // sends a chunk every few milliseconds costs one store each, not a repaint.
    m_nTotal = g_pActiveSlot->nTotalSent.load();  // 64 bits: past 2 GiB too
    m_nSize = g_pActiveSlot->nSourceSize.load();
    m_bDrawPending = true;
    const qint64 since = m_lastDraw.isValid() ? m_lastDraw.elapsed() : kDrawIntervalMs;
    if (since >= kDrawIntervalMs)
        DrawProgress();
    else if (!m_drawTimer.isActive())
        m_drawTimer.start(static_cast<int>(kDrawIntervalMs - since));
}

void CPellmarView::DrawProgress() {
    m_drawTimer.stop();
    if (!m_bDrawPending)
        return;
    m_bDrawPending = false;
    m_lastDraw.start();
    m_edtBytesSent->setText(QString::number(m_nTotal));
    const std::int64_t size = std::max<std::int64_t>(m_nSize, 0);
    if (size != m_nRangeSize) {
        m_nRangeSize = size;
        m_nRangeShift = RangeShift(size);
        m_ctlProgress->setRange(0, static_cast<int>(size >> m_nRangeShift));
    }
    m_ctlProgress->setValue(
        static_cast<int>(std::clamp<std::int64_t>(m_nTotal, 0, size) >> m_nRangeShift));
}

void CPellmarView::OnLinkDone() {
    DrawProgress();  // the final total, exact, before the pause of the release
    m_manager.CloseAllConnections();
    EnableTransferControls(true);
    emit TransferEnded(true);
}

void CPellmarView::EnableTransferControls(bool enable) {
    m_cboPrinters->setEnabled(enable);
    m_edtFileName->setEnabled(enable);
    m_btnStart->setEnabled(enable);
}

bool CPellmarView::IsTransferRunning() const {
    for (const auto& slot : g_ConnectionSlots)
        if (slot.bActive.load() != 0 && slot.hWndNotify == this)
            return true;
    return m_manager.RunningWorkers() > 0;
}

bool CPellmarView::StopTransfers() {
    // From here on a worker's send returns at once, so no worker waits for this thread while this
    // thread waits for the workers.
    m_bClosing.store(true);
    m_manager.CloseAllConnections();
    const bool ended = WaitForWorkersHandlingEvents(QDeadlineTimer(kStopWaitMs));
    EnableTransferControls(true);
    return ended;
}

bool CPellmarView::WaitForWorkersHandlingEvents(QDeadlineTimer deadline) {
    // A worker may wait for this thread to handle its message: events go on being handled.
    while (!m_manager.WaitForWorkers(std::chrono::milliseconds(20))) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}
