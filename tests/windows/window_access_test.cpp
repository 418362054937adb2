// The windows as a keyboard or screen-reader user meets them: the order of
// Tab, the focus shown in the skin, Enter and Escape, accessible names,
// window titles; and two layout faults: the progress window's picture stays
// inside the skin's frame and above the status line, and a long message is
// broken between phrases, never inside a word.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

#include "controls/button_st.h"
#include "controls/picture_ex.h"
#include "controls/progress_ctrl_x.h"
#include "controls/skin_style.h"
#include "controls/text_support.h"
#include "session/installer_rules.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/window_robot.h"
#include "windows/close_confirmation.h"
#include "windows/installer_window.h"
#include "windows/message_boxes.h"
#include "windows/progress_window.h"
#include "windows/transparent_static.h"
#include "windows/upgrade_notes_window.h"

using namespace vexa::test;

namespace {

// A failed ASSERT here returns only from this helper; the calling test goes on.
void showActive(QWidget* window) {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

// The widgets Tab visits from the focus widget, until it comes back.
std::vector<QWidget*> tabChain(QWidget* window) {
    // Stops when focus is lost, when Tab comes back to the first widget, or after 20 widgets, so a
    // cycle that never returns still ends; e.g. the installer's 7 controls give 7 entries and the
    // 8th Tab returns to the folder field.
    std::vector<QWidget*> chain;
    QWidget* first = QApplication::focusWidget();
    if (first == nullptr || first->window() != window) return chain;
    QWidget* at = first;
    do {
        chain.push_back(at);
        QTest::keyClick(at, Qt::Key_Tab);
        at = QApplication::focusWidget();
    } while (at != nullptr && at != first && chain.size() < 20);
    return chain;
}

// Compares by accessible names joined with "|" so a failure prints readable names; an unnamed
// control shows as an empty field.
std::string names(const std::vector<QWidget*>& widgets) {
    std::string out;
    for (QWidget* w : widgets) out += w->accessibleName().toStdString() + "|";
    return out;
}

QString accessibleText(QWidget* widget, QAccessible::Text kind) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(kind) : QStringLiteral("<none>");
}

// Converted to RGB32 so pixel comparisons between grabs do not depend on the grab's format.
QImage render(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TEST(Keyboard, TabVisitsTheControlsInReadingOrder) {
    CvexaDlg installer{Vexa::RunContext{}};
    // OnInitDialog is called directly since the window is shown without a dialog loop.
    installer.OnInitDialog();
    showActive(&installer);
    installer.m_pathEdit->setFocus(Qt::TabFocusReason);
    const std::vector<QWidget*> expected = {installer.m_pathEdit,   installer.m_btnBrowse,
                                            installer.m_btnAgree,   installer.m_btnLicense,
                                            installer.m_btnInstall, installer.m_btnMinimize,
                                            installer.m_btnClose};
    EXPECT_EQ(names(tabChain(&installer)), names(expected));

    // The shown agreement text comes right after the button that shows it.
    click(installer.m_btnLicense);
    installer.m_pathEdit->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> withText = expected;
    // Index 4 is right after the license button: folder field 0, browse 1, agree 2, license 3,
    // then the text, then install.
    withText.insert(withText.begin() + 4, installer.m_agreementEdit);
    EXPECT_EQ(names(tabChain(&installer)), names(withText));
    installer.hide();

    // The takeover role's notes window offers only upgrading, minimize and close.
    CSJSMDlg notes(Vexa::kRunTakeover, Vexa::RunContext{});
    notes.OnInitDialog();
    showActive(&notes);
    EXPECT_EQ(QApplication::focusWidget(), notes.m_btnUpgrade);  // first stop: the default
    EXPECT_EQ(names(tabChain(&notes)),
              names({notes.m_btnUpgrade, notes.m_btnMinimize, notes.m_btnClose}));
    notes.hide();
    // The update role's 稍后 sits left of upgrading and comes before it.
    CSJSMDlg offer(Vexa::kRunUpdate, Vexa::RunContext{});
    offer.OnInitDialog();
    showActive(&offer);
    EXPECT_EQ(QApplication::focusWidget(), offer.m_btnUpgrade);
    // The chain starts at the later button, since focus starts on upgrade.
    offer.m_btnLater->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(names(tabChain(&offer)),
              names({offer.m_btnLater, offer.m_btnUpgrade, offer.m_btnMinimize, offer.m_btnClose}));
    offer.hide();

    // The progress window has only minimize and close to visit.
    CInstalldlg progress(Vexa::kRunUpdate, Vexa::RunContext{});
    progress.OnInitDialog();
    showActive(&progress);
    progress.m_btnMinimize->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(names(tabChain(&progress)), names({progress.m_btnMinimize, progress.m_btnClose}));
    progress.hide();
}

namespace {
// Pixels of the focus ring's colour in `image`.
int ringPixels(const QImage& image) {
    // Counts exact matches with the ring colour, so antialiased edge pixels are not counted.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == SkinStyle::kFocus.rgb();
    return n;
}
}  // namespace

// Every control shows where the keyboard is with a ring that runs all the
// way round it, at least 2 pixels wide; a click shows none.
TEST(Keyboard, FocusFromTheKeyboardIsARingRoundEveryControl) {
    CvexaDlg installer{Vexa::RunContext{}};
    installer.OnInitDialog();
    // Shows the agreement text so it can take focus and be checked.
    click(installer.m_btnLicense);  // the agreement text takes the keyboard too
    CSJSMDlg notes(Vexa::kRunUpdate, Vexa::RunContext{});
    notes.OnInitDialog();
    // The installer's close confirmation, checked as a window of its own.
    CClosedlg* question = installer.m_closeDlg;
    const struct {
        SkinnedDialog* window;
        QWidget* control;
        bool clickShowsNone;  // buttons; a text field shows its focus however it came
    } cases[] = {
        {&installer, installer.m_pathEdit, false},   {&installer, installer.m_agreementEdit, false},
        {&installer, installer.m_btnBrowse, true},   {&installer, installer.m_btnAgree, true},
        {&installer, installer.m_btnLicense, true},  {&installer, installer.m_btnInstall, true},
        {&installer, installer.m_btnMinimize, true}, {&installer, installer.m_btnClose, true},
        {&notes, notes.m_btnUpgrade, true},          {&notes, notes.m_btnClose, true},
        {question, question->m_btnExit, true},       {question, question->m_btnCancel, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control->accessibleName().toStdString());
        if (QApplication::activeWindow() != c.window) showActive(c.window);
        // Another control in the same window takes focus by mouse, so the tested control is drawn
        // unfocused; close or cancel is used unless it is the one under test, and the notes window
        // always uses minimize.
        QWidget* elsewhere = c.window == question ? static_cast<QWidget*>(question->m_btnExit)
                                                  : installer.m_btnClose;
        if (c.control == elsewhere)
            elsewhere = c.window == question ? static_cast<QWidget*>(question->m_btnCancel)
                                             : installer.m_btnMinimize;
        if (c.window == &notes) elsewhere = notes.m_btnMinimize;
        elsewhere->setFocus(Qt::MouseFocusReason);
        // Unfocused, the control must carry no pixel of the ring colour.
        const QImage plain = render(c.control);
        EXPECT_EQ(ringPixels(plain), 0);
        // A mouse click on a button must draw it exactly as unfocused.
        if (c.clickShowsNone) {
            c.control->setFocus(Qt::MouseFocusReason);
            EXPECT_EQ(render(c.control), plain);
            elsewhere->setFocus(Qt::MouseFocusReason);
        }
        c.control->setFocus(Qt::TabFocusReason);
        const QImage focused = render(c.control);
        EXPECT_NE(focused, plain);
        // Round the whole control: every edge carries the ring 2 pixels deep.
        const int w = focused.width(), h = focused.height();
        // Middles of all four edges at depth 0 and 1 prove a ring at least 2 pixels deep all the
        // way round.
        for (const QPoint at :
             {QPoint(w / 2, 0), QPoint(w / 2, 1), QPoint(w / 2, h - 1), QPoint(w / 2, h - 2),
              QPoint(0, h / 2), QPoint(1, h / 2), QPoint(w - 1, h / 2), QPoint(w - 2, h / 2)})
            EXPECT_EQ(focused.pixel(at), SkinStyle::kFocus.rgb()) << at.x() << "," << at.y();
        // Once focus leaves, the control is drawn exactly as before, so no ring lingers.
        elsewhere->setFocus(Qt::MouseFocusReason);
        EXPECT_EQ(render(c.control), plain);
    }
}

// Message boxes wear the skin's buttons: the default one orange, the other
// white with an orange border, and the ring on the one with the keyboard.
TEST(MessageBoxes, SkinButtonsWithTheFocusRing) {
    QWidget owner;
    WindowRobot robot;
    QImage retry, cancel, cancelFocused;
    // The step waits until the box is visible and active; while it is not active, it asks for
    // activation and tries again.
    robot.then("retry question", [&] {
        QMessageBox* box = activeMessageBox();
        if (!box || !box->isVisible()) return false;
        // The ring shows where the keyboard is: the box must have it.
        if (QApplication::activeWindow() != box) {
            box->activateWindow();
            return false;
        }
        QAbstractButton* retryButton = box->button(QMessageBox::Retry);
        QAbstractButton* cancelButton = box->button(QMessageBox::Cancel);
        // Renders retry focused and cancel unfocused, then cancel focused, before answering with
        // cancel.
        retryButton->setFocus(Qt::TabFocusReason);
        retry = render(retryButton);
        cancel = render(cancelButton);
        cancelButton->setFocus(Qt::TabFocusReason);
        cancelFocused = render(cancelButton);
        box->setProperty("vexaAnswered", true);
        clickLater(cancelButton);
        return true;
    });
    robot.armHangGuard(30);
    // Answering cancel makes askRetryCancel return false.
    EXPECT_FALSE(askRetryCancel(&owner, "x"));
    ASSERT_TRUE(robot.finished());
    // Six pixels in from the left edge, past the 2-pixel ring, is where the button's fill colour
    // shows.
    const QPoint middleLeft(6, retry.height() / 2);
    EXPECT_EQ(retry.pixel(middleLeft), SkinStyle::kOrange.rgb());
    EXPECT_EQ(cancel.pixel(middleLeft), qRgb(255, 255, 255));
    // More ring pixels than one row's width means a ring is drawn; unfocused cancel has none.
    EXPECT_GT(ringPixels(retry), retry.width());
    EXPECT_EQ(ringPixels(cancel), 0);
    EXPECT_GT(ringPixels(cancelFocused), cancelFocused.width());
}

TEST(Keyboard, EnterPressesInstallOnlyWhileItIsEnabled) {
    TempDir base;
    const std::string blocker = base.write("file", "not a folder");
    CvexaDlg installer{Vexa::RunContext{}};
    installer.OnInitDialog();
    showActive(&installer);
    installer.m_pathEdit->setFocus(Qt::TabFocusReason);
    installer.m_pathEdit->setText(QString::fromStdString(blocker + "/sub"));

    // Enter in the folder field presses install, which cannot make the folder.
    WindowRobot robot;
    SeenMessage seen;
    robot.answerMessage("creation failure", QMessageBox::Ok, &seen);
    robot.armHangGuard(30);
    // Return in the folder field presses install, which fails to create the folder and reports it.
    QTest::keyClick(installer.m_pathEdit, Qt::Key_Return);
    ASSERT_TRUE(robot.finished()) << robot.waitingFor();
    EXPECT_EQ(seen.text, fromGbk(Vexa::InstallerText::kCreateFailed).toStdString());

    // Enter on the check box is the window's too; Space toggles the box.
    installer.m_btnAgree->setFocus(Qt::TabFocusReason);
    // The box starts checked (see the screen-reader test), so Space unchecks it and install
    // becomes disabled.
    QTest::keyClick(installer.m_btnAgree, Qt::Key_Space);
    EXPECT_EQ(installer.m_btnAgree->getCheck(), 0);
    EXPECT_FALSE(installer.m_btnInstall->isEnabled());
    // A robot with no steps: any message box would count as unexpected.
    WindowRobot none;
    none.armHangGuard(30);
    // Both Return and keypad Enter are tried while install is disabled; neither may start
    // anything.
    QTest::keyClick(installer.m_btnAgree, Qt::Key_Return);
    QTest::keyClick(installer.m_pathEdit, Qt::Key_Enter);
    EXPECT_EQ(activeMessageBox(), nullptr);
    EXPECT_TRUE(none.unexpected().empty());
    EXPECT_EQ(installer.m_btnAgree->getCheck(), 0);
    EXPECT_TRUE(installer.isVisible());
    EXPECT_EQ(installer.m_progressDlg, nullptr);
}

TEST(Keyboard, EnterPressesUpgradeOrTheFocusedButton) {
    CSJSMDlg notes(Vexa::kRunTakeover, Vexa::RunContext{});
    notes.OnInitDialog();
    // Only the key is under test here: the upgrade itself is the role tests'.
    QObject::disconnect(notes.m_btnUpgrade, &QAbstractButton::clicked, &notes, nullptr);
    int upgrades = 0;
    QObject::connect(notes.m_btnUpgrade, &QAbstractButton::clicked, [&] { ++upgrades; });
    showActive(&notes);
    // Return on the window presses the default button, upgrade.
    QTest::keyClick(&notes, Qt::Key_Return);
    EXPECT_EQ(upgrades, 1);

    // A focused button takes Enter itself: the close button asks to quit.
    notes.m_btnClose->setFocus(Qt::TabFocusReason);
    // Return on a focused close button presses close, which shows the close confirmation instead.
    QTest::keyClick(notes.m_btnClose, Qt::Key_Return);
    EXPECT_EQ(upgrades, 1);
    EXPECT_TRUE(notes.m_closeDlg->isVisible());
}

TEST(Keyboard, CloseConfirmationTakesTheKeyboardAndEnterOrEscapeCancel) {
    const Qt::Key keys[] = {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space};
    // A fresh installer per key, since each key must dismiss the same question from the same
    // start.
    for (Qt::Key key : keys) {
        SCOPED_TRACE(key);
        CvexaDlg installer{Vexa::RunContext{}};
        installer.OnInitDialog();
        showActive(&installer);
        CClosedlg* question = installer.m_closeDlg;

        // Escape in the installer shows the close confirmation instead of closing.
        QTest::keyClick(installer.m_pathEdit, Qt::Key_Escape);  // Escape asks first
        ASSERT_TRUE(question->isVisible());
        // QWindow::isActive() also holds for the owner's transient windows: ask
        // the application which window has the keyboard.
        EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == question; }, 10));
        EXPECT_EQ(QApplication::focusWidget(), question->m_btnCancel);
        EXPECT_TRUE(question->m_btnCancel->keyboardFocus());  // and shows where it is

        // Escape, Return and Space on the focused cancel each dismiss the question and keep the
        // installer open.
        QTest::keyClick(QApplication::focusWidget(), key);
        EXPECT_FALSE(question->isVisible());
        EXPECT_FALSE(installer.isClosed());
        EXPECT_TRUE(installer.isVisible());
        EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &installer; }, 10));
    }
}

TEST(ScreenReaders, EveryControlHasANameAndTheBarItsValue) {
    CvexaDlg installer{Vexa::RunContext{}};
    installer.OnInitDialog();
    CSJSMDlg notes(Vexa::kRunUpdate, Vexa::RunContext{});
    notes.OnInitDialog();
    CInstalldlg progress(Vexa::kRunInstall, Vexa::RunContext{});
    progress.OnInitDialog();
    // Gives the status line text, so its accessible name can be checked below.
    progress.setStatusText("\xD5\xFD\xB3\xA3");  // 正常
    for (SkinnedDialog* window :
         std::initializer_list<SkinnedDialog*>{&installer, &notes, &progress}) {
        std::vector<QWidget*> controls;
        // The close confirmation is a child of the window, so its controls are found here too.
        for (QWidget* child : window->findChildren<QWidget*>()) {
            // The window's own controls and those of its close confirmation.
            const bool own = child->window() == window || qobject_cast<CClosedlg*>(child->window());
            if (own && (qobject_cast<QAbstractButton*>(child) || qobject_cast<QLineEdit*>(child) ||
                        qobject_cast<QProgressBar*>(child) || qobject_cast<CPictureEx*>(child) ||
                        qobject_cast<QLabel*>(child)))
                controls.push_back(child);
        }
        // Each window must yield at least 4 controls, so an empty search cannot pass the checks.
        ASSERT_GE(controls.size(), 4u);
        for (QWidget* control : controls) {
            SCOPED_TRACE(control->metaObject()->className());
            EXPECT_FALSE(accessibleText(control, QAccessible::Name).isEmpty());
            EXPECT_FALSE(accessibleText(control, QAccessible::Description).isEmpty());
        }
    }
    EXPECT_EQ(accessibleText(installer.m_btnInstall, QAccessible::Name),
              QStringLiteral("立即安装"));
    EXPECT_EQ(accessibleText(notes.m_btnUpgrade, QAccessible::Name), QStringLiteral("立即升级"));
    // The status line's accessible name is its text.
    EXPECT_EQ(accessibleText(progress.m_status, QAccessible::Name), QStringLiteral("正常"));

    // The check box tells whether it is checked.
    QAccessibleInterface* check = QAccessible::queryAccessibleInterface(installer.m_btnAgree);
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->state().checkable);
    // The agreement box starts checked; each click flips the checked state screen readers report.
    EXPECT_TRUE(check->state().checked);
    installer.m_btnAgree->click();
    EXPECT_FALSE(check->state().checked);
    installer.m_btnAgree->click();
    EXPECT_TRUE(check->state().checked);

    // The bar's position is its value.
    progress.setBarPosition(42);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(progress.m_progress);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 42);
    EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);
}

TEST(Titles, EveryWindowNamesTheProductAndShowsItsIcon) {
    CvexaDlg installer{Vexa::RunContext{}};
    installer.OnInitDialog();
    CSJSMDlg notes(Vexa::kRunUpdate, Vexa::RunContext{});
    notes.OnInitDialog();
    CInstalldlg installing(Vexa::kRunInstall, Vexa::RunContext{});
    installing.OnInitDialog();
    CInstalldlg updating(Vexa::kRunUpdate, Vexa::RunContext{});
    updating.OnInitDialog();
    // Both roles of the progress window and the close confirmations are checked, not only the main
    // windows.
    const struct {
        QWidget* window;
        const char* title;
    } cases[] = {{&installer, "Vexa 安装"},      {&notes, "Vexa 升级"},
                 {&installing, "Vexa 安装"},     {&updating, "Vexa 升级"},
                 {installer.m_closeDlg, "Vexa"}, {notes.m_closeDlg, "Vexa"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.window->windowTitle().toStdString(), c.title);
        EXPECT_FALSE(c.window->windowIcon().isNull()) << c.title;
    }
}

TEST(ProgressLayout, PictureStaysInsideTheFrameAndAboveTheStatusLine) {
    TempDir dir;
    // A 700×500 red picture, larger than the space it gets, so it has to be fitted.
    QImage tall(700, 500, QImage::Format_RGB32);
    tall.fill(qRgb(255, 0, 0));
    const std::string path = dir.file("tall.png");
    ASSERT_TRUE(tall.save(QString::fromStdString(path)));

    CInstalldlg progress(Vexa::kRunUpdate, Vexa::RunContext{});
    progress.OnInitDialog();
    progress.show();
    const QImage before = render(&progress);
    progress.showAnimation(path);
    const QRect picture = progress.m_animation->geometry();
    // The picture stays inside the window, 1 pixel clear of each side edge, and ends above the
    // status line.
    EXPECT_TRUE(progress.rect().adjusted(1, 0, -1, 0).contains(picture));
    EXPECT_LE(picture.bottom(), progress.m_status->geometry().top() - 1);

    const QImage after = render(&progress);
    // Red at (300, 100) proves the picture is drawn there.
    EXPECT_EQ(after.pixel(300, 100), qRgb(255, 0, 0));
    const int statusTop = progress.m_status->geometry().top();
    // The side frame pixels and the status line look exactly as before the picture.
    for (const QPoint at : {QPoint(0, 100), QPoint(progress.width() - 1, 100),
                            QPoint(300, statusTop), QPoint(300, statusTop + 20)}) {
        EXPECT_EQ(after.pixel(at), before.pixel(at)) << at.x() << "," << at.y();
    }
}

TEST(MessageBoxes, LongTextBreaksBetweenPhrases) {
    QWidget owner;
    WindowRobot robot;
    QString shown;
    robot.then("creation failure", [&] {
        QMessageBox* box = activeMessageBox();
        if (!box) return false;
        // Finds the visible label with the message by a phrase from its text.
        for (QLabel* label : box->findChildren<QLabel*>())
            if (label->isVisible() && label->text().contains(QStringLiteral("正确")))
                shown = label->text();
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    robot.armHangGuard(30);
    showFrameworkMessage(&owner, Vexa::InstallerText::kCreateFailed);
    ASSERT_TRUE(robot.finished());
    // Each line ends at a phrase boundary, and no word is split across lines.
    EXPECT_EQ(shown.toStdString(),
              "创建路径失败，\n请用管理员权限启动程序\n或者更换安装目录\n或者检查目录是否正确！");
}
