// The installer window: the folder field and its suffix rules, browsing,
// the agreement, the check box, and an install into a folder that cannot
// be made. Installing for real is covered by the role tests.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <algorithm>
#include <filesystem>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "controls/button_st.h"
#include "controls/text_support.h"
#include "session/installer_rules.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_store.h"
#include "tests/windows/window_robot.h"
#include "windows/installer_window.h"
#include "windows/message_boxes.h"

using namespace vexa::test;

namespace {

class InstallerWindowTest : public ::testing::Test {
protected:
    InstallerWindowTest() {
        dlg.OnInitDialog();
        dlg.show();
    }
    ~InstallerWindowTest() override { dlg.hide(); }

    // Types over the field's text; Chinese comes from an input method.
    void type(const QString& text) {
        dlg.m_pathEdit->selectAll();
        QTest::keyClick(dlg.m_pathEdit, Qt::Key_Delete);
        for (QChar c : text) {
            if (c.unicode() < 0x80) {
                QTest::keyClicks(dlg.m_pathEdit, QString(c));
            } else {
                QInputMethodEvent commit;
                commit.setCommitString(QString(c));
                QApplication::sendEvent(dlg.m_pathEdit, &commit);
            }
        }
    }

    // Answers the folder browser with `folder`, or cancels it when empty;
    // returns the folder the browser opened at.
    QString browse(const QString& folder) {
        WindowRobot robot;
        QString openedAt;
        robot.then("folder browser", [folder, &openedAt] {
            auto* browser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!browser) return false;
            openedAt = browser->directory().absolutePath();
            QTimer::singleShot(0, browser, [browser, folder] {
                if (folder.isEmpty()) {
                    browser->reject();
                } else {
                    browser->setDirectory(folder);
                    static_cast<QDialog*>(browser)->accept();  // as its Choose button does
                }
            });
            return true;
        });
        robot.armHangGuard(30);
        click(dlg.m_btnBrowse);
        EXPECT_TRUE(robot.finished()) << robot.waitingFor();
        return openedAt;
    }

    ScopedTrustStore userFolders;  // the user's state folder is the test's own
    CvexaDlg dlg{Vexa::RunContext{}};
};

}  // namespace

// The folder of a first installation that did not finish is offered while
// it is still there; once it is gone, or the installation is done, the
// default is.
TEST(InstallerWindowFolder, AnUnfinishedInstallationsFolderIsOffered) {
    ScopedTrustStore userFolders;
    TempDir base;
    const std::string folder = base.path() + "/chosen/";
    const std::string installDir = Vexa::installDirForFolder(folder);
    ASSERT_TRUE(Vexa::prepareInstallFolder(installDir));
    const auto offered = [] {
        CvexaDlg dlg{Vexa::RunContext{}};
        dlg.OnInitDialog();
        return std::make_pair(dlg.m_pathEdit->text().toStdString(), dlg.m_installDir);
    };
    ASSERT_TRUE(Vexa::rememberUnfinishedInstallation(installDir));
    EXPECT_EQ(offered(), std::make_pair(folder, installDir));

    Vexa::forgetUnfinishedInstallation();
    const std::string initial = Vexa::defaultInstallFolder();
    EXPECT_EQ(offered(), std::make_pair(initial, initial + "VEXA/"));

    ASSERT_TRUE(Vexa::rememberUnfinishedInstallation(installDir));
    std::filesystem::remove_all(base.path() + "/chosen");
    EXPECT_EQ(offered().first, initial);
}

TEST_F(InstallerWindowTest, FieldShowsWhatWasTypedWhileTheFolderCarriesTheSuffix) {
    // The initial fill goes through the change handler.
    const std::string initial = Vexa::defaultInstallFolder();
    EXPECT_EQ(dlg.m_pathEdit->text().toStdString(), initial);
    EXPECT_EQ(dlg.m_installDir, initial + "VEXA/");

    const struct {
        const char* typed;
        const char* installDir;
    } cases[] = {
        {"/srv/x", "/srv/x/VEXA/"},
        {"/srv/x/", "/srv/x/VEXA/"},
        {"/srv/x\\", "/srv/x\\VEXA/"},
        {"~/apps", "~/apps/VEXA/"},
        {"/srv/\xE5\xAE\x89\xE8\xA3\x85", "/srv/\xE5\xAE\x89\xE8\xA3\x85/VEXA/"},  // 安装
        {"", "/VEXA/"},
    };
    for (const auto& c : cases) {
        type(QString::fromUtf8(c.typed));
        EXPECT_EQ(dlg.m_pathEdit->text().toStdString(), c.typed);
        EXPECT_EQ(dlg.m_installDir, c.installDir) << c.typed;
    }
}

TEST_F(InstallerWindowTest, BrowseAppendsTheSuffixAndShowsTheWholeFolder) {
    TempDir base;
    const struct {
        QString chosen;
        std::string installDir;
    } cases[] = {
        {QStringLiteral("/"), "/VEXA/"},
        {QString::fromStdString(base.path()), base.path() + "/VEXA/"},
    };
    for (const auto& c : cases) {
        browse(c.chosen);
        EXPECT_EQ(dlg.m_installDir, c.installDir);
        EXPECT_EQ(dlg.m_pathEdit->text().toStdString(), c.installDir);
    }

    // Cancelling keeps the folder and puts it back into the field, twice in
    // a row; typing afterwards is not swallowed.
    type(QStringLiteral("/srv/typed"));
    browse(QString());
    EXPECT_EQ(dlg.m_installDir, "/srv/typed/VEXA/");
    EXPECT_EQ(dlg.m_pathEdit->text().toStdString(), "/srv/typed/VEXA/");
    browse(QString());
    EXPECT_EQ(dlg.m_pathEdit->text().toStdString(), "/srv/typed/VEXA/");
    QTest::keyClick(dlg.m_pathEdit, Qt::Key_Backspace);
    EXPECT_EQ(dlg.m_installDir, "/srv/typed/VEXA/VEXA/");
}

// The browser starts at the folder in the field, or the nearest existing
// one above it (the installation folder is usually not made yet).
TEST_F(InstallerWindowTest, BrowseOpensAtTheFolderInTheField) {
    TempDir base;
    base.makeDir("made");
    type(QString::fromStdString(base.file("made")));
    EXPECT_EQ(browse(QString()).toStdString(), base.file("made"));
    type(QString::fromStdString(base.file("made/not/yet/VEXA/")));
    EXPECT_EQ(browse(QString()).toStdString(), base.file("made"));
}

TEST_F(InstallerWindowTest, AgreementTogglesAndTheCheckBoxEnablesInstall) {
    EXPECT_FALSE(dlg.m_agreementEdit->isVisible());
    EXPECT_FALSE(dlg.m_agreementShown);
    EXPECT_EQ(dlg.m_agreementEdit->toPlainText(),
              fromGbk(Vexa::agreementText()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    EXPECT_TRUE(dlg.m_agreementEdit->isReadOnly());
    click(dlg.m_btnLicense);
    EXPECT_TRUE(dlg.m_agreementEdit->isVisible());
    EXPECT_TRUE(dlg.m_agreementShown);
    click(dlg.m_btnLicense);
    EXPECT_FALSE(dlg.m_agreementEdit->isVisible());

    EXPECT_EQ(dlg.m_btnAgree->getCheck(), 1);
    EXPECT_TRUE(dlg.m_btnInstall->isEnabled());
    const QImage enabledLook = dlg.m_btnInstall->grab().toImage();
    click(dlg.m_btnAgree);
    EXPECT_EQ(dlg.m_btnAgree->getCheck(), 0);
    EXPECT_FALSE(dlg.m_btnInstall->isEnabled());
    // Disabled, it looks so: nothing else tells why a click does nothing.
    // It still says what it does: the white label stays white on a body
    // that turns grey.
    const QImage disabledLook = dlg.m_btnInstall->grab().toImage();
    EXPECT_NE(disabledLook, enabledLook);
    int label = 0, kept = 0, body = 0, greyBody = 0;
    for (int y = 6; y < enabledLook.height() - 6; ++y) {
        for (int x = 10; x < enabledLook.width() - 10; ++x) {
            const QColor before = enabledLook.pixelColor(x, y),
                         after = disabledLook.pixelColor(x, y);
            if (before.red() > 240 && before.green() > 240 && before.blue() > 240) {
                ++label;
                kept += after.lightness() > 240;
            } else if (before.red() > 200 && before.blue() < 60) {  // the orange body
                ++body;
                greyBody += after.red() == after.blue() && after.lightness() < 200;
            }
        }
    }
    EXPECT_GT(label, 100);
    EXPECT_EQ(kept, label);
    EXPECT_GT(body, 1000);
    EXPECT_EQ(greyBody, body);
    click(dlg.m_btnAgree);
    EXPECT_TRUE(dlg.m_btnInstall->isEnabled());
}

TEST_F(InstallerWindowTest, UncreatableFolderShowsTheFailureAndTheWindowStays) {
    TempDir base;
    const std::string blocker = base.write("file", "not a folder");
    type(QString::fromStdString(blocker + "/sub"));
    click(dlg.m_btnLicense);  // shown agreement stays as it is

    WindowRobot robot;
    SeenMessage seen;
    robot.answerMessage("creation failure", QMessageBox::Ok, &seen);
    robot.armHangGuard(30);
    click(dlg.m_btnInstall);

    ASSERT_TRUE(robot.finished());
    EXPECT_EQ(seen.text, fromGbk(Vexa::InstallerText::kCreateFailed).toStdString());
    EXPECT_EQ(seen.caption, frameworkCaption().toStdString());
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.buttons, std::vector<QMessageBox::StandardButton>{QMessageBox::Ok});
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.m_agreementShown);
    EXPECT_EQ(dlg.m_progressDlg, nullptr);
    EXPECT_FALSE(dlg.isClosed());
}

// The shown agreement hides the whole banner, none of its words showing
// round the edges, and its text keeps clear of the panel's edges.
TEST_F(InstallerWindowTest, AgreementCoversTheBannerWithPadding) {
    click(dlg.m_btnLicense);
    dlg.m_btnInstall->setFocus();
    const QImage shown = dlg.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect banner(1, 48, 598, 214);
    int navy = 0, textLeft = banner.right(), textTop = banner.bottom();
    for (int y = banner.top(); y <= banner.bottom(); ++y) {
        for (int x = banner.left(); x <= banner.right(); ++x) {
            const QColor c = shown.pixelColor(x, y);
            // The banner's navy is blue-heavy; the text is grey.
            navy += c.blue() - c.red() > 25 && c.lightness() < 160;
            if (x < banner.right() - 20 && c.lightness() < 128) {
                textLeft = std::min(textLeft, x);
                textTop = std::min(textTop, y);
            }
        }
    }
    EXPECT_EQ(navy, 0);
    EXPECT_GE(textLeft, banner.left() + 12);
    EXPECT_GE(textTop, banner.top() + 12);
}

TEST_F(InstallerWindowTest, LayoutOfTheSkin) {
    EXPECT_EQ(dlg.size(), QSize(600, 410));
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(dlg.m_btnMinimize->pos(), QPoint(540, 10));
    EXPECT_EQ(dlg.m_btnClose->pos(), QPoint(570, 10));
    EXPECT_EQ(dlg.m_btnAgree->geometry(), QRect(27, 367, 22, 22));  // the box at (30, 370)
    EXPECT_EQ(dlg.m_btnLicense->geometry(), QRect(180, 365, 116, 24));
    EXPECT_EQ(dlg.m_btnInstall->pos(), QPoint(450, 360));
    EXPECT_EQ(dlg.m_btnBrowse->geometry(), QRect(516, 315, 68, 31));
    EXPECT_EQ(dlg.m_pathEdit->pos(), QPoint(130, 320));
    EXPECT_EQ(dlg.m_agreementEdit->geometry(), QRect(1, 48, 598, 214));
    EXPECT_FALSE(dlg.m_pathEdit->hasFrame());
}
