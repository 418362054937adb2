// What every skinned window shares: opening centred on the screen, the
// close button asks first through CClosedlg (centred over the owner, cancel
// keeps everything, exit runs the close chain up to the program's main
// window), dragging by the background, a progress window that minimises to
// its owner and comes back with it, and a busy bar until there is a share.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLocale>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

#include "controls/button_st.h"
#include "controls/progress_ctrl_x.h"
#include "controls/skin_resources.h"
#include "controls/skin_style.h"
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
    // The takeover's notes ask before quitting; the update role's decline.
    auto dlg = std::make_unique<CSJSMDlg>(Vexa::kRunTakeover, Vexa::RunContext{});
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
    auto notes = std::make_unique<CSJSMDlg>(Vexa::kRunTakeover, Vexa::RunContext{});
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

// Where a window of `size` sits centred over `over`.
QPoint centredOver(const QSize& size, const QRect& over) {
    QRect r(QPoint(), size);
    r.moveCenter(over.center());
    return r.topLeft();
}

QImage render(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TEST(SkinnedWindows, OpenCentredOnTheScreenUnlessTheirOwnerPlacedThem) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* name;
        std::function<Scene()> make;
    } scenes[] = {
        {"installer", installerScene}, {"notes", notesScene}, {"progress", progressScene}};
    for (const auto& entry : scenes) {
        SCOPED_TRACE(entry.name);
        Scene s = entry.make();
        EXPECT_EQ(s.window->size(), QSize(600, 410));
        EXPECT_EQ(s.window->pos(), centredOver(s.window->size(), screen));
        // Shown again (after a minimise or behind its progress window) it
        // stays where the user left it.
        s.window->move(30, 20);
        s.window->hide();
        s.window->show();
        EXPECT_EQ(s.window->pos(), QPoint(30, 20));
    }
    // A progress window takes its owner's place, wherever that is.
    auto notes = std::make_unique<CSJSMDlg>(Vexa::kRunUpdate, Vexa::RunContext{});
    notes->OnInitDialog();
    notes->show();
    notes->move(70, 40);
    auto* progress = new CInstalldlg(Vexa::kRunUpdate, Vexa::RunContext{}, notes.get());
    progress->OnInitDialog();
    progress->setGeometry(notes->geometry());
    progress->show();
    EXPECT_EQ(progress->pos(), QPoint(70, 40));
}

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
        EXPECT_EQ(s.confirmation->size(), QSize(350, 148));
        QSignalSpy mainClosed(s.mainWindow.get(), &SkinnedDialog::windowClosed);

        click(s.closeButton);
        EXPECT_TRUE(s.confirmation->isVisible());
        EXPECT_EQ(s.confirmation->pos(), centredOver(s.confirmation->size(), s.window->geometry()));
        EXPECT_TRUE(s.window->isVisible());  // not modal

        // Moving the owner does not move the question; it is placed again the
        // next time it is shown.
        const QRect firstPlace = s.window->geometry();
        s.window->move(40, 30);
        const QPoint shownAt = s.confirmation->pos();
        click(s.confirmation->m_btnCancel);
        EXPECT_FALSE(s.confirmation->isVisible());
        EXPECT_EQ(shownAt, centredOver(s.confirmation->size(), firstPlace));
        EXPECT_TRUE(s.window->isVisible());
        EXPECT_FALSE(s.window->isClosed());

        QTest::keyClick(s.window, Qt::Key_Escape);  // Escape asks as well
        EXPECT_TRUE(s.confirmation->isVisible());
        EXPECT_EQ(s.confirmation->pos(),
                  centredOver(s.confirmation->size(), QRect(QPoint(40, 30), s.window->size())));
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
    const QPoint start = dlg.pos();
    QTest::mousePress(&dlg, Qt::LeftButton, Qt::NoModifier, QPoint(300, 200));
    QTest::mouseMove(&dlg, QPoint(350, 230));
    QTest::mouseRelease(&dlg, Qt::LeftButton, Qt::NoModifier, QPoint(350, 230));
    EXPECT_EQ(dlg.pos(), start + QPoint(50, 30));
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
    // Its type and date columns too.
    EXPECT_EQ(QFileIconProvider().type(QFileInfo(QDir::tempPath())), QStringLiteral("文件夹"));
    EXPECT_EQ(QLocale().toString(QDate(2026, 12, 13), QLocale::ShortFormat),
              QStringLiteral("2026/12/13"));
}

// 退出 and 取消 are told apart at a glance: 退出 orange with white text,
// 取消 white with an orange border and orange text; the question ends right
// after its buttons.
TEST(CloseConfirmation, ExitIsPrimaryAndCancelSecondaryInACompactWindow) {
    Scene s = installerScene();
    CClosedlg* question = s.confirmation;
    click(s.closeButton);
    ASSERT_TRUE(question->isVisible());
    EXPECT_EQ(question->m_btnExit->text(), QStringLiteral("退出"));
    EXPECT_EQ(question->m_btnCancel->text(), QStringLiteral("取消"));
    question->m_btnCancel->clearFocus();  // the ring is checked elsewhere
    const QImage exit = render(question->m_btnExit);
    const QImage cancel = render(question->m_btnCancel);
    ASSERT_EQ(exit.size(), cancel.size());
    const QPoint fill(6, exit.height() / 2);
    EXPECT_EQ(exit.pixel(fill), SkinStyle::kOrange.rgb());
    EXPECT_EQ(cancel.pixel(fill), qRgb(255, 255, 255));
    EXPECT_EQ(cancel.pixel(0, cancel.height() / 2), SkinStyle::kOrange.rgb());
    // The labels: light on the orange body, orange on the white one.
    const auto count = [](const QImage& image, const std::function<bool(QColor)>& is) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += is(image.pixelColor(x, y));
        return n;
    };
    EXPECT_GT(count(exit, [](QColor c) { return c.blue() > 150; }), 20);
    EXPECT_GT(count(cancel, [](QColor c) { return c.red() - c.blue() > 100; }), 200);
    const int below = question->height() - question->m_btnExit->geometry().bottom() - 1;
    EXPECT_GE(below, 8);
    EXPECT_LE(below, 20);
}

// The question names what is being quit: the installer in a first
// installation, the upgrade in the update and takeover runs (whose next
// start takes it up again).
TEST(CloseConfirmation, AnUpgradeIsAskedAboutAsAnUpgrade) {
    const QImage installer = loadSkinImage(Skin::kCloseConfirmBackground);
    const QImage upgrade = loadSkinImage(Skin::kCloseConfirmUpgradeBackground);
    ASSERT_FALSE(upgrade.isNull());
    ASSERT_EQ(upgrade.size(), installer.size());
    ASSERT_NE(upgrade.copy(92, 56, 250, 44), installer.copy(92, 56, 250, 44));
    // The question as shown, where its text is drawn.
    const auto shown = [](CClosedlg* question) {
        return render(question).copy(92, 56, 250, 44).convertToFormat(QImage::Format_RGB32);
    };
    Scene install = installerScene();
    Scene first = progressScene();
    Scene takeover = notesScene();
    Scene update = progressOverNotesScene();
    EXPECT_EQ(shown(first.confirmation), shown(install.confirmation));
    EXPECT_NE(shown(takeover.confirmation), shown(install.confirmation));
    EXPECT_EQ(shown(update.confirmation), shown(takeover.confirmation));
}

// While there is no share to show (the server asked, the files checked),
// the bar moves; the first position makes it a plain share bar.
TEST(SkinnedWindows, ProgressBarIsBusyUntilTheFirstPosition) {
    CInstalldlg dlg(Vexa::kRunInstall, Vexa::RunContext{});
    dlg.OnInitDialog();
    dlg.show();
    const QImage first = render(dlg.m_progress);
    EXPECT_TRUE(waitUntil([&] { return render(dlg.m_progress) != first; }, 10));
    dlg.setBarPosition(30);
    EXPECT_EQ(dlg.m_progress->pos(), 30);
    const QImage share = render(dlg.m_progress);
    QTest::qWait(100);  // several of the busy sign's steps
    EXPECT_EQ(render(dlg.m_progress), share);
    // The share grows from the left: its first pixels are the bar's colour.
    EXPECT_EQ(share.pixel(1, share.height() / 2), qRgb(0xEF, 0x58, 0x0C));
    EXPECT_NE(share.pixel(share.width() - 2, share.height() / 2), qRgb(0xEF, 0x58, 0x0C));
}
