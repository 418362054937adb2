/*
 * Connects an InstallSession to a skinned progress window: the session drives the work and calls
 * back through the ProgressView methods to set the status line, move the bar, ask, inform, load
 * the animation or close. Reports from the worker thread enter through the static callback, which
 * hands them to the session; postProgress queues a WM_INSTALL_PROGRESS event, and customEvent runs
 * OnInstallProgress on the window's thread. Until the first bar position arrives, a timer bounces
 * the bar as a busy sign. A close while the task runs only requests a stop, then polls until the
 * task has ended.
 */
#include "windows/progress_window.h"

#include <algorithm>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>

#include "controls/button_st.h"
#include "controls/picture_ex.h"
#include "controls/progress_ctrl_x.h"
#include "controls/skin_resources.h"
#include "windows/close_confirmation.h"
#include "windows/dialog_units.h"
#include "windows/message_boxes.h"
#include "windows/transparent_static.h"
#include "windows/window_shape.h"

namespace {
constexpr COLORREF kBarBack = 0xDCD2C7;
constexpr COLORREF kBarColor = 0x0C58EF;
constexpr COLORREF kStatusColor = 0x8E9596;
constexpr int kStatusFontSize = 16;
// 微软雅黑
constexpr const char* kStatusFace = "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA";
// The busy sign's pace: a step of the bar's range per tick.
constexpr int kBusyStep = 2;
// With the 0 to 100 range set in OnInitDialog, 2 per 30 ms tick takes 50 ticks, about 1.5 s, to
// cross the bar before bouncing back.
constexpr int kBusyTickMs = 30;
}  // namespace

// The session is the first member built and gets this window as its view; the dialog-unit geometry
// below is provisional, since placeControls moves the buttons and sizes the animation again.
CInstalldlg::CInstalldlg(Vexa::RunMode mode, Vexa::RunContext context, QWidget* parent,
                         Vexa::InstallSession::Clock clock)
    : SkinnedDialog(parent, Skin::kProgressBackground, Qt::Window),
      m_session(*this, mode, std::move(context), std::move(clock)),
      m_animation(new CPictureEx(this)),
      m_status(new CTransparentStatic(this)),
      m_progress(new CProgressCtrlX(this)),
      m_btnMinimize(new CButtonST(this)),
      m_btnClose(new CButtonST(this)),
      m_stopPoll(new QTimer(this)),
      m_busyTick(new QTimer(this)) {
    setWindowIcon(loadSkinIcon());
    setWindowTitle(mode == Vexa::kRunInstall ? QStringLiteral("Vexa 安装")
                                             : QStringLiteral("Vexa 升级"));
    describeControl(m_animation, QStringLiteral("进度动画"), QStringLiteral("工作中播放的动画"));
    describeControl(m_status, QString(), QStringLiteral("当前步骤"));  // named by its text
    describeControl(m_progress, QStringLiteral("进度"), QStringLiteral("已完成的百分比"));
    describeControl(m_btnMinimize, QStringLiteral("最小化"), QStringLiteral("最小化窗口"));
    describeControl(m_btnClose, QStringLiteral("关闭"), QStringLiteral("停止并退出"));
    resize(dialogUnits(342), dialogUnits(235));
    m_animation->setGeometry(dialogRect(0, 27, 342, 135));
    m_status->setGeometry(dialogRect(36, 177, 254, 17));
    m_progress->setGeometry(dialogRect(35, 196, 270, 11));
    m_btnMinimize->setGeometry(dialogRect(314, 2, 10, 11));
    m_btnClose->setGeometry(dialogRect(326, 2, 10, 11));
    connect(m_btnMinimize, &CButtonST::clicked, this, &CInstalldlg::OnMinimize);
    // m_closeDlg is created only in OnInitDialog, so the close button relies on initialisation
    // having run.
    connect(m_btnClose, &CButtonST::clicked, this, [this] { showCloseConfirmation(m_closeDlg); });
    connect(m_busyTick, &QTimer::timeout, m_progress, [this] { (void)m_progress->stepIt(); });
    // Started by closeEvent; once the task has ended, close() re-enters closeEvent, which now
    // finds no running task and lets the base class close the window.
    connect(m_stopPoll, &QTimer::timeout, this, [this] {
        if (m_session.taskRunning()) return;
        m_stopPoll->stop();
        close();
    });
}

CInstalldlg::~CInstalldlg() {
    // The worker reports to this window: it must end before the window does.
    m_session.shutdown();
}

bool CInstalldlg::OnInitDialog() {
    SkinnedDialog::OnInitDialog();
    SetWindowShapeFromBitmap(this, Skin::kProgressMask);

    m_progress->setRange(0, 100);
    m_progress->setBkColor(kBarBack);
    m_progress->setGradientColors({kBarColor, kBarColor});
    m_progress->modifyStyle(PXS_MIRROR, 0);
    // The window is still hidden here, so startBusyBar only arms the flag; showEvent starts the
    // tick.
    startBusyBar();

    m_status->SetLabelTextColor(kStatusColor);
    m_status->SetLabelFont(kStatusFontSize, kStatusFace);

    placeControls();

    setUpSkinButton(m_btnMinimize, Skin::kMinimizeOver, Skin::kMinimize);
    setUpSkinButton(m_btnClose, Skin::kCloseOver, Skin::kClose);

    m_closeDlg = new CClosedlg(this, m_session.runMode() != Vexa::kRunInstall);
    m_closeDlg->OnInitDialog();

    // StartUpdate can close the window before it is ever shown, which runAsMainWindow checks right
    // after this call.
    if (m_autoStart) StartUpdate();
    return true;
}

void CInstalldlg::placeControls() {
    const QRect client = rect();
    // The buttons sit 60 and 30 pixels from the right edge, whatever the dialog-unit geometry
    // said.
    m_btnMinimize->move(client.right() + 1 - 60, client.top() + 10);
    m_btnClose->move(client.right() + 1 - 30, client.top() + 10);
    // Inside the skin's 1-pixel frame and above the status line. Loading a
    // picture sizes the control to it, within this maximum: a larger one is cut.
    const int top = client.top() + 48;
    // Example: a 400 by 300 client with the status line at top 250 gives min(300 - 130, 250 - 48)
    // = 170, so the area is 398 by 170 at (1, 48).
    const QRect area(client.left() + 1, top, client.width() - 2,
                     std::min(client.height() - 130, m_status->geometry().top() - top));
    m_animation->setMaximumSize(area.size());
    m_animation->setGeometry(area);
}

void CInstalldlg::SetInstallDir(const std::string& folder) {
    m_session.SetInstallDir(folder);
}

void CInstalldlg::SetPackageInfo(const std::string& baseUrl, const std::string& remoteDir,
                                 const std::string& fileListUrl) {
    m_session.SetPackageInfo(baseUrl, remoteDir, fileListUrl);
}

void CInstalldlg::SetCreatedFolders(std::vector<std::string> folders) {
    m_session.SetCreatedFolders(std::move(folders));
}

bool CInstalldlg::StartUpdate() {
    // False when the session refuses to start or when starting closed the window, for example
    // after a failed folder check.
    return m_session.StartUpdate(Vexa::InstallSession::StartStyle::Background) && !isClosed();
}

void CInstalldlg::OnInstallProgress() {
    m_session.OnInstallProgress();
}

// Runs on the worker thread; user must be the CInstalldlg registered with the callback, and the
// session's own callback receives the session in its place.
void CInstalldlg::InstallProgressCallback(int32_t state, int32_t event, int32_t index,
                                          int32_t result, void* user) {
    Vexa::InstallSession::InstallProgressCallback(state, event, index, result,
                                                  &static_cast<CInstalldlg*>(user)->m_session);
}

void CInstalldlg::setStatusText(const std::string& text) {
    m_status->SetLabelText(text);
}

// The first real position ends the busy sign: stopBusyBar resets the bar to its lower bound, and
// the position is set after that.
void CInstalldlg::setBarPosition(int position) {
    stopBusyBar();
    m_progress->setPos(position);
}

void CInstalldlg::startBusyBar() {
    (void)m_progress->setStep(kBusyStep);
    m_progress->modifyStyle(0, PXS_BOUNCE);
    m_busyBar = true;
    if (isVisible()) m_busyTick->start(kBusyTickMs);
}

void CInstalldlg::stopBusyBar() {
    // Only the first call after startBusyBar resets the bar; later positions go straight to
    // setPos.
    if (!m_busyBar) return;
    m_busyBar = false;
    m_busyTick->stop();
    // The bounce turns the bar round at each end; the share grows from the left.
    m_progress->modifyStyle(PXS_BOUNCE | PXS_MIRROR, 0);
    (void)m_progress->setPos(m_progress->lower());
}

// The session's OK/Cancel question is shown as Retry/Cancel. While the box is open the status line
// says the download is paused, and the previous text comes back afterwards. A refusal stores the
// result code of the session's last event, which declinedFailure later reports.
bool CInstalldlg::askOkCancel(const std::string& text) {
    // The session asks only after a failed download, whether to try again.
    stopBusyBar();
    const QString status = m_status->text();
    m_status->SetLabelText(QStringLiteral("下载已暂停"));
    const bool retry = askRetryCancel(this, text);
    m_status->SetLabelText(status);
    if (!retry) m_declinedFailure = m_session.lastEvent().result;
    return retry;
}

void CInstalldlg::showMessage(const std::string& text, Vexa::Outcome) {
    showFrameworkMessage(this, text);
}

void CInstalldlg::showAnimation(const std::string& path) {
    // When loading fails, the control keeps whatever it showed before.
    if (m_animation->loadFile(path)) m_animation->showPicture();
}

// The event has no payload, so several queued events each make the handler read the session's
// latest state.
void CInstalldlg::postProgress() {
    // Any thread may post; the event is handled on this window's thread.
    QCoreApplication::postEvent(this, new QEvent(WM_INSTALL_PROGRESS));
}

void CInstalldlg::closeWindow() {
    close();
}

void CInstalldlg::customEvent(QEvent* event) {
    if (event->type() != WM_INSTALL_PROGRESS) {
        SkinnedDialog::customEvent(event);
        return;
    }
    // Reports still queued when the window closed belong to a task that has
    // been stopped.
    if (!isClosed()) OnInstallProgress();
}

void CInstalldlg::OnMinimize() {
    // A progress window minimises its owner, which takes it along.
    QWidget* target = parentWidget() ? parentWidget()->window() : this;
    target->showMinimized();
}

void CInstalldlg::OnEscape() {
    showCloseConfirmation(m_closeDlg);
}

void CInstalldlg::showEvent(QShowEvent* event) {
    // Each show hides the owner, so only one of the two windows is visible; the busy tick resumes
    // if no position has arrived yet.
    if (QWidget* owner = parentWidget()) owner->hide();
    SkinnedDialog::showEvent(event);
    if (m_busyBar) m_busyTick->start(kBusyTickMs);
}

void CInstalldlg::hideEvent(QHideEvent* event) {
    // Stopping the tick here keeps the bar from stepping while nobody can see it.
    m_busyTick->stop();
    SkinnedDialog::hideEvent(event);
}

// On the first close during a task, the stop is requested and the status text changed once;
// further closes are ignored until the poll finds the task ended. Once the window counts as
// closed, the base handling goes ahead.
void CInstalldlg::closeEvent(QCloseEvent* event) {
    if (!isClosed() && m_session.taskRunning()) {
        event->ignore();
        if (!m_stopping) {
            m_stopping = true;
            m_session.requestStop();
            setStatusText(Vexa::SessionText::kStopping);
            m_stopPoll->start(50);
        }
        return;
    }
    SkinnedDialog::closeEvent(event);
}

void CInstalldlg::OnClose() {
    // The worker is joined before the owner closes, and closing the owner ends the loop that
    // runAsMainWindow runs for it.
    m_session.shutdown();
    if (QWidget* owner = parentWidget()) owner->close();
}
