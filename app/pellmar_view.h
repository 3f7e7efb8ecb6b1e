// The flash form: file name, printer list, START, byte counter and progress bar. The view is
// also the receiver of the connection module's messages for the transfers it starts.
#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/manager.h"
#include "connection/printer_watch.h"
#include "connection/slots.h"
#include "platform/platform.h"

class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The slot the latest START obtained (null when its open failed). The flash file it sends is
// the module's: opened once by START and closed when the transfer ends.
extern CONNECTION_SLOT* g_pActiveSlot;

class CPellmarView : public QWidget, public INotifyWindow {
    Q_OBJECT
public:
    CPellmarView(CConnectionManager& manager, QWidget* parent = nullptr);
    ~CPellmarView() override;

    // Fills the form anew: run at start-up and by every new-document command.
    void OnInitialUpdate();

    // The control with a form id (IDC_...), or null.
    QWidget* GetDlgItem(int id) const;

    // True while a transfer holds a slot or a worker still runs.
    bool IsTransferRunning() const;
    // Stops a running transfer for good: later messages of the module are dropped, the slots are
    // released and the workers are waited for, a bounded time, while events go on being handled.
    // True when every worker has ended.
    bool StopTransfers();

    // INotifyWindow: a send waits until the handler ran on the GUI thread; a post queues.
    void SendLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                         CONNECTION_SLOT* lParam) override;
    void PostLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                         CONNECTION_SLOT* lParam) override;

    // Follows the printers as they are plugged in and removed (discovery runs on the watch's
    // thread). False when the system's notifications cannot be had.
    bool StartPrinterWatch();
    // Takes a new printer table: the list shows it at once, or once the running transfer has
    // ended; the selected printer stays selected by name. Says what came and went.
    void ApplyPrinterTable(const std::vector<USB_PRINTER_ENTRY>& table,
                           const std::vector<PrinterChange>& changes);
    // The printers the list shows, row by row.
    const std::vector<USB_PRINTER_ENTRY>& ListedPrinters() const { return m_printers; }

signals:
    // Printers came or went: a line for the status bar.
    void PrintersChanged(const QString& text);
    // A transfer ended: after the done handler (true) or the error handler (false).
    void TransferEnded(bool ok);

public slots:
    void OnStart();
    void OnFileOpen();
    void OnBrowseFiles();

private:
    void CreateControls();
    void DoDataExchange();
    void DispatchLinkMessage(std::uint32_t message);
    void OnLinkError();
    void OnLinkProgress();
    void OnLinkDone();
    // Shows the latest total in the counter and the bar; the bar's range is set once a transfer.
    void DrawProgress();
    void OnSelendokPrinterList() {}
    void OnUpdateFilename() {}
    void OnDoubleclickedStart() {}
    void EnableTransferControls(bool enable);
    // Waits for the manager's workers until the deadline, handling events; true when all ended.
    bool WaitForWorkersHandlingEvents(QDeadlineTimer deadline);

    void FillPrinterList(const QString& keep);
    void ApplyPendingPrinters();

    CConnectionManager& m_manager;
    std::atomic<bool> m_bClosing{false};
    std::vector<USB_PRINTER_ENTRY> m_printers;
    // A table that came while a transfer ran, and what changed since the list was filled.
    bool m_bPrintersPending = false;
    std::vector<USB_PRINTER_ENTRY> m_pendingPrinters;
    std::vector<PrinterChange> m_pendingChanges;
    std::unique_ptr<CPrinterWatch> m_watch;
    // The progress handler stores the total; what is drawn follows at most every 50 ms.
    std::int64_t m_nTotal = 0;       // the latest total of the transfer
    std::int64_t m_nSize = 0;        // the size of the file it sends
    std::int64_t m_nRangeSize = -1;  // the size the bar's range was set for (-1: none yet)
    int m_nRangeShift = 0;           // the bar counts bytes >> this (files over 2 GiB)
    bool m_bDrawPending = false;     // a total came that is not drawn yet
    QElapsedTimer m_lastDraw;        // since the counter and the bar were last drawn
    QTimer m_drawTimer;              // draws what is pending when its 50 ms are up
    std::string m_strOpenedName;     // what the latest START asked to open

public:
    // The controls, bound by id.
    QProgressBar* m_ctlProgress = nullptr;
    QPushButton* m_btnStart = nullptr;
    QComboBox* m_cboPrinters = nullptr;
    QLineEdit* m_edtBytesSent = nullptr;
    QLineEdit* m_edtFileName = nullptr;
    // What the data exchange puts into the controls.
    QString m_strFileName;
    QString m_strPrinter;
    std::int32_t m_lBytesSent = 0;
};
