#pragma once
// CSJSMDlg: announces an available upgrade with the notes picture that the
// update server provides, and hands the upgrade to a progress window in the
// run mode the start-up sequence chose.

#include <cstdint>
#include <string>

#include "startup/run_context.h"
#include "windows/skinned_dialog.h"

class CButtonST;
class CClosedlg;
class CInstalldlg;
class QLabel;
class QPushButton;

class CSJSMDlg : public SkinnedDialog {
    Q_OBJECT
public:
    CSJSMDlg(Vexa::RunMode mode, Vexa::RunContext context, QWidget* parent = nullptr);

    bool OnInitDialog() override;

    void SetInstallDir(const std::string& folder);
    void SetPackageInfo(const std::string& baseUrl, const std::string& remoteDir,
                        const std::string& fileListUrl);

    // Where the notes picture is read from: "shuoming.bmp" in m_installDir.
    std::string notesPicturePath() const;

    CButtonST* m_notesPicture;
    CButtonST* m_btnUpgrade;
    CButtonST* m_btnMinimize;
    CButtonST* m_btnClose;

    CInstalldlg* m_progressDlg = nullptr;
    std::string m_installDir;
    const Vexa::RunMode m_runMode;
    std::string m_baseUrl;
    std::string m_remoteDir;
    std::string m_fileListUrl;
    CClosedlg* m_closeDlg = nullptr;
    // "稍后": the update role's way out, unless the maker made the release
    // mandatory (null then, and in the other roles).
    QPushButton* m_btnLater = nullptr;
    // The offered version's text, and once worked out what the upgrade
    // fetches ("新版本 3.0" / "需下载约 1.2 MB").
    QLabel* m_releaseLabel = nullptr;

    // The label's text: the version, and the size when one is given (< 0:
    // not known yet).
    QString releaseText(int64_t downloadBytes) const;

    // Whether declining starts the installed application: the update role
    // with a release that is not mandatory. A takeover has already put the
    // main application's file aside; a mandatory release is not declined.
    bool mayDecline() const;

private:
    const Vexa::RunContext m_context;
    bool m_upgrading = false;
    bool m_declined = false;

protected:
    // Upgrade now: the progress window takes this window's place.
    void OnUpgrade();
    // Later: the installed application starts and this window closes.
    void OnLater();
    void OnEscape() override;
    // Closed by the window manager (Alt+F4) without a choice: declining.
    void OnClose() override;
    void placeControls() override;

private:
    // Works out what the upgrade fetches and adds it to the label.
    void showDownloadSize();
    void showReleaseText(const QString& text);
};
