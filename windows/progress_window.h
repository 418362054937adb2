#pragma once
// CInstalldlg: the window that shows an installation or an update while it
// happens. The work itself (start, progress events, retry questions, the
// finishing copy and the setup start) is the InstallSession's; this window
// gives it a status line, a progress bar, questions and messages, and turns
// the worker's progress reports into WM_INSTALL_PROGRESS events.

#include <QEvent>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/install_session.h"
#include "session/progress_view.h"
#include "windows/skinned_dialog.h"

class QTimer;

class CButtonST;
class CClosedlg;
class CPictureEx;
class CProgressCtrlX;
class CTransparentStatic;

// The window's own message, posted by the progress callback; it carries
// nothing: the handler reads the session's latest event.
constexpr QEvent::Type WM_INSTALL_PROGRESS = QEvent::Type(QEvent::User + 101);

class CInstalldlg : public SkinnedDialog, public Vexa::ProgressView {
    Q_OBJECT
public:
    // Created hidden. With a parent it is the parent's progress window and
    // hides the parent whenever it is shown; without one it is the
    // application's main window.
    CInstalldlg(Vexa::RunMode mode, Vexa::RunContext context, QWidget* parent = nullptr,
                Vexa::InstallSession::Clock clock = {});
    ~CInstalldlg() override;

    // Configures the controls, creates the close confirmation and, with
    // m_autoStart, starts the work (which may close the window at once).
    bool OnInitDialog() override;

    void SetInstallDir(const std::string& folder);
    // See InstallSession::SetCreatedFolders.
    void SetCreatedFolders(std::vector<std::string> folders);
    void SetPackageInfo(const std::string& baseUrl, const std::string& remoteDir,
                        const std::string& fileListUrl);

    // Begins the work; returns whether the window is still open (a failed
    // folder check or lock closes it). A first installation's version check
    // and animation download run in the background, the window saying so;
    // when they fail the window shows why and closes.
    bool StartUpdate();

    // The handler of WM_INSTALL_PROGRESS (this window's thread).
    void OnInstallProgress();

    // The progress callback as the window registers it (worker thread); user
    // is the window.
    static void InstallProgressCallback(int32_t state, int32_t event, int32_t index, int32_t result,
                                        void* user);

    Vexa::InstallSession& session() { return m_session; }
    // The error code of the failure the user chose not to retry, if any: the
    // run ends on it (the terminal's exit status for the same answer).
    std::optional<int32_t> declinedFailure() const { return m_declinedFailure; }

    // --- ProgressView ---
    void setStatusText(const std::string& text) override;
    void setBarPosition(int position) override;
    bool askOkCancel(const std::string& text) override;
    void showMessage(const std::string& text, Vexa::Outcome outcome) override;
    void showAnimation(const std::string& path) override;
    void postProgress() override;
    void closeWindow() override;

private:
    Vexa::InstallSession m_session;

public:
    bool m_autoStart = false;

    CPictureEx* m_animation;
    CTransparentStatic* m_status;
    CProgressCtrlX* m_progress;
    CButtonST* m_btnMinimize;
    CButtonST* m_btnClose;
    CClosedlg* m_closeDlg = nullptr;

protected:
    void OnMinimize();
    // Stops and joins the download task, then closes the parent.
    void OnClose() override;
    void OnEscape() override;
    void placeControls() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void customEvent(QEvent* event) override;
    // Never waits for the worker: while the task ends, the window stays up
    // saying so, and closes itself once it has.
    void closeEvent(QCloseEvent* event) override;

private:
    // Until the first bar position arrives there is no share to show: the
    // bar runs as a busy sign instead of sitting empty.
    void startBusyBar();
    void stopBusyBar();

    QTimer* m_stopPoll;
    QTimer* m_busyTick;  // runs only while the window is shown
    bool m_busyBar = false;
    bool m_stopping = false;
    std::optional<int32_t> m_declinedFailure;
};
