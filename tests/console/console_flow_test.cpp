// The console program run as users and scripts run it: unattended (standard
// input not a terminal) and at a pseudo-terminal, against nginx over HTTPS.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "console/terminal.h"
#include "platform/certificate_store.h"
#include "session/installer_rules.h"
#include "startup/root_certificate.h"
#include "tests/console/program_runner.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "tests/update/package_fixture.h"

namespace fs = std::filesystem;
using namespace vexa::test;
using VexaTest::Package;
using VexaTest::PackageEntry;

namespace {

// The package's setup program and the main application: each records its
// argument in its own folder, the record appearing whole.
const char* const kSetupScript =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho \"$1\" > setup-args.tmp\nmv setup-args.tmp "
    "setup-args.txt\n";
const char* const kApplicationScript =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho \"$1\" > launched.tmp\nmv launched.tmp "
    "launched.txt\n";

// What a detached program recorded (it may still be on its way).
std::string waitForRecord(const std::string& path) {
    for (int i = 0; i < 1000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path) ? readFile(path) : "(missing)";
}

void makeExecutable(const std::string& path) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct NoQuestions : Vexa::platform::RootCertificateConsent {
    bool confirmAdd(const std::string&, const std::string&) override { return false; }
};

bool makerTrusted() {
    NoQuestions consent;
    auto store = Vexa::platform::CertificateStore::openUserRoot(consent);
    return store && Vexa::isRootCertificatePresent(*store, Vexa::makerCertificate());
}

class ConsoleFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
        store.install(ca.caCertFile());  // the test server's CA
        const std::string& pem = Vexa::makerCertificate().pem;
        makerPem = work.write("maker.pem", std::string(pem.c_str()));
        makerThumbprint = Vexa::platform::CertificateStore::openFile(makerPem)
                              ->certificates()
                              .at(0)
                              .sha1Thumbprint();
        nginx = std::make_unique<NginxServer>(package.site.path(), ca.server());
    }

    void trustMaker() { store.install(makerPem); }

    // The server's version answer.
    void offerVersion(int target) {
        package.site.write(
            "update_check/update_info.php",
            "TargetVersion=" + std::to_string(target) + "\r\nBaseURL=" + nginx->baseUrl() +
                "\r\nPackageDir=pkg2\r\nFileListURL=" + nginx->url("pkg2/file.lst") + "\r\n");
    }

    // A copy of the program under `name` in `folder` (the role comes from it).
    std::string programAs(const std::string& folder, const std::string& name) {
        fs::create_directories(folder);
        const std::string path = folder + "/" + name;
        fs::copy_file(VEXA_CONSOLE_PROGRAM, path, fs::copy_options::overwrite_existing);
        return path;
    }

    // A pager that writes what it is given to `record`.
    std::string recordingPager(const std::string& record) {
        const std::string pager = work.write("pager.sh", "#!/bin/sh\ncat > '" + record + "'\n");
        makeExecutable(pager);
        return pager;
    }

    std::vector<std::string> environment(std::map<std::string, std::string> changes = {}) {
        std::map<std::string, std::string> all{
            {"VEXA_UI", "console"},
            {"VEXA_UPDATE_CHECK_URL", nginx->url("update_check/update_info.php")},
            {"HOME", home.path()},
            {"LC_ALL", "C.UTF-8"},
            {"VEXA_TRUST_ROOT", ""},
            {"VEXA_NO_UPGRADE", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"LANG", ""},
            {"LC_MESSAGES", ""},
            {"PAGER", "cat"},
        };
        for (auto& [k, v] : changes) all[k] = v;
        return environmentWith(all);
    }

    Finished run(const std::string& program, const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
        return runUnattended(program, args, environment(std::move(env)), work.path());
    }

    // An installation of version 1 with its updater "KX.exe" and the main
    // application's stand-in; the server has version 2 with a changed file.
    std::string installVersion1() {
        const std::string dir = installs.file("app");
        fs::create_directories(dir);
        writeFile(dir + "/bin/app.dat", "old app");
        writeFile(dir + "/notes.txt", "same");
        writeFile(dir + "/OstrelKX.exe", kApplicationScript);
        makeExecutable(dir + "/OstrelKX.exe");
        writeFile(dir + "/file.lst", "version=1\nversion_str=1.0\nMD5,Size,Path\n");
        programAs(dir, "KX.exe");
        return dir;
    }

    void publishVersion2(const std::string& appDigest = {}) {
        package.publish({{"bin", "", true},
                         {"bin/app.dat", "new app", false, false, appDigest},
                         {"notes.txt", "same"},
                         {"ZOVovED.exe", kSetupScript}});
    }

    TestCa ca;
    ScopedTrustStore store;
    Package package{"pkg2", 2};
    TempDir work;      // the programs' working folder
    TempDir home;      // their HOME
    TempDir installs;  // installed copies
    std::string makerPem, makerThumbprint;
    std::unique_ptr<NginxServer> nginx;
};

// --- first installation, unattended ---

TEST_F(ConsoleFlow, UnattendedInstallNeedsTheAgreementAccepted) {
    trustMaker();
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");

    // Showing the agreement is all --show-agreement asks for.
    const Finished shown = run(setup, {"--show-agreement"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Vexa软件安装许可协议"), std::string::npos);
    EXPECT_EQ(shown.err.find("not accepted"), std::string::npos) << shown.err;
    EXPECT_FALSE(fs::exists(home.file("dorlamenko")));

    const Finished declined = run(setup, {});
    EXPECT_EQ(declined.status, 3) << declined.err;
    EXPECT_NE(declined.err.find("not accepted"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.file("dorlamenko")));

    // The default folder, taken like the field's initial text: VEXA/ appended.
    const Finished accepted = run(setup, {"--accept-agreement"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    const std::string dir = home.file("dorlamenko/Vexa/VEXA");
    EXPECT_EQ(readFile(dir + "/app.dat"), "app");
    EXPECT_EQ(readFile(dir + "/LoginSource.txt"), "7");
    EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup3\n");
    EXPECT_NE(accepted.err.find("[status] Download complete... progress: 100%"), std::string::npos);
}

TEST_F(ConsoleFlow, UnattendedInstallFolders) {
    trustMaker();
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    writeFile(work.file("a-file"), "in the way");
    struct Case {
        std::string dir;  // --dir as typed
        int status;
        std::string installed;  // where the package lands ("" nowhere)
    };
    const Case cases[] = {
        {installs.file("typed"), 0, installs.file("typed/VEXA")},
        {installs.file("slash") + "/", 0, installs.file("slash/VEXA")},
        {work.file("a-file"), 8, ""},
    };
    for (const Case& c : cases) {
        const Finished r = run(setup, {"--accept-agreement", "--dir=" + c.dir});
        EXPECT_EQ(r.status, c.status) << c.dir << "\n" << r.err;
        if (c.installed.empty()) {
            EXPECT_NE(r.err.find("[notice] The folder could not be created"), std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(readFile(c.installed + "/app.dat"), "app");
            EXPECT_EQ(waitForRecord(c.installed + "/setup-args.txt"), "VEXA_setup3\n");
        }
    }
    // Options are checked before anything happens.
    const Finished bad = run(setup, {"--accept-agreement", "--colour"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown argument: --colour"), std::string::npos);
}

// A first installation that ended unfinished is offered again in its own
// folder: the next run, told no folder, resumes there instead of starting
// over in the default one, and fetches nothing it already has.
TEST_F(ConsoleFlow, UnfinishedInstallationResumesInItsFolder) {
    trustMaker();
    const std::string large(200000, 'L');
    package.publish({{"large.dat", large},
                     {"app.dat", "app", false, false, std::string(32, '0')},  // never matches
                     {"ZOVovED.exe", kSetupScript}});
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    const std::string chosen = installs.file("chosen");
    const Finished first = run(setup, {"--accept-agreement", "--dir=" + chosen});
    ASSERT_NE(first.status, 0) << first.err;
    ASSERT_FALSE(fs::exists(chosen + "/VEXA/large.dat"));

    package.publish({{"large.dat", large}, {"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    // Gone from the server: only the part already fetched can provide it.
    fs::remove(package.site.file("pkg2/large.dat"));
    fs::remove(package.site.file("pkg2/large.dat.gz"));
    const Finished second = run(setup, {"--accept-agreement"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(readFile(chosen + "/VEXA/large.dat"), large);
    EXPECT_EQ(waitForRecord(chosen + "/VEXA/setup-args.txt"), "VEXA_setup3\n");
    EXPECT_FALSE(fs::exists(home.file("dorlamenko")));

    // Installed: the next first installation offers the default again.
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    const Finished third = run(setup, {"--accept-agreement"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(fs::exists(home.file("dorlamenko/Vexa/VEXA/app.dat")));
}

TEST_F(ConsoleFlow, RootCertificateIsAddedOnlyForItsExactThumbprint) {
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    std::string loose;  // lower case, in colon pairs
    for (size_t i = 0; i < makerThumbprint.size(); i += 2)
        loose += (i ? ":" : "") + std::string(1, char(std::tolower(makerThumbprint[i]))) +
                 std::string(1, char(std::tolower(makerThumbprint[i + 1])));
    std::string wrong = makerThumbprint;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    struct Case {
        std::vector<std::string> args;
        std::string environment;  // VEXA_TRUST_ROOT
        bool added;
    };
    const Case cases[] = {
        {{}, "", false},
        {{}, wrong, false},
        {{}, makerThumbprint.substr(0, 39), false},
        {{"--trust-root=" + wrong}, makerThumbprint, false},  // the option wins
        {{}, loose, true},
        {{"--trust-root=" + makerThumbprint}, "", true},
    };
    for (const Case& c : cases) {
        ScopedTrustStore fresh;
        fresh.install(ca.caCertFile());
        const Finished r = run(setup, c.args, {{"VEXA_TRUST_ROOT", c.environment}});
        EXPECT_EQ(makerTrusted(), c.added) << c.environment << "\n" << r.err;
        // Accepted, the run goes on to the agreement, which nobody accepted.
        EXPECT_EQ(r.status, c.added ? 3 : 4) << r.err;
        EXPECT_NE(r.err.find(makerThumbprint.substr(0, 2) + ":" + makerThumbprint.substr(2, 2)),
                  std::string::npos);
        if (!c.added) {
            EXPECT_NE(r.err.find("[notice] Our company's security certificate is not installed"),
                      std::string::npos);
        }
        EXPECT_FALSE(fs::exists(installs.file("download/rnqu_root_ca.crt")));
    }
}

TEST_F(ConsoleFlow, InstallRoleFindsTheRunningApplication) {
    trustMaker();
    offerVersion(2);
    // Started as "OstrelKX.exe" without "KXStart" it installs and finds itself.
    const std::string program = programAs(installs.file("app"), "OstrelKX.exe");
    // Under that name the arguments only choose the role, as in the windows
    // build: "KXStart" with anything after it is no usage error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--accept-agreement"}, {"KXStart", "x"}, {"--colour"}}) {
        const Finished r = run(program, args);
        EXPECT_EQ(r.status, 6) << args.front() << "\n" << r.err;
        EXPECT_NE(r.err.find("[Vexa reminder] Vexa is running"), std::string::npos) << r.err;
    }
}

// --- KX.exe and the takeover ---

TEST_F(ConsoleFlow, UpdateThroughKX) {
    trustMaker();
    publishVersion2();
    offerVersion(2);
    const std::string dir = installVersion1();
    const Finished r = run(dir + "/KX.exe", {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/bin/app.dat"), "new app");
    EXPECT_EQ(readFile(dir + "/file.lst"), package.list);
    EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup1\n");
    EXPECT_FALSE(fs::exists(dir + "/LoginSource.txt"));
    EXPECT_FALSE(fs::exists(dir + "/launched.txt"));
    // Versions by their texts; the progress counts only what is fetched
    // (bin/app.dat and ZOVovED.exe, not notes.txt); the end is said.
    EXPECT_NE(r.err.find("[vexa] version 2.0 is available (installed: 1.0) in " + dir),
              std::string::npos)
        << r.err;
    const std::string fetched = std::to_string(std::strlen("new app") + std::strlen(kSetupScript));
    EXPECT_NE(r.err.find("[status] Download complete... progress: 100%  (" + fetched + " B / " +
                         fetched + " B fetched)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[vexa] installed version 2.0 into " + dir + "; setup program started"),
              std::string::npos)
        << r.err;
    // Not a terminal: lines at most every tenth, no redrawn bar.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    // Every tenth has its counts, and none below 100 % says all was fetched.
    int tenths = 0;
    for (size_t at = 0; (at = r.err.find("[progress] ", at)) != std::string::npos; ++at) {
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        ++tenths;
        EXPECT_NE(line.find(" fetched"), std::string::npos) << line;
        EXPECT_EQ(line.find("(" + fetched + " B / " + fetched + " B"), std::string::npos) << line;
    }
    EXPECT_EQ(tenths, 9) << r.err;
    EXPECT_EQ(r.err.find("Checking local files"), r.err.rfind("Checking local files")) << r.err;
}

// Everything a run asks of one server travels on one connection: the
// version answer, the list with its evidence, the pictures and the files,
// in a first installation as in an update.
TEST_F(ConsoleFlow, EachRunMakesOneConnection) {
    std::string config = readFile(NginxServer::defaultTemplate());
    const std::string log = "access_log @ACCESS_LOG@;";
    ASSERT_NE(config.find(log), std::string::npos);
    config.replace(config.find(log), log.size(),
                   "log_format conn '$request $status conn=$connection';\n"
                   "    access_log @ACCESS_LOG@ conn;");
    TempDir conf;
    nginx = std::make_unique<NginxServer>(package.site.path(), ca.server(),
                                          conf.write("nginx.conf.in", config));
    trustMaker();
    package.site.write("SJSM/shuoming.bmp", "BM notes");
    package.site.write("SJSM/play.gif", "GIF89a frames");
    publishVersion2();
    offerVersion(2);
    const std::string accessLog = nginx->workDir() + "/access.log";
    // The connections of the log's lines from `from` on.
    const auto connectionsSince = [&](size_t from) {
        const std::string text = readFile(accessLog).substr(from);
        std::set<std::string> connections;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            connections.insert(line.substr(line.find("conn=")));
        return std::make_pair(connections.size(), text);
    };

    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    const std::string fresh = installs.file("fresh");
    const Finished install = run(setup, {"--accept-agreement", "--dir=" + fresh});
    ASSERT_EQ(install.status, 0) << install.err;
    ASSERT_EQ(readFile(fresh + "/VEXA/bin/app.dat"), "new app");
    const auto [installConnections, installLog] = connectionsSince(0);
    EXPECT_EQ(installConnections, 1u) << installLog;

    const size_t updateFrom = readFile(accessLog).size();
    const std::string dir = installVersion1();
    const Finished update = run(dir + "/KX.exe", {});
    ASSERT_EQ(update.status, 0) << update.err;
    ASSERT_EQ(readFile(dir + "/bin/app.dat"), "new app");
    ASSERT_EQ(readFile(dir + "/shuoming.bmp"), "BM notes");
    const auto [updateConnections, updateLog] = connectionsSince(updateFrom);
    EXPECT_EQ(updateConnections, 1u) << updateLog;
}

// Without the update server the installed version starts, and the terminal
// says why no update came.
TEST_F(ConsoleFlow, UnreachableServerIsSaidBeforeTheApplicationStarts) {
    trustMaker();
    const std::string dir = installVersion1();
    const Finished r =
        run(dir + "/KX.exe", {},
            {{"VEXA_UPDATE_CHECK_URL", "https://127.0.0.1:1/update_check/update_info.php"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
    const size_t said =
        r.err.find("[vexa] the update server could not be reached: the installed version starts");
    EXPECT_NE(said, std::string::npos) << r.err;
    EXPECT_LT(said, r.err.find("[vexa] started "));
}

// An update server that answers 503 with Retry-After is not asked again
// before its time: the next start goes straight to the installed version.
TEST_F(ConsoleFlow, ServerAskingForPatienceIsNotAskedAgainBeforeItsTime) {
    trustMaker();
    const std::string dir = installVersion1();
    ScriptServer busy(ca.server());
    busy.setHandler([](const Request&) {
        return Reply::make(503, "maintenance").withHeader("Retry-After", "3600");
    });
    const std::map<std::string, std::string> env{
        {"VEXA_UPDATE_CHECK_URL", busy.url("update_check/update_info.php")}};
    const Finished first = run(dir + "/KX.exe", {}, env);
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n") << first.err;
    EXPECT_EQ(busy.requestCount(), 1u);
    fs::remove(dir + "/launched.txt");
    const Finished second = run(dir + "/KX.exe", {}, env);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n") << second.err;
    EXPECT_EQ(busy.requestCount(), 1u);  // not asked again
    EXPECT_NE(readFile(dir + "/.vexa-backoff").find(busy.baseUrl().substr(0, 20)),
              std::string::npos);
}

// A file answered 503 with a wait of years ends the update at once: the
// installed version starts, the user is told when it is tried again, and
// the next start does not ask before then.
TEST_F(ConsoleFlow, FileServerAskingForYearsStartsTheInstalledVersion) {
    trustMaker();
    publishVersion2();
    ScriptServer files(ca.server());
    const std::string site = package.site.path();
    files.setHandler([&](const Request& q) {
        if (q.path().rfind("/pkg2/bin/app.dat", 0) == 0)
            return Reply::make(503, "busy").withHeader("Retry-After", "999999999");
        return files.fileReply(q, site);
    });
    package.site.write("update_check/update_info.php",
                       "TargetVersion=2\r\nBaseURL=" + files.baseUrl() +
                           "\r\nPackageDir=pkg2\r\nFileListURL=" + files.url("pkg2/file.lst") +
                           "\r\n");
    const std::string dir = installVersion1();
    const Finished r = run(dir + "/KX.exe", {});  // an English locale
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n") << r.err;
    // Said in English with the local time it is tried again, not left in
    // Chinese for want of a translation of the text with its time.
    const std::string said = "[notice] The update server is busy; the update is tried again after ";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    // "YYYY-MM-DD HH:MM." follows.
    const std::string when = r.err.substr(at + said.size(), 17);
    const std::string shape = "dddd-dd-dd dd:dd.";
    ASSERT_EQ(when.size(), shape.size()) << r.err;
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(when[i])) != 0
                                    : when[i] == shape[i])
            << when;
    EXPECT_EQ(r.err.find(u8"繁忙"), std::string::npos) << r.err;
    EXPECT_NE(readFile(dir + "/.vexa-backoff").find(nginx->baseUrl().substr(0, 20)),
              std::string::npos);
    size_t asked = 0;
    for (const Request& q : files.requests()) asked += q.path().rfind("/pkg2/bin/app.dat", 0) == 0;
    EXPECT_EQ(asked, 1u);
}

// The release's own base takes connections and never says a word (no TLS
// handshake); its mirror is healthy. The update comes from the mirror and
// the silent base costs one connect time-out for the whole run: twelve
// files used to take six minutes, a time-out per file.
TEST_F(ConsoleFlow, UpdatePastABaseThatNeverAnswers) {
    trustMaker();
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_TRUE(::bind(silent, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                ::listen(silent, 128) == 0 &&
                ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    const std::string silentBase = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    std::vector<PackageEntry> files = {{"bin", "", true}, {"ZOVovED.exe", kSetupScript}};
    for (int i = 0; i < 12; ++i)
        files.push_back(
            {"bin/f" + std::to_string(i) + ".dat", std::string(20000 + i, char('a' + i))});
    package.mirrors = {nginx->baseUrl()};
    package.publish(files);
    package.site.write("update_check/update_info.php", "TargetVersion=2\r\nBaseURL=" + silentBase +
                                                           "\r\nPackageDir=pkg2\r\nFileListURL=" +
                                                           nginx->url("pkg2/file.lst") + "\r\n");
    const std::string dir = installVersion1();
    const auto began = std::chrono::steady_clock::now();
    const Finished r = run(dir + "/KX.exe", {});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ::close(silent);
    std::cout << "update role past a silent base: " << took << " s\n";
    EXPECT_EQ(r.status, 0) << r.err;
    for (const PackageEntry& e : files)
        if (!e.folder) {
            EXPECT_EQ(readFile(dir + "/" + e.path), e.content) << e.path;
        }
    EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup1\n");
    EXPECT_LT(took, 60.0);
}

// A file name with escape sequences reaches the terminal as text: it can
// neither retitle the window nor change colours.
TEST_F(ConsoleFlow, EscapeSequencesInNamesAreShownNotObeyed) {
    trustMaker();
    const std::string evil = "evil\x1b]0;pwned\x07\x1b[31m.dat";
    package.publish({{"bin", "", true},
                     {"bin/app.dat", "new app"},
                     {evil, std::string(200000, 'e')},
                     {"ZOVovED.exe", kSetupScript}});
    offerVersion(2);
    const std::string dir = installVersion1();
    const Finished r = run(dir + "/KX.exe", {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/" + evil), std::string(200000, 'e'));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\x07'), std::string::npos);
}

TEST_F(ConsoleFlow, DeclinedUpgradeStartsTheInstalledApplication) {
    trustMaker();
    publishVersion2();
    offerVersion(2);
    const std::string dir = installVersion1();
    const Finished r = run(dir + "/KX.exe", {}, {{"VEXA_NO_UPGRADE", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
    EXPECT_EQ(readFile(dir + "/bin/app.dat"), "old app");
    EXPECT_FALSE(fs::exists(dir + "/setup-args.txt"));
}

// A release that is not what it claims (here version 2's signed list
// offered as version 9) is refused before anything is fetched; the user is
// told, and the installed version starts as before.
TEST_F(ConsoleFlow, RefusedReleaseStartsTheInstalledApplication) {
    trustMaker();
    publishVersion2();
    offerVersion(9);
    const std::string dir = installVersion1();
    // Another user may plant a link at the log's name in a shared folder the
    // program is started from: the log is not written there at all.
    const std::string victim = work.write("victim.txt", "theirs\n");
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    char name[64];
    std::strftime(name, sizeof name, "updater_log_info.%Y-%m-%d.log", &today);
    fs::create_symlink(victim, work.file(name));
    // A run that ends early removes the copies an interrupted finish left
    // all the same; the download folder is kept for a later resume.
    writeFile(dir + "/bin/app.dat.vexa-copy-a1B2c3", "half a copy");
    writeFile(dir + "/tmp/bin/app.dat.gz", "partial");
    const Finished r = run(dir + "/KX.exe", {});
    EXPECT_EQ(r.status, 29) << r.err;
    EXPECT_NE(r.err.find("[notice] Release refused: not signed by the maker."), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(victim), "theirs\n");
    EXPECT_FALSE(fs::exists(dir + "/bin/app.dat.vexa-copy-a1B2c3"));
    EXPECT_EQ(readFile(dir + "/tmp/bin/app.dat.gz"), "partial");
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
    EXPECT_EQ(readFile(dir + "/bin/app.dat"), "old app");
    EXPECT_FALSE(fs::exists(dir + "/setup-args.txt"));
    EXPECT_FALSE(fs::exists(dir + "/shuoming.bmp"));  // not even the pictures
    // The refusal at the start is in the run's log, with its reason: beside
    // the installation, not in the folder the program was started from.
    std::string log;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("updater_log_info.", 0) == 0)
            log += readFile(e.path().string());
    for (const auto& e : fs::directory_iterator(work.path()))
        EXPECT_FALSE(fs::is_regular_file(e.symlink_status()) &&
                     e.path().filename().string().rfind("updater_log_info.", 0) == 0)
            << e.path();
    EXPECT_NE(log.find("Release refused: the signed version 2 differs from the offered version 9"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Told the user: an engine error"), std::string::npos) << log;
}

TEST_F(ConsoleFlow, UpToDateRepairsOrStarts) {
    trustMaker();
    package.version = 1;  // the server's list is the installed version's
    publishVersion2();
    offerVersion(1);  // the installed version
    const std::string dir = installVersion1();
    writeFile(dir + "/ZOVovED.exe", kSetupScript);
    makeExecutable(dir + "/ZOVovED.exe");

    // bin/app.dat differs from the list: repaired, then the setup runs.
    const Finished repair = run(dir + "/KX.exe", {});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_EQ(readFile(dir + "/bin/app.dat"), "new app");
    EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup1\n");
    EXPECT_FALSE(fs::exists(dir + "/launched.txt"));

    // Everything intact now: the main application starts. Copies an
    // interrupted finish left go, and so does what the download folder
    // holds: nothing there can serve a run of the installed release.
    writeFile(dir + "/bin/app.dat.vexa-copy-a1B2c3", "half a copy");
    writeFile(dir + "/tmp/bin/app.dat.gz", "partial");
    writeFile(dir + "/tmp/bin/app.dat.gz.download_cfg", "record");
    writeFile(dir + "/tmp/notes.txt.vexa-patch", "patch");
    const Finished start = run(dir + "/KX.exe", {});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
    EXPECT_FALSE(fs::exists(dir + "/bin/app.dat.vexa-copy-a1B2c3"));
    EXPECT_TRUE(fs::is_directory(dir + "/tmp"));
    for (const auto& e : fs::directory_iterator(dir + "/tmp"))
        ADD_FAILURE() << "left in the download folder: " << e.path();
}

TEST_F(ConsoleFlow, TakeoverRenamesItselfAndUpgrades) {
    trustMaker();
    publishVersion2();
    offerVersion(2);
    const std::string dir = installs.file("app");
    programAs(dir, "OstrelKX.exe");
    const Finished r = run(dir + "/OstrelKX.exe", {"KXStart"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir + "/KX.exe"));
    EXPECT_FALSE(fs::exists(dir + "/OstrelKX.exe"));
    EXPECT_EQ(readFile(dir + "/LoginSource.txt"), "7");
    EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup2\n");
}

// A takeover that ends early (here: the pictures' server refuses every
// connection) leaves the program under the main application's name, so the
// user's next start finds it and the takeover succeeds then.
TEST_F(ConsoleFlow, FailedTakeoverLeavesTheMainApplicationInPlace) {
    trustMaker();
    package.site.write("SJSM/shuoming.bmp", "BM notes");  // offered, but its server is down
    publishVersion2();
    const std::string dir = installs.file("app");
    programAs(dir, "OstrelKX.exe");
    package.site.write("update_check/update_info.php",
                       "TargetVersion=2\r\nBaseURL=https://127.0.0.1:1/\r\nPackageDir=pkg2\r\n"
                       "FileListURL=" +
                           nginx->url("pkg2/file.lst") + "\r\n");
    const Finished failed = run(dir + "/OstrelKX.exe", {"KXStart"});
    EXPECT_EQ(failed.status, 10 + 11) << failed.err;
    EXPECT_NE(failed.err.find("[notice] Please contact customer service for help! Error code = 11"),
              std::string::npos)
        << failed.err;
    EXPECT_TRUE(fs::exists(dir + "/OstrelKX.exe"));
    EXPECT_FALSE(fs::exists(dir + "/KX.exe"));

    offerVersion(2);
    const Finished next = run(dir + "/OstrelKX.exe", {"KXStart"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(fs::exists(dir + "/KX.exe"));
    EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup2\n");
}

TEST_F(ConsoleFlow, UnattendedFailureIsRetriedThreeTimesThenGivesUp) {
    trustMaker();
    publishVersion2(std::string(32, '0'));  // the listed digest never matches
    offerVersion(2);
    const std::string dir = installVersion1();
    const Finished r = run(dir + "/KX.exe", {});
    EXPECT_EQ(r.status, 10 + 12) << r.err;  // 12: invalid file
    // Each failure names its file and why.
    EXPECT_EQ(count(r.err,
                    "[Vexa reminder] bin/app.dat could not be downloaded: Invalid file. (error "
                    "code 12)\n"),
              4u)
        << r.err;
    EXPECT_NE(r.err.find("retrying (3 of 3)"), std::string::npos);
    EXPECT_NE(r.err.find("giving up"), std::string::npos);
    EXPECT_EQ(readFile(dir + "/bin/app.dat"), "old app");
    EXPECT_FALSE(fs::exists(dir + "/setup-args.txt"));
    // Nothing of the installation changed: the installed version starts.
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
}

// One language per run, from the locale: notice, questions' answers,
// status, progress and the console's own lines alike.
TEST_F(ConsoleFlow, TheLocaleChoosesOneLanguageForTheWholeRun) {
    package.publish({{"app.dat", std::string(300000, 'a')}, {"ZOVovED.exe", kSetupScript}});
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    struct Case {
        const char* name;
        std::map<std::string, std::string> locale;
        bool chinese;
    };
    const Case cases[] = {
        {"zh_CN", {{"LC_ALL", "zh_CN.UTF-8"}}, true},
        {"C", {{"LC_ALL", "C.UTF-8"}}, false},
        {"en_US", {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, false},
        {"messages zh_TW under LANG en_US",
         {{"LC_ALL", ""}, {"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTrustStore fresh;  // the maker's certificate is missing: the notice comes
        fresh.install(ca.caCertFile());
        std::map<std::string, std::string> env = c.locale;
        env["VEXA_TRUST_ROOT"] = makerThumbprint;
        const Finished r =
            run(setup, {"--accept-agreement", "--dir=" + installs.file(c.name)}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string dir = installs.file(std::string(c.name) + "/VEXA");
        const std::vector<std::string> said =
            c.chinese ? std::vector<std::string>{"[Vexa温馨提示：] 尊敬的用户您好：",
                                                 "[vexa] 指纹与 --trust-root",
                                                 "[status] 正在连接服务器，检测最新版本……",
                                                 "[progress] 文件正在下载中……进度：50%",
                                                 "[status] 下载已经完成……进度：100%  (已下载 ",
                                                 "[vexa] 已将版本 2.0 安装到 " + dir}
                      : std::vector<std::string>{
                            "[Vexa reminder] Dear user,",
                            "[vexa] the thumbprint matches --trust-root",
                            "[status] Connecting to the server, checking for the newest version",
                            "[progress] Downloading files... progress: 50%",
                            "[status] Download complete... progress: 100%  (",
                            "[vexa] installed version 2.0 into " + dir};
        for (const std::string& line : said) EXPECT_NE(r.err.find(line), std::string::npos) << line;
        if (c.chinese) {
            for (const char* english : {"Dear", "thumbprint", "Connecting", "Download",
                                        "progress:", "fetched", "installed", "click"})
                EXPECT_EQ(r.err.find(english), std::string::npos) << english << "\n" << r.err;
            EXPECT_EQ(r.err.find("点击确定"), std::string::npos) << r.err;
        } else {
            EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end(), [](char ch) {
                return (unsigned char)ch < 0x80;
            })) << r.err;
            EXPECT_EQ(r.err.find("click"), std::string::npos) << r.err;
        }
    }
}

// Piped, the agreement is printed whole on standard output: no pager runs.
TEST_F(ConsoleFlow, PipedAgreementIsPrintedWhole) {
    trustMaker();
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    const std::string record = work.file("paged.txt");
    const std::string pager = recordingPager(record);
    const Finished r = run(setup, {"--show-agreement"}, {{"PAGER", pager}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Vexa::console::Terminal::fromGbk(Vexa::agreementText()) + "\n");
    EXPECT_FALSE(fs::exists(record));
}

// --- the same at a terminal ---

TEST_F(ConsoleFlow, TerminalInstallAsksForCertificateAgreementAndFolder) {
    package.publish({{"app.dat", std::string(200000, 'a')}, {"ZOVovED.exe", kSetupScript}});
    offerVersion(2);
    writeFile(work.file("a-file"), "in the way");
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    PtyProgram p(setup, {}, environment(), work.path());
    ASSERT_TRUE(p.waitFor("thumbprint: " + makerThumbprint.substr(0, 2))) << p.output();
    // Enter takes the default, yes, as the window's default button does.
    ASSERT_TRUE(p.waitFor("[Y/n]: "));
    p.type("");
    ASSERT_TRUE(p.waitFor("Do you accept the end-user agreement?")) << p.output();
    p.type("s");
    ASSERT_TRUE(p.waitFor("Vexa软件安装许可协议"));
    ASSERT_TRUE(p.waitFor("Do you accept the end-user agreement?"));
    p.type("y");
    // A folder that cannot be made: told, and asked again, as the window stays.
    ASSERT_TRUE(p.waitFor("Installation folder [" + home.path() + "/dorlamenko/Vexa/]: "));
    p.type(work.file("a-file"));
    ASSERT_TRUE(p.waitFor("[notice] The folder could not be created")) << p.output();
    ASSERT_TRUE(p.waitFor("Installation folder"));
    p.type(installs.file("chosen"));
    EXPECT_EQ(p.finish(), 0) << p.output();
    EXPECT_TRUE(makerTrusted());
    EXPECT_EQ(readFile(installs.file("chosen/VEXA/app.dat")), std::string(200000, 'a'));
    EXPECT_EQ(waitForRecord(installs.file("chosen/VEXA/setup-args.txt")), "VEXA_setup3\n");
    EXPECT_NE(p.output().find("] 100%  "), std::string::npos) << p.output();  // the bar, complete
    EXPECT_NE(p.output().find("[vexa] installed version 2.0 into " + installs.file("chosen/VEXA") +
                              "; setup program started"),
              std::string::npos)
        << p.output();
}

TEST_F(ConsoleFlow, TerminalAnswersNo) {
    package.publish({{"app.dat", "app"}});
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    {
        // A refusal is asked once more, with what it costs, as the window does.
        PtyProgram p(setup, {}, environment(), work.path());
        ASSERT_TRUE(p.waitFor("[Y/n]: ")) << p.output();
        p.type("n");
        ASSERT_TRUE(p.waitFor("choose once more.")) << p.output();
        ASSERT_TRUE(p.waitFor("[Y/n]: ")) << p.output();
        p.type("n");
        EXPECT_EQ(p.finish(), 4) << p.output();
        EXPECT_FALSE(makerTrusted());
    }
    trustMaker();
    {
        PtyProgram p(setup, {}, environment(), work.path());
        ASSERT_TRUE(p.waitFor("Do you accept the end-user agreement?")) << p.output();
        p.type("n");
        EXPECT_EQ(p.finish(), 3) << p.output();
        EXPECT_FALSE(fs::exists(home.file("dorlamenko")));
    }
}

// At a terminal the agreement goes through the user's pager; without one
// (none set, less missing, or the named one missing) it is shown whole.
TEST_F(ConsoleFlow, TerminalShowsTheAgreementThroughThePager) {
    trustMaker();
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    const std::string record = work.file("paged.txt");
    const std::string pager = recordingPager(record);
    fs::create_directories(work.file("empty-bin"));
    const std::string agreement = Vexa::console::Terminal::fromGbk(Vexa::agreementText());
    const std::string lastLine = agreement.substr(agreement.find_last_of('\n') + 1);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool paged;
    };
    const Case cases[] = {
        {"PAGER", {{"PAGER", pager}}, true},
        {"no pager installed", {{"PAGER", ""}, {"PATH", work.file("empty-bin")}}, false},
        {"PAGER names a missing program", {{"PAGER", work.file("no-such-pager")}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--show-agreement"}, std::vector<std::string>{}}) {
            PtyProgram p(setup, args, environment(c.env), work.path());
            if (args.empty()) {  // asked to show it at the question
                ASSERT_TRUE(p.waitFor("Do you accept the end-user agreement?")) << p.output();
                p.type("s");
                ASSERT_TRUE(p.waitFor("Do you accept the end-user agreement?")) << p.output();
                p.type("n");
                EXPECT_EQ(p.finish(), 3) << p.output();
            } else {  // shown, and that is all: nothing asked
                EXPECT_EQ(p.finish(), 0) << p.output();
                EXPECT_EQ(p.output().find("Do you accept"), std::string::npos) << p.output();
            }
            EXPECT_EQ(fs::exists(record), c.paged);
            if (c.paged) {
                EXPECT_EQ(readFile(record), agreement + "\n");
            }
            EXPECT_EQ(p.output().find(lastLine) != std::string::npos, !c.paged) << p.output();
            fs::remove(record);
        }
    }
}

// At a terminal the offered upgrade is asked; --yes skips the question.
TEST_F(ConsoleFlow, TerminalAsksBeforeUpgrading) {
    trustMaker();
    publishVersion2();
    offerVersion(2);
    const std::string dir = installVersion1();
    {
        PtyProgram p(dir + "/KX.exe", {}, environment(), work.path());
        ASSERT_TRUE(
            p.waitFor("Upgrade to version 2.0 now? [Y/n] (n starts the installed version): "))
            << p.output();
        p.type("n");
        EXPECT_EQ(p.finish(), 0) << p.output();
        EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
        EXPECT_EQ(readFile(dir + "/bin/app.dat"), "old app");
    }
    PtyProgram p(dir + "/KX.exe", {"--yes"}, environment(), work.path());
    EXPECT_EQ(p.finish(), 0) << p.output();
    EXPECT_EQ(p.output().find("Upgrade to version"), std::string::npos) << p.output();
    EXPECT_EQ(readFile(dir + "/bin/app.dat"), "new app");
    EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup1\n");
}

// The retry question names the file and the reason, and says what each
// answer does, in the run's language.
TEST_F(ConsoleFlow, TerminalRetryQuestion) {
    trustMaker();
    publishVersion2(std::string(32, '0'));
    offerVersion(2);
    struct Case {
        const char* locale;
        std::string upgrade, question;
    };
    const Case cases[] = {
        {"C.UTF-8", "Upgrade to version 2.0 now? [Y/n]",
         "[Vexa reminder] bin/app.dat could not be downloaded: Invalid file. (error code 12)\r\n"
         "Retry? [Y/n] (y downloads bin/app.dat again, n starts the installed version): "},
        {"zh_CN.UTF-8", "现在升级到版本 2.0 吗？[Y/n]",
         "[Vexa温馨提示：] 文件 bin/app.dat 下载失败：无效的文件.（错误码 = 12）\r\n"
         "是否重试？[Y/n]（输入 y 重新下载 bin/app.dat，输入 n 启动已安装的版本）: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const std::string dir = installVersion1();
        PtyProgram p(dir + "/KX.exe", {}, environment({{"LC_ALL", c.locale}}), work.path());
        ASSERT_TRUE(p.waitFor(c.upgrade)) << p.output();
        p.type("");  // the default: upgrade
        ASSERT_TRUE(p.waitFor(c.question)) << p.output();
        p.type("");  // retry
        ASSERT_TRUE(p.waitFor(c.question)) << p.output();
        p.type("n");
        EXPECT_EQ(p.finish(), 22) << p.output();
        EXPECT_EQ(count(p.output(), c.question), 2u);
        EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
        fs::remove_all(dir);
    }
}

}  // namespace

// --- neighbours on the same machine ---

// What another user could plant does not matter: a FIFO in place of an
// installed file is damaged (never read, so nothing hangs) and replaced; a
// link at a copy's temporary name is never written through; whatever the
// creation mask, nothing the program makes is writable by others, and its
// lock file is its own.
TEST_F(ConsoleFlow, PlantedFilesAndLooseMasksChangeNothing) {
    trustMaker();
    publishVersion2();
    offerVersion(2);
    const std::string dir = installVersion1();
    fs::remove(dir + "/notes.txt");
    ASSERT_EQ(::mkfifo((dir + "/notes.txt").c_str(), 0666), 0);
    const std::string victim = work.write("victim.txt", "precious");
    fs::create_symlink(victim, dir + "/bin/app.dat.vexa-copy");

    const mode_t previous = ::umask(0);
    const Finished r = run(dir + "/KX.exe", {});
    ::umask(previous);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/notes.txt"), "same");
    EXPECT_EQ(readFile(dir + "/bin/app.dat"), "new app");
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(fs::status(dir + "/.vexa-update.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_symlink()) continue;
        const auto p = e.symlink_status().permissions();
        EXPECT_EQ(p & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
            << e.path();
    }
}

// A folder that another user owns or may write into is not installed into
// or updated, and a link inside the installation never leads a copy out.
TEST_F(ConsoleFlow, ForeignFoldersAndLinksAreRefused) {
    trustMaker();
    publishVersion2();
    offerVersion(2);
    const std::string victim = work.file("victim.txt");
    writeFile(victim, "the user's own");
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> plant;
    } cases[] = {
        {"world-writable", [](const std::string& dir) { fs::permissions(dir, fs::perms::all); }},
        {"another user's",
         [](const std::string& dir) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); }},
        // Not sticky: another user could swap the installation folder.
        {"below a folder others may write into",
         [](const std::string& dir) {
             fs::permissions(fs::path(dir).parent_path(), fs::perms::all);
         }},
        // As another user swapped it for a folder of links.
        {"below a folder others may write into, holding links",
         [&](const std::string& dir) {
             fs::permissions(fs::path(dir).parent_path(), fs::perms::all);
             fs::create_symlink(victim, dir + "/needInfo.lst");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = installVersion1();
        const std::string above = fs::path(dir).parent_path().string();
        c.plant(dir);
        const Finished r = run(dir + "/KX.exe", {});
        fs::permissions(above, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_NE(r.err.find("[notice] The installation folder is unsafe"), std::string::npos)
            << r.err;
        // The terminal names the folder that failed.
        const std::string named = std::string(c.name).rfind("below", 0) == 0 ? above : dir;
        EXPECT_NE(r.err.find("[vexa] installation folder refused: " + named + ": "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(readFile(dir + "/bin/app.dat"), "old app");
        EXPECT_FALSE(fs::exists(dir + "/tmp"));
        // Nothing is written into it, through a link neither; the installed
        // version still starts.
        EXPECT_NE(fs::symlink_status(dir + "/needInfo.lst").type(), fs::file_type::regular);
        EXPECT_EQ(readFile(victim), "the user's own");
        EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n") << r.err;
        ::chown(dir.c_str(), ::geteuid(), ::getegid());
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        fs::remove_all(dir);
    }

    // bin/ replaced by a link to a folder outside the installation.
    const std::string dir = installVersion1();
    const std::string outside = work.file("outside");
    fs::create_directories(outside);
    writeFile(outside + "/app.dat", "not the installation's");
    fs::remove_all(dir + "/bin");
    fs::create_directory_symlink(outside, dir + "/bin");
    run(dir + "/KX.exe", {});
    EXPECT_EQ(readFile(outside + "/app.dat"), "not the installation's");
}

// The installation swapped for a folder of links while the update role
// waits for the server: what the start-up writes after its check (the
// server's wait, the log) goes into the folder it checked, through no link.
TEST_F(ConsoleFlow, AnInstallationSwappedAfterTheCheckGetsNothingThroughLinks) {
    trustMaker();
    const std::string dir = installVersion1();
    const std::string checked = dir + "-checked";
    const std::string victim = work.file("victim.txt");
    writeFile(victim, "the user's own");
    ScriptServer busy(ca.server());
    std::atomic<bool> swapped{false};
    busy.setHandler([&](const Request&) {
        // Checked, held and needInfo.lst written by now.
        if (!swapped.exchange(true)) {
            fs::rename(dir, checked);
            fs::create_directory(dir);
            for (const auto& entry : fs::directory_iterator(checked))
                fs::create_symlink(
                    entry.path().filename() == "OstrelKX.exe" ? entry.path().string() : victim,
                    dir + "/" + entry.path().filename().string());
            for (const char* name : {".vexa-backoff", ".vexa-backoff.new", "tmp"})
                fs::create_symlink(victim, dir + "/" + name);
        }
        return Reply::make(503, "maintenance").withHeader("Retry-After", "3600");
    });
    const Finished r = run(dir + "/KX.exe", {},
                           {{"VEXA_UPDATE_CHECK_URL", busy.url("update_check/update_info.php")}});
    EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n") << r.err;
    ASSERT_TRUE(swapped);
    EXPECT_EQ(readFile(victim), "the user's own");
    EXPECT_TRUE(fs::is_symlink(dir + "/.vexa-backoff"));
    EXPECT_NE(readFile(checked + "/.vexa-backoff").find(busy.baseUrl().substr(0, 20)),
              std::string::npos);
    std::string logs;
    for (const auto& entry : fs::directory_iterator(checked))
        if (entry.path().filename().string().rfind("updater_log_info", 0) == 0)
            logs += readFile(entry.path().string());
    EXPECT_NE(logs.find("asked to wait"), std::string::npos) << logs;
}

// --- behind a proxy ---

namespace {

// The daily logs the runs wrote, wherever they keep them.
std::string allLogs(const std::vector<std::string>& folders) {
    std::string logs;
    for (const std::string& folder : folders)
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() &&
                entry.path().filename().string().rfind("updater_log_info", 0) == 0)
                logs += readFile(entry.path().string());
    return logs;
}

}  // namespace

// An installation, an update and an update whose transfer is cut and
// resumed, all through squid (tunnelled: TLS is verified end to end), with
// and without the proxy's basic authentication; the password never reaches
// the log.
TEST_F(ConsoleFlow, InstallUpdateAndResumeThroughAProxy) {
    if (!SquidProxy::available()) GTEST_SKIP() << "squid missing (package squid)";
    trustMaker();
    for (const bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "basic authentication" : "open proxy");
        std::unique_ptr<SquidProxy> proxy = authenticated
                                                ? std::make_unique<SquidProxy>("alice", "s3cret")
                                                : std::make_unique<SquidProxy>();
        const std::map<std::string, std::string> env{
            {"https_proxy", authenticated ? proxy->url("alice", "s3cret") : proxy->url()},
            {"no_proxy", ""},
            {"NO_PROXY", ""}};

        package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
        offerVersion(2);
        const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
        const std::string chosen = installs.file(authenticated ? "auth" : "open");
        const Finished installed = run(setup, {"--accept-agreement", "--dir=" + chosen}, env);
        EXPECT_EQ(installed.status, 0) << installed.err;
        EXPECT_EQ(readFile(chosen + "/VEXA/app.dat"), "app");
        EXPECT_TRUE(proxy->tunnelled(nginx->port())) << proxy->accessLog();

        fs::remove_all(installs.file("app"));
        publishVersion2();
        const std::string dir = installVersion1();
        const Finished updated = run(dir + "/KX.exe", {}, env);
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_EQ(readFile(dir + "/bin/app.dat"), "new app");
        EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup1\n");

        // The file is cut midway on its first request and resumed by the
        // retry, through the same tunnel kind.
        std::string large(300000, '\0');
        uint32_t seed = 7;
        for (char& c : large) c = char((seed = seed * 1103515245u + 12345u) >> 24);
        fs::remove_all(installs.file("app"));
        package.publish({{"bin", "", true},
                         {"bin/app.dat", large, false, true},
                         {"notes.txt", "same"},
                         {"ZOVovED.exe", kSetupScript}});
        fs::remove(package.site.file("pkg2/bin/app.dat.gz"));  // the last version's
        ScriptServer files(ca.server());
        files.cutFirstGet(package.site.path(), "/pkg2/bin/app.dat", 100000);
        package.site.write("update_check/update_info.php",
                           "TargetVersion=2\r\nBaseURL=" + files.baseUrl() +
                               "\r\nPackageDir=pkg2\r\nFileListURL=" + files.url("pkg2/file.lst") +
                               "\r\n");
        std::map<std::string, std::string> viaScript = env;
        viaScript["VEXA_UPDATE_CHECK_URL"] = files.url("update_check/update_info.php");
        const std::string again = installVersion1();
        const Finished resumed = run(again + "/KX.exe", {}, viaScript);
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_TRUE(readFile(again + "/bin/app.dat") == large) << resumed.err;
        EXPECT_EQ(waitForRecord(again + "/setup-args.txt"), "VEXA_setup1\n");
        bool ranged = false;
        for (const Request& q : files.requests())
            ranged = ranged || (q.path() == "/pkg2/bin/app.dat" &&
                                q.header("Range").value_or("") == "bytes=100000-");
        EXPECT_TRUE(ranged) << "no request resumed the cut transfer";
        EXPECT_TRUE(proxy->tunnelled(files.port())) << proxy->accessLog();

        const std::string logs = allLogs({home.path(), work.path(), installs.path()});
        EXPECT_NE(logs.find("Proxy settings: https_proxy=http://"), std::string::npos);
        if (authenticated) {
            EXPECT_NE(logs.find("alice:***@127.0.0.1"), std::string::npos);
        }
        EXPECT_EQ(logs.find("s3cret"), std::string::npos);
        fs::remove_all(installs.file("app"));
    }
}

// A proxy that wants a password, given none or a wrong one, is said as
// such (not as an unreachable server); an update then starts the installed
// version.
TEST_F(ConsoleFlow, ProxyAskingForAPasswordIsSaid) {
    if (!SquidProxy::available()) GTEST_SKIP() << "squid missing (package squid)";
    trustMaker();
    SquidProxy proxy("alice", "s3cret");
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    offerVersion(2);
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    const std::string said = "The proxy asks for a password (or refused the one given).";
    for (const std::string& proxyUrl : {proxy.url(), proxy.url("alice", "wrong")}) {
        SCOPED_TRACE(proxyUrl);
        const std::map<std::string, std::string> env{
            {"https_proxy", proxyUrl}, {"no_proxy", ""}, {"NO_PROXY", ""}};
        const Finished install = run(setup, {"--accept-agreement"}, env);
        EXPECT_EQ(install.status, 10 + 11) << install.err;  // a network failure to scripts
        EXPECT_NE(install.err.find(said), std::string::npos) << install.err;
        EXPECT_FALSE(fs::exists(home.file("dorlamenko/Vexa/VEXA/app.dat")));

        const std::string dir = installVersion1();
        const Finished update = run(dir + "/KX.exe", {}, env);
        EXPECT_NE(update.err.find(said), std::string::npos) << update.err;
        EXPECT_EQ(update.err.find("could not be reached"), std::string::npos) << update.err;
        EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
        fs::remove_all(dir);
    }
    EXPECT_TRUE(proxy.refusedWith407()) << proxy.accessLog();
}

// no_proxy sends the server's own address past a proxy, even a dead one;
// without it the dead proxy is used, and the server is not reached.
TEST_F(ConsoleFlow, NoProxyGoesDirect) {
    trustMaker();
    publishVersion2();
    offerVersion(2);
    struct Case {
        std::string noProxy;
        bool updated;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"", false}}) {
        SCOPED_TRACE("no_proxy=" + c.noProxy);
        const std::string dir = installVersion1();
        const Finished r =
            run(dir + "/KX.exe", {},
                {{"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", c.noProxy}, {"NO_PROXY", ""}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir + "/bin/app.dat"), c.updated ? "new app" : "old app") << r.err;
        // The setup program or the application, started detached, is done.
        EXPECT_NE(waitForRecord(dir + (c.updated ? "/setup-args.txt" : "/launched.txt")),
                  "(missing)");
        fs::remove_all(dir);
    }
}

// --- clocks ---

namespace {

// The date the program adds to a clock's fault: this computer's, as at the
// start or the end of the run (should midnight pass meanwhile).
bool saysTheDate(const std::string& said, std::time_t before) {
    for (const std::time_t t : {before, std::time(nullptr)}) {
        std::tm local{};
        localtime_r(&t, &local);
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &local);
        if (said.find(std::string("This computer's date is ") + date) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// A server certificate out of its dates (this computer's clock behind or
// far ahead) is named, with the date the computer shows, instead of a server
// that cannot be reached: the update role then starts the installed version,
// and a first installation ends as a failed connection does.
TEST_F(ConsoleFlow, ServerCertificateOutOfItsDatesIsNamed) {
    trustMaker();
    package.publish({{"app.dat", "app"}, {"ZOVovED.exe", kSetupScript}});
    const std::string setup = programAs(installs.file("download"), "vexa-setup.exe");
    constexpr long kDay = 24L * 3600;
    struct Case {
        const char* stem;
        Validity validity;
        std::string said;
    };
    const Case cases[] = {
        {"not-yet-valid", {2 * kDay, 365 * kDay}, "The server's certificate is not valid yet."},
        {"expired", {-365 * kDay, -2 * kDay}, "The server's certificate has expired."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        NginxServer server(package.site.path(),
                           ca.issueServerCert(c.stem, {"localhost"}, {"127.0.0.1"}, c.validity));
        const std::map<std::string, std::string> env{
            {"VEXA_UPDATE_CHECK_URL", server.url("update_check/update_info.php")}};

        const std::string dir = installVersion1();
        const std::time_t before = std::time(nullptr);
        const Finished update = run(dir + "/KX.exe", {}, env);
        EXPECT_EQ(update.status, 0) << update.err;  // the installed version started
        EXPECT_NE(update.err.find("[notice] " + c.said), std::string::npos) << update.err;
        EXPECT_TRUE(saysTheDate(update.err, before)) << update.err;
        EXPECT_EQ(update.err.find("could not be reached"), std::string::npos) << update.err;
        EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
        fs::remove_all(dir);

        const Finished install = run(setup, {"--accept-agreement"}, env);
        EXPECT_EQ(install.status, 10 + 11) << install.err;  // a network failure to scripts
        EXPECT_NE(install.err.find(c.said), std::string::npos) << install.err;
        EXPECT_TRUE(saysTheDate(install.err, before)) << install.err;
        EXPECT_FALSE(fs::exists(home.file("dorlamenko/Vexa/VEXA/app.dat")));
    }
}

// A release the maker signed two days after this computer's time (its clock
// behind the publisher's) is refused as a clock that looks wrong, with the
// date it shows, and the installed version starts; one signed 20 hours
// ahead is within a day's tolerance: started, neither refused nor withheld.
TEST_F(ConsoleFlow, ReleaseSignedAheadOfThisComputersClock) {
    trustMaker();
    offerVersion(2);
    struct Case {
        const char* name;
        int64_t ahead;
        bool updated;
    };
    for (const Case& c :
         {Case{"two days ahead", 2 * 86400, false}, Case{"20 hours ahead", 20 * 3600, true}}) {
        SCOPED_TRACE(c.name);
        package.publishedAhead = c.ahead;
        publishVersion2();
        const std::string dir = installVersion1();
        const std::time_t before = std::time(nullptr);
        const Finished r = run(dir + "/KX.exe", {});
        if (c.updated) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readFile(dir + "/bin/app.dat"), "new app");
            EXPECT_EQ(waitForRecord(dir + "/setup-args.txt"), "VEXA_setup1\n");
            EXPECT_EQ(r.err.find("clock"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 29) << r.err;
            EXPECT_NE(r.err.find("[notice] This computer's clock looks wrong."), std::string::npos)
                << r.err;
            EXPECT_TRUE(saysTheDate(r.err, before)) << r.err;
            EXPECT_EQ(waitForRecord(dir + "/launched.txt"), "KXStart\n");
            EXPECT_EQ(readFile(dir + "/bin/app.dat"), "old app");
            EXPECT_FALSE(fs::exists(dir + "/setup-args.txt"));
        }
        fs::remove_all(dir);
    }
}
