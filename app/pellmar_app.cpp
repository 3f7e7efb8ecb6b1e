// Start-up of the main frame and document, the settings, and the application's commands.
#include "app/pellmar_app.h"

#include <QAction>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QSettings>
#include <QStatusBar>

#include "app/about_dialog.h"
#include "app/file_dialogs.h"
#include "app/main_frame.h"
#include "app/message_box.h"
#include "app/pellmar_doc.h"
#include "app/pellmar_view.h"
#include "app/resource_ids.h"
#include "app/strings.h"

// Keeps a reference to the manager, which is later handed to the main frame; the manager must
// outlive this object, as the scopes in main ensure.
CPellmarApp::CPellmarApp(CConnectionManager& manager, QObject* parent)
    : QObject(parent), m_manager(manager) {}

// Writes the recent-file list back before the frame is deleted; if InitInstance never ran,
// m_pMainWnd is still null and deleting it does nothing.
CPellmarApp::~CPellmarApp() {
    SaveStdProfileSettings();
    delete m_pMainWnd;
}

// The order matters: settings are loaded first so the recent list exists, and the frame's OnCreate
// must succeed before anything asks it for its view, status bar or actions. A false return,
// whether from the frame or a document that would not open, makes main exit with 1; a frame
// already built is freed by the destructor.
bool CPellmarApp::InitInstance(const QString& documentFile) {
    LoadStdProfileSettings();
    m_pMainWnd = new CMainFrame(m_manager);
    m_pDocument = new CPellmarDoc(this);
    if (!m_pMainWnd->OnCreate())
        return false;
    connect(m_pDocument, &CPellmarDoc::TitleChanged, m_pMainWnd, &CMainFrame::OnUpdateFrameTitle);
    ConnectCommands();

    // An empty path starts a new document. A file that opens goes to the front of the recent list.
    // One that fails shows a box with no parent and ends start-up.
    if (documentFile.isEmpty()) {
        m_pDocument->OnNewDocument();
    } else if (m_pDocument->OnOpenDocument(documentFile)) {
        AddToRecentFileList(documentFile);
    } else {
        PellmarMessageBox(nullptr,
                          QStringLiteral("Cannot open the document \"%1\".").arg(documentFile));
        return false;
    }
    // Runs only once the document exists, so the form and its printer list are filled for it.
    m_pMainWnd->View()->OnInitialUpdate();
    connect(m_pMainWnd->View(), &CPellmarView::PrintersChanged, m_pMainWnd->StatusBar(),
            [this](const QString& text) { m_pMainWnd->StatusBar()->showMessage(text); });
    // Without notifications of printers plugged in, the list stays as found at the start.
    (void)m_pMainWnd->View()->StartPrinterWatch();
    m_pMainWnd->adjustSize();
    m_pMainWnd->show();
    m_pMainWnd->setWindowTitle(QString::fromLatin1(text::kVersionTitle));
    return true;
}

// Needs a frame whose OnCreate succeeded. Open goes straight to the view, which puts the chosen
// name into the file-name box; the other commands are handled here.
void CPellmarApp::ConnectCommands() {
    CMainFrame* f = m_pMainWnd;
    connect(f->Action(ID_APP_ABOUT), &QAction::triggered, this, &CPellmarApp::OnAppAbout);
    connect(f->Action(ID_FILE_NEW), &QAction::triggered, this, &CPellmarApp::OnFileNew);
    connect(f->Action(ID_FILE_OPEN), &QAction::triggered, f->View(), &CPellmarView::OnFileOpen);
    connect(f->Action(ID_FILE_SAVE), &QAction::triggered, this, &CPellmarApp::OnFileSave);
    connect(f->Action(ID_FILE_PRINT), &QAction::triggered, this, &CPellmarApp::OnFilePrint);
}

void CPellmarApp::OnAppAbout() {
    CAboutDialog about(m_pMainWnd);
    about.exec();
}

// The form is filled anew only when the document accepts a new one.
void CPellmarApp::OnFileNew() {
    if (m_pDocument->OnNewDocument())
        m_pMainWnd->View()->OnInitialUpdate();
}

// An untitled document asks for a path. A cancelled dialog gives an empty path and nothing is
// saved. A failed save shows a box and leaves the recent list as it was.
void CPellmarApp::OnFileSave() {
    QString path = m_pDocument->GetPathName();
    if (path.isEmpty())
        path = RunFileDialog(m_pMainWnd, FileDialogKind::SaveDocument);
    if (path.isEmpty())
        return;
    if (!m_pDocument->OnSaveDocument(path)) {
        PellmarMessageBox(m_pMainWnd, QStringLiteral("Cannot save the document \"%1\".").arg(path));
        return;
    }
    AddToRecentFileList(path);
}

void CPellmarApp::OnFilePrint() {
    // The document has nothing to print: a confirmed print job is an empty page.
    QPrinter printer;
    QPrintDialog dialog(&printer, m_pMainWnd);
    if (dialog.exec() == QDialog::Accepted) {
        QPainter painter(&printer);
    }
}

// Reads File1 up to File<kRecentFileCount> and skips empty values, so gaps close up: File1 "a",
// File2 empty, File3 "b" gives [a, b].
void CPellmarApp::LoadStdProfileSettings() {
    QSettings settings(QString::fromLatin1(kSettingsOrganisation),
                       QString::fromLatin1(kSettingsApplication));
    m_recentFiles.clear();
    for (int i = 1; i <= kRecentFileCount; ++i) {
        const QString file =
            settings.value(QStringLiteral("Recent File List/File%1").arg(i)).toString();
        if (!file.isEmpty())
            m_recentFiles << file;
    }
}

void CPellmarApp::SaveStdProfileSettings() const {
    QSettings settings(QString::fromLatin1(kSettingsOrganisation),
                       QString::fromLatin1(kSettingsApplication));
    // The whole group goes first so a shorter list leaves no stale keys: two files written over
    // four stored ones leave only File1 and File2.
    settings.remove(QStringLiteral("Recent File List"));
    for (int i = 0; i < m_recentFiles.size(); ++i)
        settings.setValue(QStringLiteral("Recent File List/File%1").arg(i + 1), m_recentFiles[i]);
}

// Moves the path to the front with no duplicate, then trims to kRecentFileCount: adding b to [a,
// b, c] gives [b, a, c].
void CPellmarApp::AddToRecentFileList(const QString& path) {
    m_recentFiles.removeAll(path);
    m_recentFiles.prepend(path);
    while (m_recentFiles.size() > kRecentFileCount) m_recentFiles.removeLast();
}
