// The progress window against the real engine: a first installation from
// nginx over HTTPS, the window answering while the server is asked, the
// retry question on a network failure, the 150 ms rule for Downloading
// reports, a late Downloading report after the task finished, and closing
// during a download.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "controls/picture_ex.h"
#include "controls/button_st.h"
#include "controls/progress_ctrl_x.h"
#include "controls/text_support.h"
#include "session/install_session.h"
#include "session/installer_rules.h"
#include "startup/product.h"
#include "startup/startup_sequence.h"
#include "tests/controls/gif_builder.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tests/update/package_fixture.h"
#include "tests/windows/window_robot.h"
#include "transfer/error_codes.h"
#include "update/updater.h"
#include "windows/progress_window.h"
#include "windows/qt_startup_environment.h"
#include "windows/transparent_static.h"

namespace fs = std::filesystem;
using namespace vexa::test;
using VexaTest::Package;
using VexaTest::PackageEntry;

namespace {

// Records what the session shows, then shows it.
class RecordingInstalldlg : public CInstalldlg {
public:
    using CInstalldlg::CInstalldlg;
    // Each text is recorded before the base class shows it, so the list keeps the order the
    // session sent texts in, repeats included; the tests check the first and last entries and
    // every one in between.
    void setStatusText(const std::string& text) override {
        texts.push_back(text);
        CInstalldlg::setStatusText(text);
    }
    // Positions are kept in the order they were set, and the base class still moves the real bar,
    // so the last entry and m_progress->pos() should agree.
    void setBarPosition(int position) override {
        positions.push_back(position);
        CInstalldlg::setBarPosition(position);
    }
    // The frame count is read from m_animation after the base class has loaded the file; it stays
    // -1 if no animation was ever shown, which keeps "never shown" apart from an animation with no
    // frames.
    void showAnimation(const std::string& path) override {
        CInstalldlg::showAnimation(path);
        framesShown = int(m_animation->frames().size());
    }
    std::vector<std::string> texts;
    std::vector<int> positions;
    int framesShown = -1;
};

// Counts the window's progress events and keeps them from being handled.
class ProgressEventCounter : public QObject {
public:
    int count = 0;
    // With swallow true the window never handles its own progress events, so a test can count
    // posts without the handler acting on them; false lets them through after they are counted.
    bool swallow = true;
    // Only WM_INSTALL_PROGRESS events are counted; every other event returns false here and
    // reaches the window untouched.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != WM_INSTALL_PROGRESS) return false;
        ++count;
        return swallow;
    }
};

// Counts the event loop's turns on a 10 ms timer and the longest time
// between two of them (printed, for the record; not asserted).
struct EventLoopProbe {
    // The clock starts before the timer, so the first gap is measured from construction. Each
    // timeout adds a turn and restarts the clock, keeping the largest gap seen; a blocked event
    // loop shows as few turns and a long gap.
    EventLoopProbe() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            ++turns;
            longestMs = std::max(longestMs, clock.restart());
        });
        clock.start();
        timer.start(10);
    }
    void report(const char* what) const {
        std::printf("event loop while %s: %d turns, longest gap %lld ms\n", what, turns,
                    static_cast<long long>(longestMs));
    }
    QTimer timer;
    QElapsedTimer clock;
    int turns = 0;
    qint64 longestMs = 0;
};

// Accepts only a text built from kDownloading with a whole percent: the part of the format before
// %d must begin the text, then sscanf must read exactly a number and a '%' and nothing after. With
// prefix P, "P42%" reads two fields and passes, "P42%x" reads three and fails, and "P101%" fails
// the range check.
bool isDownloadingText(const std::string& text) {
    const std::string format = Vexa::SessionText::kDownloading;
    const std::string prefix = format.substr(0, format.find("%d"));
    if (text.rfind(prefix, 0) != 0) return false;
    int percent = -1;
    // extra catches trailing characters: if a third character is read, sscanf returns 3 and the
    // text is rejected.
    char sign = 0, extra = 0;
    return std::sscanf(text.c_str() + prefix.size(), "%d%c%c", &percent, &sign, &extra) == 2 &&
           sign == '%' && percent >= 0 && percent <= 100;
}

// canonical resolves links and throws if the path does not exist; the expected record entries use
// it, so a temp folder reached through a link compares by its real location.
std::string realPath(const std::string& path) {
    return fs::canonical(path).string();
}

// Waits until the setup stand-ins started in `folder` have all ended and
// returns what they recorded.
std::vector<std::string> setupRuns(const std::string& folder) {
    // The record having lines is not enough: also waiting until no process runs in the folder
    // makes sure every run has finished writing before the file is read back.
    const std::string record = folder + "/setup-record.txt";
    waitUntil([&] { return !fileLines(record).empty() && !processRunsIn(folder); });
    return fileLines(record);
}

// Each test gets a trusted test CA, its own log folder made current, and an empty install folder
// with the VEXA/ suffix already created; the destructor restores the previous current folder so
// later tests are not left inside a removed temp folder.
class ProgressWindowTest : public ::testing::Test {
protected:
    ProgressWindowTest() {
        // The test CA's certificate is trusted for the test's duration, so the HTTPS servers set
        // up with ca.server() are accepted.
        store.install(ca.caCertFile());
        // The engine writes its daily log into the current folder.
        previousFolder = fs::current_path();
        // The previous folder is saved first so the destructor can go back to it.
        fs::current_path(logs.path());
        installDir = install.path() + "/VEXA/";
        fs::create_directories(installDir);
    }
    ~ProgressWindowTest() override { fs::current_path(previousFolder); }

    TestCa ca;
    ScopedTrustStore store;
    TempDir logs{"vexa-logs-"};
    TempDir install;
    std::string installDir;
    fs::path previousFolder;
    Vexa::RunContext context;  // first installations ask the version here
};

const std::vector<PackageEntry> kPackage = {
    {"readme.txt", "read me\n"},
    {"bin", "", true},
    {"bin/tool.dat", std::string(300000, 't')},
    {"ZOVovED.exe", setupStandIn()},
};

}  // namespace

// Skipped, not failed, when nginx is absent. The update check file is written only after the
// server starts because it must name the server's own base URL.
TEST_F(ProgressWindowTest, FirstInstallationFromNginx) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    Package package("pkg1", 3);
    package.site.write("SJSM/play.gif", twoFrameAnimation().toStdString());
    package.publish(kPackage);
    NginxServer nginx(package.site.path(), ca.server());
    package.site.write("update_check/update_info.php",
                       "TargetVersion=3\r\nBaseURL=" + nginx.baseUrl() +
                           "\r\nPackageDir=" + package.dir +
                           "\r\nFileListURL=" + nginx.url(package.dir + "/file.lst") + "\r\n");
    context.updateCheckUrl = nginx.url("update_check/update_info.php");

    RecordingInstalldlg dlg(Vexa::kRunInstall, context);
    dlg.OnInitDialog();
    // The install role is reported by the session as run mode 2.
    EXPECT_EQ(dlg.session().runMode(), 2);
    dlg.SetInstallDir(installDir);
    WindowRobot robot;  // no question is expected
    robot.armHangGuard(120);
    // The window is shown only after StartUpdate returns; from here the test just waits for the
    // window to close itself.
    ASSERT_TRUE(dlg.StartUpdate());
    dlg.show();
    ASSERT_TRUE(waitUntil([&] { return dlg.isClosed(); }, 120));
    // The streamed message, and with it front(), is evaluated only when the expectation fails,
    // that is, when the list is not empty.
    EXPECT_TRUE(robot.unexpected().empty()) << robot.unexpected().front().text;
    EXPECT_EQ(dlg.framesShown, 2);  // fetched before the task started

    ASSERT_GE(dlg.texts.size(), 2u);
    EXPECT_EQ(dlg.texts.front(), Vexa::SessionText::kAskingServer);
    EXPECT_EQ(dlg.texts.back(), Vexa::SessionText::kFinished);
    // The first text was checked above; every later one must be the local check, the finished text
    // or a well-formed Downloading report.
    for (const std::string& text : std::vector<std::string>(dlg.texts.begin() + 1, dlg.texts.end()))
        EXPECT_TRUE(text == Vexa::SessionText::kLocalCheck ||
                    text == Vexa::SessionText::kFinished || isDownloadingText(text))
            << fromGbk(text).toStdString();
    EXPECT_EQ(dlg.m_status->text(), fromGbk(Vexa::SessionText::kFinished));
    EXPECT_EQ(dlg.m_progress->pos(), 100);
    EXPECT_TRUE(dlg.session().finishHandled());

    // Folder entries must exist as folders and every file must match its content byte for byte
    // under the VEXA/ install folder.
    for (const PackageEntry& e : kPackage) {
        if (e.folder)
            EXPECT_TRUE(fs::is_directory(installDir + e.path)) << e.path;
        else
            EXPECT_EQ(install.read("VEXA/" + e.path), e.content) << e.path;
    }
    EXPECT_EQ(install.read("VEXA/file.lst"), package.list);
    EXPECT_EQ(install.read("VEXA/LoginSource.txt"), "7");
    // A first installation also leaves LoginSource.txt and needInfo.lst; the update-mode test
    // below expects LoginSource.txt to be absent.
    EXPECT_TRUE(fs::exists(installDir + "needInfo.lst"));
    EXPECT_EQ(setupRuns(install.path() + "/VEXA"),
              std::vector<std::string>{"VEXA_setup3|" + realPath(install.path() + "/VEXA")});
}

// The scenario runs once per answer, each pass with its own folder, server and request count, so
// the counts start fresh.
TEST_F(ProgressWindowTest, NetworkFailureAsksAndRetriesOnRetryOrEndsOnCancel) {
    Package package;
    package.publish(kPackage);
    for (QMessageBox::StandardButton answer : {QMessageBox::Retry, QMessageBox::Cancel}) {
        SCOPED_TRACE(answer == QMessageBox::Retry ? "Retry" : "Cancel");
        TempDir folder;
        // The installed application, which a declined retry starts.
        folder.write("OstrelKX.exe",
                     "#!/bin/sh\necho \"$1\" > started.tmp && mv started.tmp started\n");
        // owner_all includes execute permission, so the script can be started as the installed
        // application.
        fs::permissions(folder.file("OstrelKX.exe"), fs::perms::owner_all);
        ScriptServer server(ca.server());
        // The first file-list request gets a 404, which causes the network failure; later ones are
        // served, so Retry should lead to 2 requests and Cancel to 1.
        int listRequests = 0;
        server.setHandler([&](const Request& q) {
            // The post-increment means the 404 goes only to the request that finds the count at 0.
            if (q.path() == "/" + package.dir + "/file.lst" && listRequests++ == 0)
                return Reply::make(404, "gone");
            return server.fileReply(q, package.site.path());
        });

        CInstalldlg dlg(Vexa::kRunUpdate, context);
        // No StartUpdate call follows, so the update starts from the window's own setup.
        dlg.m_autoStart = true;
        dlg.SetInstallDir(folder.path() + "/");
        dlg.SetPackageInfo(server.baseUrl(), package.dir, server.url(package.dir + "/file.lst"));
        WindowRobot robot;
        SeenMessage question;
        QWidget* owner = nullptr;
        QString retryText, cancelText, statusWhileAsked;
        // Everything about the box is recorded before answering, since the click that follows
        // closes it; the status text is read while the box is up to check the paused message.
        robot.then("retry question", [&] {
            QMessageBox* box = activeMessageBox();
            if (!box) return false;
            owner = box->parentWidget();
            question = describe(box);
            if (box->button(QMessageBox::Retry))
                retryText = box->button(QMessageBox::Retry)->text();
            if (box->button(QMessageBox::Cancel))
                cancelText = box->button(QMessageBox::Cancel)->text();
            statusWhileAsked = dlg.m_status->text();
            box->setProperty("vexaAnswered", true);
            clickLater(box->button(answer));
            return true;
        });
        robot.armHangGuard(120);
        dlg.OnInitDialog();
        dlg.show();
        ASSERT_TRUE(waitUntil([&] { return dlg.isClosed(); }, 120));

        EXPECT_TRUE(robot.finished()) << robot.waitingFor();
        EXPECT_TRUE(robot.unexpected().empty());
        // The question must be owned by the progress window itself.
        EXPECT_EQ(owner, &dlg);
        EXPECT_EQ(question.text, fromGbk(Vexa::SessionText::kNetworkQuestion).toStdString());
        EXPECT_EQ(question.caption, fromGbk(Vexa::StartupText::kDirectCaption).toStdString());
        EXPECT_EQ(question.buttons, (std::vector<QMessageBox::StandardButton>{
                                        QMessageBox::Retry, QMessageBox::Cancel}));
        EXPECT_EQ(retryText, QStringLiteral("重试"));
        EXPECT_EQ(cancelText, QStringLiteral("取消"));
        EXPECT_EQ(statusWhileAsked, QStringLiteral("下载已暂停"));
        if (answer == QMessageBox::Retry) {
            EXPECT_EQ(listRequests, 2);
            EXPECT_EQ(folder.read("readme.txt"), "read me\n");
            EXPECT_FALSE(fs::exists(folder.file("LoginSource.txt")));  // update mode
            EXPECT_EQ(setupRuns(folder.path()),
                      std::vector<std::string>{"VEXA_setup1|" + realPath(folder.path())});
        } else {
            EXPECT_EQ(listRequests, 1);
            EXPECT_FALSE(fs::exists(folder.file("readme.txt")));
            EXPECT_FALSE(fs::exists(folder.file("setup-record.txt")));
            // The script writes a temp file and renames it, so "started" only appears once
            // complete.
            EXPECT_TRUE(waitUntil([&] { return fs::exists(folder.file("started")); }, 60));
        }
        // What the program's exit status is made of: the terminal's for the same answer.
        EXPECT_EQ(dlg.declinedFailure(), answer == QMessageBox::Cancel
                                             ? std::optional<int32_t>(Vexa::kErrorNetwork)
                                             : std::nullopt);
    }
}

TEST_F(ProgressWindowTest, DownloadingIsPostedAtMostOncePer150Milliseconds) {
    std::atomic<uint32_t> now{0};
    // Time comes from the injected clock, not from wall time, so the count of posts is exact.
    CInstalldlg dlg(Vexa::kRunInstall, context, nullptr, [&] { return now.load(); });
    ProgressEventCounter counter;
    dlg.installEventFilter(&counter);
    // Chunks every 10 ms for one second.
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            now += 10;
            CInstalldlg::InstallProgressCallback(Vexa::Downloading, Vexa::kEventBytes, 0, 0, &dlg);
        }
        CInstalldlg::InstallProgressCallback(Vexa::Downloading, Vexa::kEventEnd, 0, 0, &dlg);
    });
    worker.join();
    // Queued events are delivered here on this thread, so the filter counts them without an event
    // loop running.
    QCoreApplication::sendPostedEvents(&dlg, WM_INSTALL_PROGRESS);
    // The expected count means a Downloading report is posted only when more than 150 ms have
    // passed since the last post, counted from 0: 150 is not enough, 160 is, then 320 and so on up
    // to 960; the end report at 1000 is only 40 ms after that and is not posted.
    EXPECT_EQ(counter.count, 6);  // at 160, 320, ..., 960 ms

    // Other states are posted at once, however soon.
    for (int32_t state : {Vexa::CheckingFiles, Vexa::Failed, Vexa::Finished})
        CInstalldlg::InstallProgressCallback(state, Vexa::kEventEnd, 0, 0, &dlg);
    QCoreApplication::sendPostedEvents(&dlg, WM_INSTALL_PROGRESS);
    // Three more states give three more posts: 6 + 3 = 9.
    EXPECT_EQ(counter.count, 9);
}

TEST_F(ProgressWindowTest, DownloadingReportQueuedBeforeFinishedFinishesOnce) {
    TempDir folder;
    writeScript(folder.file("ZOVovED.exe"), setupStandIn());
    // The clock starts at 1000, well past 150 ms, so the Downloading report is posted and sits in
    // the queue ahead of Finished.
    std::atomic<uint32_t> now{1000};
    RecordingInstalldlg dlg(Vexa::kRunUpdate, context, nullptr, [&] { return now.load(); });
    dlg.SetInstallDir(folder.path() + "/");
    dlg.OnInitDialog();
    dlg.show();
    std::thread worker([&] {
        // Both reports are made before any event is handled, so both are queued when they are
        // delivered; the stale Downloading report must then show nothing.
        CInstalldlg::InstallProgressCallback(Vexa::Downloading, Vexa::kEventBytes, 0, 0, &dlg);
        CInstalldlg::InstallProgressCallback(Vexa::Finished, Vexa::kEventEnd, -1, 0, &dlg);
    });
    worker.join();
    QCoreApplication::sendPostedEvents(&dlg, WM_INSTALL_PROGRESS);

    EXPECT_TRUE(dlg.isClosed());
    EXPECT_EQ(dlg.texts, std::vector<std::string>{Vexa::SessionText::kFinished});
    EXPECT_EQ(dlg.m_progress->pos(), 100);
    EXPECT_EQ(setupRuns(folder.path()),
              std::vector<std::string>{"VEXA_setup1|" + realPath(folder.path())});
}

TEST_F(ProgressWindowTest, ClosingDuringADownloadSaysSoAndNeverWaitsForTheWorker) {
    Package package("pkg1", 3);
    package.publish(
        {{"slow.bin", std::string(4000000, 's'), false, true}, {"ZOVovED.exe", setupStandIn()}});
    ScriptServer server(ca.server());
    server.setHandler([&](const Request& q) {
        Reply r = server.fileReply(q, package.site.path());
        // rfind with position 0 is a prefix test, so every request whose path starts with
        // /pkg1/slow.bin is slowed.
        if (q.path().rfind("/pkg1/slow.bin", 0) == 0) r.trickle(20000);
        return r;
    });
    TempDir folder;
    CInstalldlg dlg(Vexa::kRunUpdate, context);
    dlg.SetInstallDir(folder.path() + "/");
    dlg.SetPackageInfo(server.baseUrl(), package.dir, server.url(package.dir + "/file.lst"));
    dlg.OnInitDialog();
    dlg.show();
    WindowRobot robot;  // no question is expected
    robot.armHangGuard(120);
    ASSERT_TRUE(dlg.StartUpdate());
    // The download's config file appearing shows the transfer is under way before the window is
    // closed.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(folder.file("tmp/slow.bin.download_cfg")); }));

    // The event loop keeps running while the task ends.
    EventLoopProbe probe;
    dlg.close();  // returns at once: the worker is still inside its transfer
    EXPECT_FALSE(dlg.isClosed());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.m_status->text(), fromGbk(Vexa::SessionText::kStopping));
    ASSERT_TRUE(waitUntil([&] { return dlg.isClosed(); }, 60));
    probe.report("closing");
    EXPECT_GT(probe.turns, 0);
    EXPECT_FALSE(dlg.session().taskRunning());
    EXPECT_TRUE(robot.unexpected().empty());
    // Stopping this way skips the finish handling, and slow.bin never reaches its final name.
    EXPECT_FALSE(dlg.session().finishHandled());
    EXPECT_FALSE(fs::exists(folder.file("slow.bin")));
}

TEST_F(ProgressWindowTest, WhileTheServerIsAskedTheWindowShowsItAndKeepsAnswering) {
    Package package("pkg1", 3);
    package.publish(kPackage);
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "closed while asking" : "answered");
        ScriptServer server(ca.server());
        server.setHandler([&](const Request& q) {
            if (q.path() == "/update_check/update_info.php")
                return Reply::make(200, "TargetVersion=3\r\nBaseURL=" + server.baseUrl() +
                                            "\r\nPackageDir=" + package.dir + "\r\nFileListURL=" +
                                            server.url(package.dir + "/file.lst") + "\r\n")
                    .stallBefore(Reply::kForever);  // until released
            return server.fileReply(q, package.site.path());
        });
        // Set on each pass, since each pass has a new server.
        context.updateCheckUrl = server.url("update_check/update_info.php");
        TempDir parent;
        const std::string dir = parent.path() + "/made/VEXA/";
        std::vector<std::string> created;
        // The folders this call made are handed to the window; the closing pass then expects
        // parent/made to be gone.
        ASSERT_TRUE(Vexa::prepareInstallFolder(dir, &created));

        CInstalldlg dlg(Vexa::kRunInstall, context);
        dlg.OnInitDialog();
        dlg.SetInstallDir(dir);
        dlg.SetCreatedFolders(created);
        WindowRobot robot;  // no question is expected
        robot.armHangGuard(120);
        // Returns with the answer still held back by the server.
        ASSERT_TRUE(dlg.StartUpdate());
        dlg.show();
        EXPECT_EQ(dlg.m_status->text(), fromGbk(Vexa::SessionText::kAskingServer));
        EXPECT_TRUE(dlg.session().taskRunning());
        // Waiting for the first request makes sure the check is really held by the server before
        // the probe starts.
        ASSERT_TRUE(server.waitForRequests(1));

        // The event loop turns while the check waits.
        EventLoopProbe probe;
        QTest::qWait(200);
        probe.report("asking the server");
        // 200 ms of a 10 ms timer gives about 20 turns on a free loop; more than 5 allows for slow
        // machines and still fails if the check blocks the thread.
        EXPECT_GT(probe.turns, 5);
        EXPECT_FALSE(dlg.isClosed());

        if (quit) {
            dlg.close();  // the check ends within about a second
            EXPECT_EQ(dlg.m_status->text(), fromGbk(Vexa::SessionText::kStopping));
            ASSERT_TRUE(waitUntil([&] { return dlg.isClosed(); }, 30));
            EXPECT_FALSE(fs::exists(parent.path() + "/made"));  // nothing was installed
        } else {
            server.releaseStalls();
            ASSERT_TRUE(waitUntil([&] { return dlg.isClosed(); }, 120));
            EXPECT_EQ(parent.read("made/VEXA/readme.txt"), "read me\n");
        }
        EXPECT_TRUE(robot.unexpected().empty());
        // Released again so no stalled reply is left held when the server goes away at the end of
        // the pass.
        server.releaseStalls();
    }
}

// The update role asks the server before any window exists: a step that
// takes longer than a moment shows the progress window's look saying so,
// and the event loop keeps turning while it waits.
TEST_F(ProgressWindowTest, StartupStepsThatWaitShowWhatTheyWaitFor) {
    ScriptServer server(ca.server());
    // Each reply is held 1500 ms; the look timer fires at kBusyDelayMs + 500 and expects the busy
    // window to be up by then, still inside the wait.
    server.setHandler([&](const Request&) {
        return Reply::make(200, "TargetVersion=3\r\nBaseURL=" + server.baseUrl() + "\r\n")
            .stallBefore(std::chrono::milliseconds(1500));
    });
    QtStartupEnvironment env;
    bool shownWhileWaiting = false;
    QString textWhileWaiting;
    QTimer look;
    look.setSingleShot(true);
    QObject::connect(&look, &QTimer::timeout, [&] {
        shownWhileWaiting = env.busyWindow() && env.busyWindow()->isVisible();
        if (shownWhileWaiting) textWhileWaiting = env.busyWindow()->m_status->text();
    });
    look.start(QtStartupEnvironment::kBusyDelayMs + 500);
    EventLoopProbe probe;
    int32_t target = 0;
    std::string baseUrl, packageDir, listUrl;
    EXPECT_EQ(env.checkNewVersion(server.url("update_check/update_info.php"), 2, "RNVEXA", 7, "",
                                  target, baseUrl, packageDir, listUrl),
              1);
    probe.report("the start-up asks the server");
    EXPECT_EQ(target, 3);
    EXPECT_TRUE(shownWhileWaiting);
    EXPECT_EQ(textWhileWaiting, fromGbk(Vexa::SessionText::kAskingServer));
    // About 1.5 s of a 10 ms timer gives roughly 150 turns; more than 50 shows the loop kept
    // turning during the wait.
    EXPECT_GT(probe.turns, 50);
    // Closing it is the way out: the check stops and the start-up goes on without it.
    EXPECT_TRUE(env.busyWindow()->m_btnClose->isVisible());
}
