#include "windows/close_confirmation.h"

#include "controls/button_st.h"
#include "controls/skin_resources.h"
#include "windows/dialog_units.h"

CClosedlg::CClosedlg(QWidget* parent)
    : SkinnedDialog(parent, Skin::kCloseConfirmBackground, Qt::Dialog),
      m_btnExit(new CButtonST(this)),
      m_btnCancel(new CButtonST(this)) {
    setDraggable(false);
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
    return true;
}

void CClosedlg::OnExit() {
    hide();
    close();
}

void CClosedlg::OnCancel() {
    hide();
}

void CClosedlg::OnClose() {
    if (QWidget* owner = parentWidget()) owner->close();
}
