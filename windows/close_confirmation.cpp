#include "windows/close_confirmation.h"

#include "controls/button_st.h"
#include "controls/skin_resources.h"
#include "windows/dialog_units.h"

CClosedlg::CClosedlg(QWidget* parent)
    : SkinnedDialog(parent, Skin::kCloseConfirmBackground, Qt::Dialog),
      m_btnExit(new CButtonST(this)),
      m_btnCancel(new CButtonST(this)) {
    setDraggable(false);
    setWindowTitle(QStringLiteral("Vexa"));
    resize(dialogUnits(200), dialogUnits(105));
    m_btnExit->setGeometry(dialogRect(80, 67, 49, 14));
    m_btnCancel->setGeometry(dialogRect(131, 67, 49, 14));
    connect(m_btnExit, &CButtonST::clicked, this, &CClosedlg::OnExit);
    connect(m_btnCancel, &CButtonST::clicked, this, &CClosedlg::OnCancel);
}

bool CClosedlg::OnInitDialog() {
    SkinnedDialog::OnInitDialog();
    setUpSkinButton(m_btnExit, Skin::kExitOver, Skin::kExit);
    setUpSkinButton(m_btnCancel, Skin::kCancelOver, Skin::kCancel);
    // Enter and Escape both keep the program running: quitting takes a choice.
    m_btnCancel->setDefaultButton(true);
    describeControl(m_btnExit, QStringLiteral("退出"), QStringLiteral("停止并退出程序"));
    describeControl(m_btnCancel, QStringLiteral("取消"), QStringLiteral("不退出，继续"));
    return true;
}

void CClosedlg::showEvent(QShowEvent* event) {
    SkinnedDialog::showEvent(event);
    // Shown where Enter and Escape lead, however the question was opened.
    m_btnCancel->showFocusRect();
    m_btnCancel->setFocus(Qt::OtherFocusReason);
}

void CClosedlg::OnExit() {
    hide();
    close();
}

void CClosedlg::OnCancel() {
    hide();
    // The keyboard goes back to the window that asked.
    if (QWidget* owner = parentWidget(); owner && owner->isVisible()) owner->activateWindow();
}

void CClosedlg::OnClose() {
    if (QWidget* owner = parentWidget()) owner->close();
}
