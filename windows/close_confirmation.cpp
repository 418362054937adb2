#include "windows/close_confirmation.h"

#include "controls/button_st.h"
#include "controls/skin_resources.h"

CClosedlg::CClosedlg(QWidget* parent, bool upgrade)
    : SkinnedDialog(parent,
                    upgrade ? Skin::kCloseConfirmUpgradeBackground : Skin::kCloseConfirmBackground,
                    Qt::Dialog),
      m_btnExit(new CButtonST(this)),
      m_btnCancel(new CButtonST(this)) {
    setDraggable(false);
    setWindowTitle(QStringLiteral("Vexa"));
    // The question's text ends a third of the way down its background: the
    // buttons follow right below it and the window ends after them.
    resize(350, 148);
    keepBackgroundBottom(12);
    m_btnExit->setGeometry(150, 104, 86, 28);
    m_btnCancel->setGeometry(246, 104, 86, 28);
    connect(m_btnExit, &CButtonST::clicked, this, &CClosedlg::OnExit);
    connect(m_btnCancel, &CButtonST::clicked, this, &CClosedlg::OnCancel);
}

bool CClosedlg::OnInitDialog() {
    SkinnedDialog::OnInitDialog();
    // Quitting is the question's subject, so 退出 is primary; 取消 is drawn
    // apart from it, so the two are never mistaken for one another.
    for (CButtonST* button : {m_btnExit, m_btnCancel}) {
        button->setParentBackdrop(true);
        button->setAutoDefault(false);
    }
    m_btnExit->setText(QStringLiteral("退出"));
    m_btnExit->setSkinLook(SkinStyle::ButtonRole::Primary);
    m_btnCancel->setText(QStringLiteral("取消"));
    m_btnCancel->setSkinLook(SkinStyle::ButtonRole::Secondary);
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
