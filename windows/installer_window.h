#pragma once
// CvexaDlg: the installer's first window. The user picks the installation
// folder, accepts the agreement and presses install; a progress window in
// first-installation mode then takes this window's place.

#include <QIcon>
#include <string>

#include "startup/run_context.h"
#include "windows/skinned_dialog.h"

class CButtonST;
class CClosedlg;
class CInstalldlg;
class QLineEdit;
class QPlainTextEdit;

class CvexaDlg : public SkinnedDialog {
    Q_OBJECT
public:
    explicit CvexaDlg(Vexa::RunContext context, QWidget* parent = nullptr);

    bool OnInitDialog() override;

    QPlainTextEdit* m_agreementEdit;
    QLineEdit* m_pathEdit;
    CButtonST* m_btnBrowse;
    CButtonST* m_btnAgree;
    CButtonST* m_btnLicense;
    CButtonST* m_btnInstall;
    CButtonST* m_btnMinimize;
    CButtonST* m_btnClose;

    QIcon m_hIcon;
    // The folder handed to the progress window: what the field shows plus
    // the "VEXA" suffix.
    std::string m_installDir;
    bool m_agreementShown = false;
    CClosedlg* m_closeDlg = nullptr;
    CInstalldlg* m_progressDlg = nullptr;
    bool m_skipPathChange = false;

private:
    const Vexa::RunContext m_context;

protected:
    void OnInstall();
    void OnAgreeClicked();
    void OnLicense();
    void OnBrowse();
    // The folder field changed (typed or set): recomputes m_installDir.
    void OnPathChanged();
    void OnEscape() override;
    void placeControls() override;
};
