// The whole program in-process: CvexaApp::InitInstance with the real
// environment and the Qt front end, against nginx over HTTPS, one test per
// role, the windows answered as a user would. Only the module path and the
// command line (the platform's view of the running program) are the test's.
#include <gtest/gtest.h>

#include <QLabel>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>

#include "controls/button_st.h"
#include "controls/text_support.h"
#include "platform/certificate_store.h"
#include "platform/network.h"
#include "startup/application_launch.h"
#include "startup/product.h"
#include "startup/root_certificate.h"
#include "startup/startup_sequence.h"
#include "tests/controls/gif_builder.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tests/windows/window_robot.h"
#include "tools/publish/publisher.h"
#include "windows/installer_window.h"
#include "windows/progress_window.h"
#include "windows/qt_startup_environment.h"
#include "windows/upgrade_notes_window.h"

namespace fs = std::filesystem;
using namespace vexa::test;

namespace {

// The real environment seen from another program file.
class TestEnvironment : public QtStartupEnvironment {
public:
    // Each test chooses which run it gets only through these two values: the program file's name
    // in the program folder ("vexa-setup", "KX.exe" or "OstrelKX.exe") and its command line ("" or
    // "KXStart").
    TestEnvironment(std::string module, std::string commandLine)
        : m_module(std::move(module)), m_commandLine(std::move(commandLine)) {}
    // The program sees itself inside the test's program folder rather than as the test binary, so
    // everything it reads or writes beside itself lands in `program`.
    std::string modulePath() override { return m_module; }
    std::string commandLine() override { return m_commandLine; }

private:
    std::string m_module;
    std::string m_commandLine;
};

using Files = std::map<std::string, std::string>;

// The main application stand-in records "<argument>|<working folder>".
const std::string kMainApplication =
    "#!/bin/sh\necho \"$1|$(pwd)\" >> \"$(dirname \"$0\")/main-record.txt\"\n";

// Builds the files of release n: the main application script, the setup script, and a small data
// file; each carries n, so two versions always differ in bytes.
Files version(int n) {
    Files files{{"OstrelKX.exe", kMainApplication + "# version " + std::to_string(n) + "\n"},
                {"ZOVovED.exe", setupStandIn()},
                {"data/a.txt", "alpha " + std::to_string(n) + "\n"}};
    // From version 2 on, a new 200000-byte file makes the upgrade large enough to show its size:
    // 200000 / 1024 ≈ 195.3, offered as "约 195 KB" in the update test.
    if (n >= 2) files["data/b.txt"] = std::string(200000, 'b');
    return files;
}

// A one-colour 120×80 image encoded as BMP in memory; the two colours used in SetUp keep the
// picture files distinct by content.
std::string bmpBytes(QColor color) {
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes.toStdString();
}

// fs::canonical resolves symbolic links and throws if the path is missing, so the recorded working
// folder is compared in its resolved form.
std::string realPath(const std::string& path) {
    return fs::canonical(path).string();
}

class StartupRolesTest : public ::testing::Test {
protected:
    // Order matters: skips come first so nothing is changed before them, the test CA is trusted
    // before nginx serves with the server certificate it issued, and the working folder moves to
    // `logs` only after the old one is saved.
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, but TearDown still runs; previousFolder is still empty
        // then, which is why TearDown checks it.
        if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
        if (!Vexa::platform::isNetworkAlive())
            GTEST_SKIP() << "no network interface besides loopback";
        store.install(ca.caCertFile());
        nginx = std::make_unique<NginxServer>(site.path(), ca.server());
        previousFolder = fs::current_path();
        fs::current_path(logs.path());

        // publish hands this folder to the publisher as its pictures; update shows shuoming.bmp
        // and repair shows xiufu.bmp, as the role tests check in the program folder.
        pictures.write("shuoming.bmp", bmpBytes(QColor(30, 120, 200)));
        pictures.write("xiufu.bmp", bmpBytes(QColor(200, 120, 30)));
        pictures.write("play.gif", twoFrameAnimation().toStdString());
        robot.armHangGuard(240);
    }

    // Restores the working folder only when SetUp got as far as saving it.
    void TearDown() override {
        if (!previousFolder.empty()) fs::current_path(previousFolder);
    }

    // Publishes `files` as version n in package folder "pkg<n>".
    void publish(int n, const Files& files) {
        // The release files exist only for this call; the publisher copies what it needs into
        // `site`.
        TempDir release;
        for (const auto& [path, bytes] : files) release.write(path, bytes);
        VexaPublish::Options o;
        o.releaseDir = release.path();
        o.siteDir = site.path();
        o.version = n;
        // Becomes the version text the notes window shows, e.g. "2.0" for n = 2.
        o.versionText = std::to_string(n) + ".0";
        o.baseUrl = nginx->baseUrl();
        // installVersion reads "pkg<n>/file.lst" from here, so it needs publish(n) first.
        o.packageDir = "pkg" + std::to_string(n);
        o.picturesDir = pictures.path();
        o.force = true;
        o.signKey = VEXA_DEV_RELEASE_KEY;  // the key this build trusts
        // A failed ASSERT here leaves only publish; the calling test goes on and fails later on
        // the files it expects.
        const VexaPublish::Result r = VexaPublish::publish(o);
        ASSERT_TRUE(r.ok) << r.error;
    }

    // Lays version n out in the program folder as an installation of it.
    void installVersion(int n) {
        // Copies the published list too, so the installation looks to the program exactly like
        // what the server serves for version n; fs::copy_file throws if version n was not
        // published.
        for (const auto& [path, bytes] : version(n)) writeScript(program.file(path), bytes);
        fs::copy_file(site.file("pkg" + std::to_string(n) + "/file.lst"), program.file("file.lst"),
                      fs::copy_options::overwrite_existing);
    }

    // Puts the maker certificate into the test's trust store ahead of the run; tests that call it
    // answer no certificate messages, unlike the install and refusal tests.
    void trustMaker() {
        std::string pem = Vexa::makerCertificate().pem;
        // Cuts the PEM at its first NUL byte, if any, so only the text before it is written;
        // without a NUL the whole string is kept.
        pem.resize(pem.find('\0') == std::string::npos ? pem.size() : pem.find('\0'));
        store.install(logs.write("maker.crt", pem));
    }

    // Runs the program and checks that it asked nothing unexpected and left
    // no window behind. The environment ends with the run, as in the program:
    // the busy window it shows for a slow step is its own and goes with it.
    void run(const std::string& fileName, const std::string& commandLine = {}) {
        {
            // The inner scope ends the environment and the app before the checks below, so the
            // windows they own are already destroyed when the top-level widgets are inspected.
            TestEnvironment environment(program.path() + "/" + fileName, commandLine);
            CvexaApp app(environment, Vexa::RunContext{nginx->url("update_check/update_info.php")});
            // InitInstance returns false for every role run here, whether the run ends in success
            // or in a refusal.
            EXPECT_FALSE(app.InitInstance());
        }
        // finished() means every queued step was taken; otherwise waitingFor() names the first one
        // that was never reached.
        EXPECT_TRUE(robot.finished()) << "waiting for: " << robot.waitingFor();
        EXPECT_FALSE(robot.timedOut());
        // Messages that no queued step answered fail the test one by one, with their text.
        for (const SeenMessage& m : robot.unexpected())
            ADD_FAILURE() << "unexpected message: " << m.text;
        // Any skinned dialog still alive fails, hidden ones included, since the program is meant
        // to destroy its windows and not merely hide them.
        for (QWidget* widget : QApplication::topLevelWidgets())
            EXPECT_FALSE(qobject_cast<SkinnedDialog*>(widget))
                << "a window outlived the program: " << widget->metaObject()->className()
                << (widget->isVisible() ? " (visible)" : " (hidden)");
    }

    // Presses upgrade now in the notes window, once it tells the version
    // and what the upgrade fetches (kept in `offer`).
    void upgradeFromNotes(bool* pictureShown, QString* offer = nullptr) {
        // The step returns false until the notes window is visible and its release label carries
        // the download size, so it never acts on a half-filled window.
        robot.then("upgrade notes window", [pictureShown, offer] {
            auto* notes = visibleWindow<CSJSMDlg>();
            if (!notes || !notes->m_releaseLabel->text().contains(QStringLiteral("需下载")))
                return false;
            if (offer) *offer = notes->m_releaseLabel->text();
            *pictureShown = !notes->m_notesPicture->inImage().isNull();
            // The click is deferred so the step can return before the upgrade starts.
            clickLater(notes->m_btnUpgrade);
            return true;
        });
    }

    // Waits for the setup script's record and for no process left running from the folder, so the
    // record is complete; each line is "<argument>|<working folder>".
    std::vector<std::string> setupRuns(const std::string& folder) {
        waitUntil([&] {
            return !fileLines(folder + "/setup-record.txt").empty() && !processRunsIn(folder);
        });
        // If waitUntil gives up, the lines are read anyway and the caller's EXPECT shows what was
        // there.
        return fileLines(folder + "/setup-record.txt");
    }

    // Members are built in this order and destroyed in reverse: the CA and trust store outlive the
    // server, and the temporary folders outlive nginx, which serves from `site`.
    TestCa ca;
    ScopedTrustStore store;
    TempDir site{"vexa-site-"};
    TempDir pictures;
    TempDir program{"vexa-program-"};
    TempDir logs{"vexa-logs-"};
    std::unique_ptr<NginxServer> nginx;
    WindowRobot robot;
    fs::path previousFolder;
};

}  // namespace

TEST_F(StartupRolesTest, InstallAfterConsentingToTheCertificate) {
    publish(1, version(1));
    // The user types "<target>/Apps"; the installation lands in its "VEXA" subfolder, checked
    // below.
    TempDir target;
    const std::string typed = target.path() + "/Apps";
    // Nothing named like the main application may run, or installing is refused.
    ASSERT_TRUE(waitUntil([] { return !Vexa::isApplicationRunning(); }));

    // Answers in order: the notice with OK, the certificate question with Yes, then the installer
    // window and the progress window it opens.
    SeenMessage notice, consent;
    QRect installerArea, progressArea;
    bool installerHidden = false;
    robot.answerMessage("certificate notice", QMessageBox::Ok, &notice)
        .answerMessage("certificate question", QMessageBox::Yes, &consent)
        .then("installer window",
              [&] {
                  auto* installer = visibleWindow<CvexaDlg>();
                  if (!installer) return false;
                  // Select-all then Delete clears the suggested path the way a user would before
                  // typing a new one.
                  installer->m_pathEdit->selectAll();
                  QTest::keyClick(installer->m_pathEdit, Qt::Key_Delete);
                  QTest::keyClicks(installer->m_pathEdit, QString::fromStdString(typed));
                  // Kept to check that the progress window takes the installer's exact place on
                  // screen.
                  installerArea = installer->geometry();
                  clickLater(installer->m_btnInstall);
                  return true;
              })
        .then("progress window", [&] {
            auto* progress = visibleWindow<CInstalldlg>();
            if (!progress) return false;
            progressArea = progress->geometry();
            // The progress window's parent is the installer, which must be hidden while progress
            // shows.
            installerHidden = !progress->parentWidget()->isVisible();
            return true;
        });
    run("vexa-setup");

    EXPECT_EQ(notice.text, fromGbk(Vexa::rootCertificateNotice()).toStdString());
    EXPECT_EQ(notice.caption, fromGbk(Vexa::StartupText::kDirectCaption).toStdString());
    // Reads the maker certificate from its PEM, cut at the first NUL as in trustMaker, to learn
    // the thumbprint the question must show.
    std::string pem = Vexa::makerCertificate().pem;
    auto maker = Vexa::platform::CertificateStore::openFile(
        logs.write("maker.pem", pem.substr(0, pem.find('\0'))));
    ASSERT_TRUE(maker);
    const std::string thumbprint = maker->certificates().at(0).sha1Thumbprint();
    // The question shows the SHA-1 thumbprint in groups of 8 hex digits; only the first two groups
    // are checked, e.g. "01234567 89ABCDEF" for a thumbprint starting 0123456789ABCDEF.
    EXPECT_NE(consent.text.find(thumbprint.substr(0, 8) + " " + thumbprint.substr(8, 8)),
              std::string::npos)
        << consent.text;
    EXPECT_NE(consent.text.find(Vexa::makerCertificate().expectedSubject), std::string::npos);
    EXPECT_EQ(consent.buttons,
              (std::vector<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No}));

    EXPECT_EQ(progressArea, installerArea);
    EXPECT_TRUE(installerHidden);
    const std::string installDir = typed + "/VEXA";
    for (const auto& [path, bytes] : version(1))
        EXPECT_EQ(readFile(installDir + "/" + path), bytes) << path;
    // Both the install and takeover runs write "7" here; the update test expects the file absent.
    EXPECT_EQ(readFile(installDir + "/LoginSource.txt"), "7");
    EXPECT_EQ(readFile(installDir + "/file.lst"), readFile(site.file("pkg1/file.lst")));
    // The setup script ran exactly once, from the install folder, with "VEXA_setup3"; update runs
    // it with "VEXA_setup1" and takeover with "VEXA_setup2".
    EXPECT_EQ(setupRuns(installDir),
              std::vector<std::string>{"VEXA_setup3|" + realPath(installDir)});
    // The certificate is in the user's store now; its file is gone again.
    struct Refuse : Vexa::platform::RootCertificateConsent {
        bool confirmAdd(const std::string&, const std::string&) override { return false; }
    } refuse;
    auto userRoot = Vexa::platform::CertificateStore::openUserRoot(refuse);
    ASSERT_TRUE(userRoot);
    EXPECT_EQ(Vexa::isRootCertificatePresent(*userRoot, Vexa::makerCertificate()), 1);
    EXPECT_FALSE(fs::exists(program.file("rnqu_root_ca.crt")));
}

// Two Enters never refuse the certificate; a refusal is asked once more,
// and a final one ends the run as a refusal, not a success.
TEST_F(StartupRolesTest, RefusingTheCertificateIsAskedAgainThenEndsAsARefusal) {
    publish(1, version(1));
    std::vector<bool> yesIsDefault;
    // Acts only on a box with exactly Yes and No, records whether Yes is its default, then refuses
    // with No.
    const auto refuse = [&yesIsDefault] {
        QMessageBox* box = activeMessageBox();
        if (!box || box->standardButtons() != (QMessageBox::Yes | QMessageBox::No)) return false;
        yesIsDefault.push_back(box->defaultButton() == box->button(QMessageBox::Yes));
        clickLater(box->button(QMessageBox::No));
        return true;
    };
    SeenMessage last;
    robot.answerMessage("certificate notice", QMessageBox::Ok)
        .then("certificate question", refuse)
        .then("certificate question again", refuse)
        .answerMessage("no service without the certificate", QMessageBox::Ok, &last);
    bool refused = false;
    {
        TestEnvironment environment(program.path() + "/vexa-setup", "");
        CvexaApp app(environment, Vexa::RunContext{nginx->url("update_check/update_info.php")});
        EXPECT_FALSE(app.InitInstance());
        refused = environment.certificateRefused();
    }
    EXPECT_TRUE(robot.finished()) << "waiting for: " << robot.waitingFor();
    // Both questions were asked, each with Yes as default, so pressing Enter would have accepted.
    EXPECT_EQ(yesIsDefault, (std::vector<bool>{true, true}));
    EXPECT_EQ(last.text, fromGbk(Vexa::StartupText::kCertificateMissing).toStdString());
    EXPECT_TRUE(refused);
}

TEST_F(StartupRolesTest, UpdateToANewerVersionThroughTheNotes) {
    trustMaker();
    publish(1, version(1));
    installVersion(1);
    // The user name here must reach needInfo.lst after the update, checked below.
    program.write("custom.xml", "<Configs><CurLoginInUserName Username=\"tester\"/></Configs>");
    // Version 2 is published after version 1 is installed, so the installed list is older than the
    // server's.
    publish(2, version(2));

    bool pictureShown = false;
    QString offer;
    upgradeFromNotes(&pictureShown, &offer);
    run("KX.exe");

    EXPECT_TRUE(pictureShown);
    // The signed list's version text; b.txt is new, the rest small.
    EXPECT_EQ(offer.toStdString(), "新版本 2.0\n需下载约 195 KB");
    // The update picture and the animation are copied into the program folder.
    EXPECT_TRUE(fs::exists(program.file("shuoming.bmp")));
    EXPECT_TRUE(fs::exists(program.file("play.gif")));
    for (const auto& [path, bytes] : version(2)) EXPECT_EQ(program.read(path), bytes) << path;
    EXPECT_EQ(program.read("file.lst"), readFile(site.file("pkg2/file.lst")));
    EXPECT_FALSE(fs::exists(program.file("LoginSource.txt")));
    // The update writes the user name from custom.xml into needInfo.lst.
    EXPECT_NE(program.read("needInfo.lst").find("tester"), std::string::npos);
    EXPECT_EQ(setupRuns(program.path()),
              std::vector<std::string>{"VEXA_setup1|" + realPath(program.path())});
}

// Declining the upgrade, whichever way, starts the installed version and
// changes nothing of it.
TEST_F(StartupRolesTest, DecliningTheUpgradeStartsTheInstalledVersion) {
    trustMaker();
    publish(1, version(1));
    installVersion(1);
    publish(2, version(2));
    // One way of declining the notes window per entry; each runs the whole program once.
    struct Way {
        const char* name;
        std::function<void(CSJSMDlg*)> decline;
    };
    const std::vector<Way> ways = {
        {"later", [](CSJSMDlg* n) { clickLater(n->m_btnLater); }},
        {"close button", [](CSJSMDlg* n) { clickLater(n->m_btnClose); }},
        {"Escape", [](CSJSMDlg* n) { QTest::keyClick(n, Qt::Key_Escape); }},
        {"window manager", [](CSJSMDlg* n) { QTimer::singleShot(0, n, [n] { n->close(); }); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way starts without a record, so the check sees only this run's start of the main
        // application.
        fs::remove(program.file("main-record.txt"));
        // `way` is captured by reference; it stays valid because run() finishes within this loop
        // iteration.
        robot.then(std::string("notes window, declined by ") + way.name, [&way] {
            auto* notes = visibleWindow<CSJSMDlg>();
            // Waits also for the later button, which only the update role's notes window has.
            if (!notes || !notes->m_btnLater) return false;
            way.decline(notes);
            return true;
        });
        run("KX.exe");
        waitUntil([&] {
            return !fileLines(program.file("main-record.txt")).empty() &&
                   !processRunsIn(program.path());
        });
        // The installed main application was started once, with "KXStart", in the program folder.
        EXPECT_EQ(fileLines(program.file("main-record.txt")),
                  std::vector<std::string>{"KXStart|" + realPath(program.path())});
        for (const auto& [path, bytes] : version(1)) EXPECT_EQ(program.read(path), bytes) << path;
    }
}

// The window that says the server is asked closes at once, and the
// installed version starts: a server that trickles keeps nobody waiting.
TEST_F(StartupRolesTest, TheConnectingWindowLetsTheUserGo) {
    trustMaker();
    publish(1, version(1));
    installVersion(1);
    // A server that accepts the request but stalls forever before answering, using the test CA's
    // server certificate.
    ScriptServer silent(ca.server());
    silent.setHandler(
        [](const Request&) { return Reply::make(200, "").stallBefore(Reply::kForever); });
    // Left at the clock's epoch if the step never runs, which makes the time check below fail.
    std::chrono::steady_clock::time_point closed;
    robot.then("connecting window", [&closed] {
        auto* busy = visibleWindow<CInstalldlg>();
        if (!busy) return false;
        closed = std::chrono::steady_clock::now();
        // Escape on the busy window ends the wait for the server.
        QTest::keyClick(busy, Qt::Key_Escape);
        return true;
    });
    {
        TestEnvironment environment(program.path() + "/KX.exe", "");
        CvexaApp app(environment, Vexa::RunContext{silent.url("update_check/update_info.php")});
        EXPECT_FALSE(app.InitInstance());
    }
    EXPECT_TRUE(robot.finished()) << "waiting for: " << robot.waitingFor();
    // Everything after Escape, including ending the run, must take under 2 seconds despite the
    // stalled request.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
    for (const SeenMessage& m : robot.unexpected())
        ADD_FAILURE() << "unexpected message: " << m.text;
    waitUntil([&] {
        return !fileLines(program.file("main-record.txt")).empty() &&
               !processRunsIn(program.path());
    });
    EXPECT_EQ(fileLines(program.file("main-record.txt")),
              std::vector<std::string>{"KXStart|" + realPath(program.path())});
}

TEST_F(StartupRolesTest, RepairOfADamagedInstallation) {
    trustMaker();
    publish(2, version(2));
    // The installation matches the published version 2 except for one damaged file, so the run
    // repairs instead of updating.
    installVersion(2);
    program.write("data/a.txt", "damaged");

    // The step only waits for the progress window; the repair goes on without any answer.
    robot.then("progress window", [] { return visibleWindow<CInstalldlg>() != nullptr; });
    run("KX.exe");

    // Repair shows its own picture and never the update's.
    EXPECT_TRUE(fs::exists(program.file("xiufu.bmp")));
    EXPECT_FALSE(fs::exists(program.file("shuoming.bmp")));
    for (const auto& [path, bytes] : version(2)) EXPECT_EQ(program.read(path), bytes) << path;
    EXPECT_EQ(setupRuns(program.path()),
              std::vector<std::string>{"VEXA_setup1|" + realPath(program.path())});
    // The main application does not start after a repair.
    EXPECT_FALSE(fs::exists(program.file("main-record.txt")));
}

TEST_F(StartupRolesTest, UpToDateStartsTheMainApplication) {
    trustMaker();
    publish(2, version(2));
    installVersion(2);

    // No steps are queued: the up-to-date run must show no message the robot would flag.
    run("KX.exe");

    waitUntil([&] {
        return !fileLines(program.file("main-record.txt")).empty() &&
               !processRunsIn(program.path());
    });
    EXPECT_EQ(fileLines(program.file("main-record.txt")),
              std::vector<std::string>{"KXStart|" + realPath(program.path())});
    // An up-to-date installation never runs setup.
    EXPECT_FALSE(fs::exists(program.file("setup-record.txt")));
}

TEST_F(StartupRolesTest, TakeoverRenamesItselfAndInstallsTheNewVersion) {
    trustMaker();
    publish(2, version(2));
    // The updater sits where the main application belongs, with content the test can recognize
    // after it moves.
    program.write("OstrelKX.exe", "the updater in the main application's place");

    bool pictureShown = false;
    upgradeFromNotes(&pictureShown);
    // Named as the main application and given "KXStart", the program takes over that role.
    run("OstrelKX.exe", "KXStart");

    EXPECT_TRUE(pictureShown);
    // The updater moved itself to KX.exe; the new version's files then fill its old place.
    EXPECT_EQ(program.read("KX.exe"), "the updater in the main application's place");
    for (const auto& [path, bytes] : version(2)) EXPECT_EQ(program.read(path), bytes) << path;
    EXPECT_EQ(program.read("LoginSource.txt"), "7");
    EXPECT_EQ(setupRuns(program.path()),
              std::vector<std::string>{"VEXA_setup2|" + realPath(program.path())});
}
