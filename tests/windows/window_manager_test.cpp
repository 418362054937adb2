// The windows under a real window manager (openbox on Xvfb, through
// scripts/with-window-manager.sh), where placing and moving a window is the
// manager's business: where the windows of a first run open, and that a
// short click on a window's background does not leave it on the pointer.
// Positions are asked of the X server (xdotool), not of Qt.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>

#include "controls/button_st.h"
#include "tests/windows/window_robot.h"
#include "windows/close_confirmation.h"
#include "windows/installer_window.h"
#include "windows/progress_window.h"
#include "windows/upgrade_notes_window.h"

using namespace vexa::test;

namespace {

// Where the X server shows `window` now, or nothing.
std::optional<QRect> shownGeometry(QWidget* window) {
    QProcess xdotool;
    xdotool.start("xdotool", {"getwindowgeometry", "--shell", QString::number(window->winId())});
    if (!xdotool.waitForFinished(10000) || xdotool.exitCode() != 0) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    for (const QByteArray& line : xdotool.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> pair = line.split('=');
        if (pair.size() != 2) continue;
        const int value = pair[1].toInt();
        if (pair[0] == "X") x = value;
        if (pair[0] == "Y") y = value;
        if (pair[0] == "WIDTH") w = value;
        if (pair[0] == "HEIGHT") h = value;
    }
    return QRect(x, y, w, h);
}

// Waits until the window manager has shown `window` and it stays put. Only
// a window the server has mapped and exposed counts: before that its
// geometry is the one it was created with, whatever the manager will grant.
std::optional<QRect> settledGeometry(QWidget* window) {
    std::optional<QRect> last;
    int same = 0;
    (void)waitUntil(
        [&] {
            QTest::qWait(50);
            const bool shown = window->isVisible() && window->windowHandle() &&
                               window->windowHandle()->isExposed();
            const std::optional<QRect> now = shown ? shownGeometry(window) : std::nullopt;
            same = now && now == last ? same + 1 : 0;
            last = now;
            return same >= 4;
        },
        30);
    return last;
}

QRect screenArea() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

QPoint centredOver(const QSize& size, const QRect& over) {
    QRect r(QPoint(), size);
    r.moveCenter(over.center());
    return r.topLeft();
}

// The certificate questions of a first run: message boxes before any window.
void answerCertificateQuestion() {
    WindowRobot robot;
    robot.answerMessage("certificate question", QMessageBox::Yes);
    robot.armHangGuard(60);
    QMessageBox box(QMessageBox::Warning, "安全警告", "是否安装此证书？",
                    QMessageBox::Yes | QMessageBox::No);
    box.exec();
    ASSERT_TRUE(robot.finished()) << robot.waitingFor();
}

}  // namespace

TEST(UnderWindowManager, FirstRunWindowsOpenCentred) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run through scripts/with-window-manager.sh";
    answerCertificateQuestion();
    CvexaDlg installer(Vexa::RunContext{});
    installer.OnInitDialog();
    installer.show();
    // Asked at once, before the window manager has answered: as a user
    // quick with Escape, or the progress window following the installer.
    installer.showCloseConfirmation(installer.m_closeDlg);
    const std::optional<QRect> installerAt = settledGeometry(&installer);
    ASSERT_TRUE(installerAt);
    EXPECT_EQ(installerAt->topLeft(), centredOver(installer.size(), screenArea()));
    const std::optional<QRect> questionAt = settledGeometry(installer.m_closeDlg);
    ASSERT_TRUE(questionAt);
    EXPECT_EQ(questionAt->topLeft(), centredOver(installer.m_closeDlg->size(), *installerAt));
    installer.m_closeDlg->hide();
}

// The progress window takes its owner's place, the installer's on a first
// run and the upgrade notes' in the update role. Qt's own record of the
// owner's place could say the screen's corner (it took the place from a
// notice handled while openbox was still framing the owner), and the
// progress window opened there in over half of the runs.
TEST(UnderWindowManager, TheProgressWindowTakesItsOwnersPlace) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run through scripts/with-window-manager.sh";
    const struct {
        const char* owner;
        Vexa::RunMode mode;
        std::function<std::unique_ptr<SkinnedDialog>()> make;
    } cases[] = {
        {"installer", Vexa::kRunInstall,
         [] { return std::make_unique<CvexaDlg>(Vexa::RunContext{}); }},
        {"upgrade notes", Vexa::kRunUpdate,
         [] { return std::make_unique<CSJSMDlg>(Vexa::kRunUpdate, Vexa::RunContext{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        const std::unique_ptr<SkinnedDialog> owner = c.make();
        owner->OnInitDialog();
        owner->show();
        const std::optional<QRect> ownerAt = settledGeometry(owner.get());
        ASSERT_TRUE(ownerAt);
        auto* progress = new CInstalldlg(c.mode, Vexa::RunContext{}, owner.get());
        progress->OnInitDialog();
        owner->placeOwned(progress);
        progress->show();  // hides its owner
        const std::optional<QRect> progressAt = settledGeometry(progress);
        ASSERT_TRUE(progressAt);
        EXPECT_EQ(progressAt->topLeft(), ownerAt->topLeft());
        progress->session().shutdown();
    }
}

TEST(UnderWindowManager, ShortClickOnTheBackgroundLeavesTheWindowInPlace) {
    CvexaDlg installer(Vexa::RunContext{});
    installer.OnInitDialog();
    installer.show();
    const std::optional<QRect> before = settledGeometry(&installer);
    ASSERT_TRUE(before);
    // A real pointer on the X server, as a user's: pressed and released at once.
    const QPoint inside = before->topLeft() + QPoint(300, 200);
    QProcess::execute("xdotool", {"mousemove", QString::number(inside.x()),
                                  QString::number(inside.y()), "click", "1"});
    QTest::qWait(300);
    QProcess::execute("xdotool", {"mousemove_relative", "--", "120", "80"});
    const std::optional<QRect> after = settledGeometry(&installer);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->topLeft(), before->topLeft());
}
