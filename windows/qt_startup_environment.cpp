/*
 * Qt front end for the start-up sequence. Each slow server or file step of
 * SystemStartupEnvironment runs on a worker thread while a local event loop keeps the screen
 * alive. A busy progress window appears only when a step outlasts kBusyDelayMs, and it is reused
 * for later steps. Messages, launching and windows hide it first. runWindow runs the requested
 * window as the main window and records any download failure the user declined to retry. Leaving
 * the busy window calls requestLeave, and a refused certificate is remembered in
 * m_certificateRefused.
 */
#include "windows/qt_startup_environment.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <thread>

#include "controls/button_st.h"
#include "controls/text_support.h"
#include "startup/startup_sequence.h"
#include "windows/installer_window.h"
#include "windows/main_window_runner.h"
#include "windows/message_boxes.h"
#include "windows/progress_window.h"
#include "windows/upgrade_notes_window.h"

namespace {
// 安全警告
constexpr const char* kConsentCaption = "\xB0\xB2\xC8\xAB\xBE\xAF\xB8\xE6";
// 您即将从一个声称代表如下的证书颁发机构安装证书：
constexpr const char* kConsentIssuer =
    "\xC4\xFA\xBC\xB4\xBD\xAB\xB4\xD3\xD2\xBB\xB8\xF6\xC9\xF9\xB3\xC6\xB4\xFA\xB1\xED"
    "\xC8\xE7\xCF\xC2\xB5\xC4\xD6\xA4\xCA\xE9\xB0\xE4\xB7\xA2\xBB\xFA\xB9\xB9\xB0\xB2"
    "\xD7\xB0\xD6\xA4\xCA\xE9\xA3\xBA";
// 无法验证此证书是否确实来自该机构。请与其联系，核对以下指纹：
constexpr const char* kConsentCheck =
    "\xCE\xDE\xB7\xA8\xD1\xE9\xD6\xA4\xB4\xCB\xD6\xA4\xCA\xE9\xCA\xC7\xB7\xF1\xC8\xB7"
    "\xCA\xB5\xC0\xB4\xD7\xD4\xB8\xC3\xBB\xFA\xB9\xB9\xA1\xA3\xC7\xEB\xD3\xEB\xC6\xE4"
    "\xC1\xAA\xCF\xB5\xA3\xAC\xBA\xCB\xB6\xD4\xD2\xD4\xCF\xC2\xD6\xB8\xCE\xC6\xA3\xBA";
// 指纹(sha1)：
constexpr const char* kConsentThumbprint = "\xD6\xB8\xCE\xC6(sha1)\xA3\xBA";
// 是否安装此证书？
constexpr const char* kConsentQuestion =
    "\xCA\xC7\xB7\xF1\xB0\xB2\xD7\xB0\xB4\xCB\xD6\xA4\xCA\xE9\xA3\xBF";
// Said before the question is asked again: without the certificate nothing
// can be installed. UTF-8, shown only by this front end.
constexpr const char* kConsentAgain =
    "不安装此证书，Vexa 将无法安全地连接服务器，也就无法安装或升级。\n"
    "请核对指纹后再选择一次：";
}  // namespace

namespace {

// The progress window's look while a start-up step runs. Closing it (its
// close button, Escape, the window manager) is the user's wish to leave: the
// step is stopped and the window goes at once; what follows is the start-up's
// (the installed version starts in the update role).
class BusyWindow : public CInstalldlg {
public:
    // Initialised here because it is never run through runAsMainWindow; m_autoStart stays false,
    // so its own session never starts any work.
    explicit BusyWindow(std::function<void()> onLeave)
        : CInstalldlg(Vexa::kRunUpdate, Vexa::RunContext{}), m_leave(std::move(onLeave)) {
        OnInitDialog();
        // A null receiver and slot drop every connection of clicked, including the confirmation
        // prompt wired in the CInstalldlg constructor.
        QObject::disconnect(m_btnClose, &CButtonST::clicked, nullptr, nullptr);
        QObject::connect(m_btnClose, &CButtonST::clicked, [this] { leave(); });
        describeControl(this, QStringLiteral("Vexa"), QStringLiteral("正在准备升级"));
        describeControl(m_btnClose, QStringLiteral("关闭"),
                        QStringLiteral("不再等待服务器，启动当前版本"));
    }

protected:
    // Escape leaves at once, without the close confirmation a progress window would show.
    void OnEscape() override { leave(); }
    void closeEvent(QCloseEvent* event) override {
        // Kept for the next step's text; hidden now.
        event->ignore();
        leave();
    }

private:
    // Each call hides the window and reports again; a repeated leave calls the callback again.
    void leave() {
        hide();
        if (m_leave) m_leave();
    }
    std::function<void()> m_leave;
};

}  // namespace

QtStartupEnvironment::QtStartupEnvironment() = default;
QtStartupEnvironment::~QtStartupEnvironment() = default;

// If the step returns before kBusyDelayMs, reveal never fires and no window appears. A window
// already visible from an earlier step is retitled at once with no delay. After a leave request no
// window is shown, but runBusy still waits until the step itself returns.
void QtStartupEnvironment::runBusy(const char* gbkText, const std::function<void()>& step) {
    QEventLoop loop;
    // The flag is the only shared state: the worker writes it, and the GUI-thread timers read it.
    std::atomic<bool> done{false};
    QTimer reveal;
    reveal.setSingleShot(true);
    QObject::connect(&reveal, &QTimer::timeout, [&] {
        if (done || leaveRequested()) return;
        // Created on first need and kept in m_busy, so later steps reuse the same window and its
        // text.
        if (!m_busy) m_busy = std::make_unique<BusyWindow>([this] { requestLeave(); });
        m_busy->setStatusText(gbkText);
        m_busy->show();
    });
    if (m_busy && m_busy->isVisible())
        m_busy->setStatusText(gbkText);
    else if (!leaveRequested())
        reveal.start(kBusyDelayMs);
    // The loop looks for the end of the step itself: nothing crosses from
    // the step's thread into Qt but the flag.
    QTimer poll;
    // With a 10 ms poll, the loop ends at most about 10 ms after the step finishes.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done) loop.quit();
    });
    poll.start(10);
    // The worker captures the locals by reference, so it must finish before this frame unwinds.
    std::thread worker([&] {
        step();
        done = true;
    });
    loop.exec();
    // done is set as the step's last action, so the join after the loop returns almost at once;
    // without it the std::thread destructor would terminate the program.
    worker.join();
}

void QtStartupEnvironment::hideBusy() {
    if (m_busy) m_busy->hide();
}

int QtStartupEnvironment::checkNewVersion(const std::string& url, int32_t curVer, const char* prd,
                                          int32_t chn, const char* uid, int32_t& targetVersion,
                                          std::string& baseUrl, std::string& packageDir,
                                          std::string& fileListUrl) {
    // result and the out-parameters are written on the worker thread and read only after runBusy
    // has joined it.
    int result = 0;
    runBusy(Vexa::SessionText::kAskingServer, [&] {
        result = SystemStartupEnvironment::checkNewVersion(
            url, curVer, prd, chn, uid, targetVersion, baseUrl, packageDir, fileListUrl);
    });
    return result;
}

int QtStartupEnvironment::checkRelease(const std::string& installDir, const std::string& baseUrl,
                                       const std::string& fileListUrl) {
    int result = 0;
    runBusy(Vexa::SessionText::kAskingServer, [&] {
        result = SystemStartupEnvironment::checkRelease(installDir, baseUrl, fileListUrl);
    });
    return result;
}

int QtStartupEnvironment::checkLocalFiles() {
    int result = 0;
    runBusy(Vexa::SessionText::kLocalCheck,
            [&] { result = SystemStartupEnvironment::checkLocalFiles(); });
    return result;
}

int QtStartupEnvironment::downloadFile(const std::string& path, const std::string& url,
                                       int64_t maxBytes) {
    int result = 0;
    runBusy(Vexa::SessionText::kAskingServer,
            [&] { result = SystemStartupEnvironment::downloadFile(path, url, maxBytes); });
    return result;
}

int QtStartupEnvironment::refreshFile(const std::string& path, const std::string& url,
                                      int64_t maxBytes) {
    int result = 0;
    runBusy(Vexa::SessionText::kAskingServer,
            [&] { result = SystemStartupEnvironment::refreshFile(path, url, maxBytes); });
    return result;
}

bool QtStartupEnvironment::launchApplication(const std::string& folder) {
    // The busy window would otherwise stay on screen beside the launched application.
    hideBusy();
    return SystemStartupEnvironment::launchApplication(folder);
}

// A window or box tells the user what happened; the outcome matters only
// where no one reads the screen.
void QtStartupEnvironment::frameworkMessage(const std::string& text, Vexa::Outcome) {
    hideBusy();
    showFrameworkMessage(nullptr, text);
}

void QtStartupEnvironment::directMessage(const std::string& text, Vexa::Outcome) {
    hideBusy();
    showDirectMessage(text);
}

void QtStartupEnvironment::runWindow(const Vexa::WindowRequest& request) {
    hideBusy();
    switch (request.window) {
        case Vexa::WindowKind::Installer: {
            CvexaDlg window(request.context);
            runAsMainWindow(window);
            // m_progressDlg stays null if the user never pressed install; noteDeclinedFailure
            // accepts null.
            noteDeclinedFailure(window.m_progressDlg);
            break;
        }
        case Vexa::WindowKind::UpgradeNotes: {
            CSJSMDlg window(request.runMode, request.context);
            window.SetInstallDir(request.folder);
            window.SetPackageInfo(request.baseUrl, request.packageDir, request.fileListUrl);
            runAsMainWindow(window);
            noteDeclinedFailure(window.m_progressDlg);
            break;
        }
        case Vexa::WindowKind::Progress: {
            // The progress window is the main window itself, so its own declined failure is read
            // afterwards.
            CInstalldlg window(request.runMode, request.context);
            window.SetInstallDir(request.folder);
            window.SetPackageInfo(request.baseUrl, request.packageDir, request.fileListUrl);
            window.m_autoStart = request.autoStart;
            runAsMainWindow(window);
            noteDeclinedFailure(&window);
            break;
        }
    }
}

void QtStartupEnvironment::noteDeclinedFailure(const CInstalldlg* progress) {
    // Overwrites only when this window has a declined failure, so a value recorded earlier
    // survives a window without one.
    if (progress && progress->declinedFailure()) m_declinedFailure = progress->declinedFailure();
}

bool QtStartupEnvironment::confirmAdd(const std::string& subject,
                                      const std::string& sha1Thumbprint) {
    hideBusy();
    QString thumbprint;
    // The thumbprint is split into groups of 8 characters separated by spaces; a length that is
    // not a multiple of 8 leaves a shorter last group, so "0123456789" shows as "01234567 89".
    for (size_t i = 0; i < sha1Thumbprint.size(); i += 8) {
        if (i > 0) thumbprint += ' ';
        thumbprint += QString::fromStdString(sha1Thumbprint.substr(i, 8));
    }
    // The subject is UTF-8, while the fixed phrases are GBK and are converted here.
    const QString text = fromGbk(kConsentIssuer) + "\n\n" + QString::fromUtf8(subject) + "\n\n" +
                         fromGbk(kConsentCheck) + "\n" + fromGbk(kConsentThumbprint) + thumbprint +
                         "\n\n" + fromGbk(kConsentQuestion);
    // A refusal is asked once more, saying what it costs: two Enters on the
    // wrong default must not end the installation for good.
    for (int round = 0; round < 2; ++round) {
        // The first round shows the plain question; the second puts kConsentAgain before the same
        // text.
        QMessageBox box(QMessageBox::Warning, fromGbk(kConsentCaption),
                        (round == 0 ? QString() : QString::fromUtf8(kConsentAgain) + "\n\n") + text,
                        QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        applySkinLook(box);
        if (box.exec() == QMessageBox::Yes) return true;
    }
    // Reached only when neither round was answered with Yes.
    m_certificateRefused = true;
    return false;
}
