#pragma once
// CClosedlg: asks whether the user really wants to quit. Each skinned
// window creates one, hidden, and shows it from its close button; exit
// closes the owner (whose own close handling ends the program), cancel only
// hides the question.

#include "windows/skinned_dialog.h"

class CButtonST;

class CClosedlg : public SkinnedDialog {
    Q_OBJECT
public:
    // Creation by the owner: a plain rectangle of 350 x 148 pixels, hidden,
    // not modal (the owner stays usable). An upgrade's question speaks of the
    // upgrade, which the next start takes up again, not of the installer.
    explicit CClosedlg(QWidget* parent = nullptr, bool upgrade = false);

    bool OnInitDialog() override;

    CButtonST* m_btnExit;
    CButtonST* m_btnCancel;

protected:
    // Exit: hide, then close, which closes the owner first.
    void OnExit();
    // Cancel (also Enter and Escape): hide and hand the keyboard back to the
    // owner; the owner's close button shows the question again.
    void OnCancel();
    void OnClose() override;
    void OnEscape() override { OnCancel(); }
    // Cancel takes the focus whenever the question appears.
    void showEvent(QShowEvent* event) override;
};
