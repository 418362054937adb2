// What every skinned window shares: the close button asks first through
// CClosedlg (placed beside the owner, cancel keeps everything, exit runs the
// close chain up to the program's main window), dragging by the background,
// and a progress window that minimises to its owner and comes back with it.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

#include "controls/button_st.h"
#include "tests/windows/window_robot.h"
#include "windows/translations.h"
#include "windows/close_confirmation.h"
#include "windows/installer_window.h"
#include "windows/progress_window.h"
#include "windows/upgrade_notes_window.h"

using namespace vexa::test;

namespace {

// One window under test, with what its close button is and which window
// ends the program when it closes.
struct Scene {
    std::unique_ptr<SkinnedDialog> mainWindow;
    SkinnedDialog* window = nullptr;
    CButtonST* closeButton = nullptr;
    CClosedlg* confirmation = nullptr;
};

Scene installerScene() {
    auto dlg = std::make_unique<CvexaDlg>(Vexa::RunContext{});
    dlg->OnInitDialog();
    dlg->show();
    Scene s{nullptr, dlg.get(), dlg->m_btnClose, dlg->m_closeDlg};
    s.mainWindow = std::move(dlg);
    return s;
}

Scene notesScene() {
    auto dlg = std::make_unique<CSJSMDlg>(Vexa::kRunUpdate, Vexa::RunContext{});
    dlg->OnInitDialog();
    dlg->show();
    Scene s{nullptr, dlg.get(), dlg->m_btnClose, dlg->m_closeDlg};
    s.mainWindow = std::move(dlg);
    return s;
}

Scene progressScene() {
    auto dlg = std::make_unique<CInstalldlg>(Vexa::kRunInstall, Vexa::RunContext{});
    dlg->OnInitDialog();
    dlg->show();
    Scene s{nullptr, dlg.get(), dlg->m_btnClose, dlg->m_closeDlg};
    s.mainWindow = std::move(dlg);
    return s;
}

// A progress window over a notes window, as upgrade now leaves them.
Scene progressOverNotesScene() {
    auto notes = std::make_unique<CSJSMDlg>(Vexa::kRunUpdate, Vexa::RunContext{});
    notes->OnInitDialog();
    notes->show();
    auto* progress = new CInstalldlg(Vexa::kRunUpdate, Vexa::RunContext{}, notes.get());
    progress->OnInitDialog();
    progress->setGeometry(notes->geometry());
    notes->hide();
    progress->show();
    Scene s{nullptr, progress, progress->m_btnClose, progress->m_closeDlg};
    s.mainWindow = std::move(notes);
    return s;
}

}  // namespace

TEST(CloseConfirmation, CancelKeepsTheWindowAndExitEndsTheMainWindow) {
    const struct {
        const char* name;
        std::function<Scene()> make;
    } scenes[] = {{"installer", installerScene},
                  {"notes", notesScene},
                  {"progress", progressScene},
                  {"progress over notes", progressOverNotesScene}};
    for (const auto& entry : scenes) {
        SCOPED_TRACE(entry.name);
        Scene s = entry.make();
        ASSERT_NE(s.confirmation, nullptr);
        EXPECT_FALSE(s.confirmation->isVisible());
        EXPECT_EQ(s.confirmation->size(), QSize(350, 184));
        QSignalSpy mainClosed(s.mainWindow.get(), &SkinnedDialog::windowClosed);

        click(s.closeButton);
        EXPECT_TRUE(s.confirmation->isVisible());
        EXPECT_EQ(s.confirmation->pos(), s.window->mapToGlobal(QPoint(56, 63)));
        EXPECT_TRUE(s.window->isVisible());  // not modal

        // Moving the owner does not move the question; it is placed again the
        // next time it is shown.
        s.window->move(40, 30);
        const QPoint shownAt = s.confirmation->pos();
        click(s.confirmation->m_btnCancel);
        EXPECT_FALSE(s.confirmation->isVisible());
        EXPECT_EQ(shownAt, QPoint(56, 63));
        EXPECT_TRUE(s.window->isVisible());
        EXPECT_FALSE(s.window->isClosed());

        QTest::keyClick(s.window, Qt::Key_Escape);  // Escape asks as well
        EXPECT_TRUE(s.confirmation->isVisible());
        EXPECT_EQ(s.confirmation->pos(), QPoint(96, 93));
        EXPECT_FALSE(s.window->isClosed());

        click(s.confirmation->m_btnExit);
        EXPECT_FALSE(s.confirmation->isVisible());
        EXPECT_TRUE(s.window->isClosed());
        EXPECT_FALSE(s.window->isVisible());
        EXPECT_TRUE(s.mainWindow->isClosed());
        EXPECT_EQ(mainClosed.count(), 1);
    }
}

TEST(SkinnedWindows, DragByTheBackground) {
    CvexaDlg dlg(Vexa::RunContext{});
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_EQ(dlg.pos(), QPoint(0, 0));
    QTest::mousePress(&dlg, Qt::LeftButton, Qt::NoModifier, QPoint(300, 200));
    QTest::mouseMove(&dlg, QPoint(350, 230));
    QTest::mouseRelease(&dlg, Qt::LeftButton, Qt::NoModifier, QPoint(350, 230));
    EXPECT_EQ(dlg.pos(), QPoint(50, 30));
}

TEST(SkinnedWindows, ProgressWindowMinimisesToItsOwnerAndReturnsWithIt) {
    Scene s = progressOverNotesScene();
    auto* progress = static_cast<CInstalldlg*>(s.window);
    EXPECT_FALSE(s.mainWindow->isVisible());  // shown progress windows hide their owner
    click(progress->m_btnMinimize);
    EXPECT_TRUE(s.mainWindow->isMinimized());
    EXPECT_FALSE(progress->isVisible());
    s.mainWindow->showNormal();
    EXPECT_TRUE(waitUntil([&] { return progress->isVisible(); }, 10));
    EXPECT_FALSE(s.mainWindow->isVisible());
    EXPECT_FALSE(progress->isClosed());
}

// Qt's own texts speak the program's language: the standard buttons the
// messages name ("确定"), and the folder browser.
TEST(Translations, StandardButtonsAndTheFolderBrowserSpeakChinese) {
    const auto chinese = installQtChinese();
    ASSERT_NE(chinese, nullptr) << "Qt's Chinese translations are missing (qt6-translations-l10n)";
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("t"), QStringLiteral("x"),
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QStringLiteral("否(&N)"));

    QFileDialog browser;
    browser.setOption(QFileDialog::DontUseNativeDialog);
    browser.setFileMode(QFileDialog::Directory);
    browser.setOption(QFileDialog::ShowDirsOnly);
    std::string labels;
    for (const QLabel* label : browser.findChildren<QLabel*>())
        labels += label->text().toStdString() + "|";
    for (const QPushButton* button : browser.findChildren<QPushButton*>())
        labels += button->text().toStdString() + "|";
    EXPECT_EQ(labels.find("Look in"), std::string::npos) << labels;
    EXPECT_EQ(labels.find("Choose"), std::string::npos) << labels;
    EXPECT_NE(labels.find("取消"), std::string::npos) << labels;
}
