/*
 * The window that announces a new release: it shows the release's name, its estimated download
 * size and a notes picture from the installation folder, with buttons to upgrade, minimise, close
 * and, where declining is allowed, to postpone. Callers set the installation folder and package
 * details, then call OnInitDialog before showing it. Upgrading passes the same mode, context and
 * package details to a progress window that takes this window's place. Declining launches the
 * installed version and closes. mayDecline decides which of these closing and Escape lead to.
 */
#include "windows/upgrade_notes_window.h"

#include <algorithm>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "controls/button_st.h"
#include "controls/skin_resources.h"
#include "controls/skin_style.h"
#include "windows/close_confirmation.h"
#include "windows/dialog_units.h"
#include "windows/progress_window.h"
#include "windows/window_shape.h"

#include "platform/files.h"
#include "startup/application_launch.h"
#include "startup/product.h"
#include "startup/startup_sequence.h"
#include "transfer/installation_files.h"
#include "update/download_estimate.h"
#include "windows/message_boxes.h"

CSJSMDlg::CSJSMDlg(Vexa::RunMode mode, Vexa::RunContext context, QWidget* parent)
    : SkinnedDialog(parent, Skin::kNotesBackground, Qt::Window),
      m_notesPicture(new CButtonST(this)),
      m_btnUpgrade(new CButtonST(this)),
      m_btnMinimize(new CButtonST(this)),
      m_btnClose(new CButtonST(this)),
      m_runMode(mode),
      m_context(std::move(context)) {
    setWindowIcon(loadSkinIcon());
    setWindowTitle(QStringLiteral("Vexa 升级"));
    // Sizes come from dialog units; placeControls later moves the controls relative to the client
    // area and keeps these sizes.
    resize(dialogUnits(342), dialogUnits(234));
    m_notesPicture->setGeometry(dialogRect(131, 59, 196, 116));
    m_notesPicture->setEnabled(false);
    m_btnUpgrade->setGeometry(dialogRect(262, 205, 71, 21));
    m_btnMinimize->setGeometry(dialogRect(314, 5, 9, 9));
    m_btnClose->setGeometry(dialogRect(328, 5, 9, 9));
    // Light text on the skin's dark left panel, below its tag line.
    m_releaseLabel = new QLabel(this);
    m_releaseLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_releaseLabel->setWordWrap(true);
    m_releaseLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #C9D3E6; background: transparent; font-size: 12px; }"));
    // With -1 only the version line shows; showDownloadSize adds the size once it has an estimate.
    showReleaseText(releaseText(-1));
    connect(m_btnUpgrade, &CButtonST::clicked, this, &CSJSMDlg::OnUpgrade);
    connect(m_btnMinimize, &CButtonST::clicked, this, [this] { showMinimized(); });
    connect(m_btnClose, &CButtonST::clicked, this, [this] {
        // Before OnInitDialog m_closeDlg is not yet created, and showCloseConfirmation returns at
        // once on null.
        if (mayDecline())
            OnLater();
        else
            showCloseConfirmation(m_closeDlg);
    });
    // Other code checks m_btnLater before using it, since it is created only here.
    if (mayDecline()) {
        m_btnLater = new QPushButton(QStringLiteral("稍后"), this);
        m_btnLater->setGeometry(dialogRect(186, 205, 71, 21));
        // The secondary look: the skin's orange is kept for upgrading.
        // Its text as large as the one drawn on the upgrade button beside it.
        m_btnLater->setStyleSheet(
            SkinStyle::styleSheet() +
            QStringLiteral(" QPushButton { font-size: 16px; font-weight: bold; }"));
        connect(m_btnLater, &QPushButton::clicked, this, &CSJSMDlg::OnLater);
        // Read left to right: later, then upgrading.
        setTabOrder(m_btnLater, m_btnUpgrade);
    }
}

// Gives an empty text without a release and the version line alone for a negative count. Sizes
// under 1 MiB are whole KB, at least 1 (300 bytes gives 1 KB). Sizes under 1 GiB are MB with one
// decimal (5,500,000 bytes gives 5.2 MB), and larger ones are GB.
QString CSJSMDlg::releaseText(int64_t downloadBytes) const {
    const Vexa::AcceptedRelease* release = m_context.release.get();
    if (!release) return {};
    // The signed list's text; the number where the list names none.
    QString text = QStringLiteral("新版本 ") + (release->versionText.empty()
                                                    ? QString::number(release->version)
                                                    : QString::fromStdString(release->versionText));
    if (downloadBytes < 0) return text;
    const double bytes = double(downloadBytes);
    QString size;
    if (bytes < 1024.0 * 1024.0)
        size = QString::number(std::max(1.0, bytes / 1024.0), 'f', 0) + QStringLiteral(" KB");
    else if (bytes < 1024.0 * 1024.0 * 1024.0)
        size = QString::number(bytes / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
    else
        size = QString::number(bytes / (1024.0 * 1024.0 * 1024.0), 'f', 1) + QStringLiteral(" GB");
    return text + QStringLiteral("\n需下载约 ") + size;
}

void CSJSMDlg::showReleaseText(const QString& text) {
    m_releaseLabel->setText(text);
    // Read out as one sentence.
    describeControl(m_releaseLabel,
                    text.isEmpty() ? QStringLiteral("新版本")
                                   : QString(text).replace(QLatin1Char('\n'), QStringLiteral("，")),
                    QStringLiteral("新版本及升级需下载的大小"));
}

void CSJSMDlg::showDownloadSize() {
    if (!m_context.release) return;
    // Compares the release with the file list in the installation folder. A negative estimate
    // keeps the version-only text.
    const int64_t bytes = Vexa::estimatedDownloadBytes(
        *m_context.release, Vexa::platform::inFolder(m_installDir, Vexa::kFileListName));
    if (bytes >= 0) showReleaseText(releaseText(bytes));
}

bool CSJSMDlg::mayDecline() const {
    // Declining is allowed only in update runs, and never for a release marked critical. An update
    // run without a release may decline.
    return m_runMode == Vexa::kRunUpdate && !(m_context.release && m_context.release->critical);
}

void CSJSMDlg::SetInstallDir(const std::string& folder) {
    m_installDir = folder;
}

void CSJSMDlg::SetPackageInfo(const std::string& baseUrl, const std::string& remoteDir,
                              const std::string& fileListUrl) {
    m_baseUrl = baseUrl;
    m_remoteDir = remoteDir;
    m_fileListUrl = fileListUrl;
}

std::string CSJSMDlg::notesPicturePath() const {
    return Vexa::platform::inFolder(m_installDir, Vexa::kNotesPicture);
}

bool CSJSMDlg::OnInitDialog() {
    SkinnedDialog::OnInitDialog();
    // The window's outline comes from the mask bitmap before the controls are placed.
    SetWindowShapeFromBitmap(this, Skin::kNotesMask);
    placeControls();

    setUpSkinButton(m_btnMinimize, Skin::kMinimizeOver, Skin::kMinimize);
    setUpSkinButton(m_btnClose, Skin::kCloseOver, Skin::kClose);
    setUpSkinButton(m_btnUpgrade, Skin::kUpgradeOver, Skin::kUpgrade);

    // A picture that is missing or unreadable leaves the area empty.
    m_notesPicture->setGreyWhenDisabled(false);
    m_notesPicture->setParentBackdrop(true);
    // The picture is read from the installation folder, so SetInstallDir has to come before
    // OnInitDialog.
    m_notesPicture->assignBitmaps(QImage(QString::fromStdString(notesPicturePath())),
                                  kSkinWhiteKey);

    m_btnUpgrade->setDefaultButton(true);
    describeControl(m_notesPicture, QStringLiteral("升级说明"), QStringLiteral("新版本的说明图片"));
    describeControl(m_btnUpgrade, QStringLiteral("立即升级"), QStringLiteral("下载并安装新版本"));
    describeControl(m_btnMinimize, QStringLiteral("最小化"), QStringLiteral("最小化窗口"));
    describeControl(
        m_btnClose, QStringLiteral("关闭"),
        mayDecline() ? QStringLiteral("暂不升级，启动当前版本") : QStringLiteral("不升级，退出"));
    if (m_btnLater)
        describeControl(m_btnLater, QStringLiteral("稍后"),
                        QStringLiteral("暂不升级，启动当前版本"));

    // The confirmation exists only from here on, so close and Escape can ask only after
    // OnInitDialog. Its flag is true in every mode except installing.
    m_closeDlg = new CClosedlg(this, m_runMode != Vexa::kRunInstall);
    m_closeDlg->OnInitDialog();
    // The lists are read once the window is up: it never waits for them.
    QTimer::singleShot(0, this, &CSJSMDlg::showDownloadSize);
    return true;
}

void CSJSMDlg::placeControls() {
    const QRect client = rect();
    // right() + 1 is the client width. The close button sits 30 pixels in from the right edge, and
    // the later button sits 10 pixels left of the upgrade button on the same row.
    m_btnMinimize->move(client.right() + 1 - 60, client.top() + 10);
    m_btnClose->move(client.right() + 1 - 30, client.top() + 10);
    m_btnUpgrade->move(client.right() + 1 - 150, client.bottom() + 1 - 50);
    if (m_btnLater)
        m_btnLater->move(m_btnUpgrade->x() - m_btnLater->width() - 10, m_btnUpgrade->y());
    m_notesPicture->move(client.left() + 240, client.top() + 100);
    m_releaseLabel->setGeometry(client.left() + 10, client.top() + 306, 203, 44);
}

void CSJSMDlg::OnUpgrade() {
    // Set first so that OnLater, reached through this window's close handling, launches nothing
    // once upgrading has begun.
    m_upgrading = true;
    m_progressDlg = new CInstalldlg(m_runMode, m_context, this);
    m_progressDlg->OnInitDialog();
    // Placed before hide(), because shownArea of a hidden window falls back to a centred spot.
    placeOwned(m_progressDlg);
    hide();
    m_progressDlg->SetInstallDir(m_installDir);
    m_progressDlg->SetPackageInfo(m_baseUrl, m_remoteDir, m_fileListUrl);
    // The progress window shows only when StartUpdate returns true.
    if (m_progressDlg->StartUpdate()) m_progressDlg->show();
}

void CSJSMDlg::OnEscape() {
    // Escape takes the same path as the close button.
    if (mayDecline())
        OnLater();
    else
        showCloseConfirmation(m_closeDlg);
}

void CSJSMDlg::OnLater() {
    // The later button, the close button, Escape and the close handling all lead here. The close()
    // below runs OnClose and so this method again, and m_declined stops a second launch.
    if (m_declined || m_upgrading) return;
    m_declined = true;
    // Nothing of the installation has changed: the user keeps working with
    // the version they have.
    if (!Vexa::launchApplication(Vexa::platform::inFolder(m_installDir, "")))
        showFrameworkMessage(this, Vexa::StartupText::kLaunchFailed);
    close();
}

void CSJSMDlg::OnClose() {
    // Closing by any route while declining is allowed counts as postponing.
    if (mayDecline()) OnLater();
}
