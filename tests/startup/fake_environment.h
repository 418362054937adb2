/*
 * Answers StartupEnvironment calls from public script fields that a test sets beforehand, and
 * appends a readable line to events for each call whose effect a test checks, so a whole startup
 * sequence can be compared as one list. Queries such as fileExists, isUsablePicture and fileSha256
 * read the scripted sets and maps live. deleteFile, refreshFile and downloadFile write back into
 * files, digests and badPictures, so a later query sees what an earlier step did. Message texts
 * are converted from GBK to UTF-8 before they are recorded, which lets tests write expected lines
 * in UTF-8.
 */
#pragma once
// A scripted StartupEnvironment that records what the sequence does, in
// order, as readable lines (GBK texts are recorded as UTF-8).

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "startup/product.h"
#include "startup/startup_environment.h"

namespace VexaTest {

// Scripted answer for checkNewVersion. The out parameters are filled only when result is zero or
// more, and target only when writesTarget is also true, so a test can see what the caller does
// with a target left untouched.
struct ScriptedCheck {
    int result = -11;
    int32_t target = 0;
    std::string baseUrl, packageDir, fileListUrl;
    bool writesTarget = true;
};

class FakeEnvironment : public Vexa::StartupEnvironment {
public:
    // --- script ---
    bool frameworkOk = true;
    bool networkAlive = true;
    std::string module = "/opt/vexa/KX.exe";
    std::string arguments;
    std::set<std::string> files;                    // existing files
    std::set<std::string> directories;              // existing folders
    std::set<std::string> badPictures;              // existing files that are empty or damaged
    std::map<std::string, std::string> digests;     // SHA-256 by path ("" when absent)
    std::map<std::string, int64_t> downloadBounds;  // the last download's bound, by URL
    // By URL: the SHA-256 of what a successful download writes (none: it
    // writes nothing the fake sees).
    std::map<std::string, std::string> servedDigests;
    std::set<std::string> servedNonPictures;  // by URL: a download writes no picture
    Vexa::AcceptedReleasePtr release;         // what the release check accepted
    bool makeDirectoriesOk = true;
    bool renameOk = true;
    int certificateResult = 1;
    bool applicationRunning = false;
    std::string userName;
    Vexa::InstalledVersionInfo installed;
    bool needInfoOk = true;
    ScriptedCheck check;
    // Codes are taken from the front, and the final one stays in place. For example, {5, 0} fails
    // the first download of that URL and succeeds on every later try; a URL with no entry gets 0.
    std::map<std::string, std::deque<int>> downloadCodes;  // by URL; last code repeats
    int localFilesResult = 0;
    bool launchOk = true;

    // --- record ---
    std::vector<std::string> events;

    bool setUpFramework() override { return frameworkOk; }
    bool isNetworkAlive() override { return networkAlive; }
    std::string modulePath() override { return module; }
    std::string commandLine() override { return arguments; }
    bool fileExists(const std::string& p) override { return files.count(p) > 0; }
    // Dropping the path from files makes later fileExists, isUsablePicture and fileSha256 calls
    // all report it gone.
    void deleteFile(const std::string& p) override {
        events.push_back("delete " + p);
        files.erase(p);
    }
    // Only records the call and returns renameOk. The files set is left as it was, so a test that
    // expects the new name to exist must list it itself.
    bool renameFile(const std::string& from, const std::string& to) override {
        events.push_back("rename " + from + " -> " + to);
        return renameOk;
    }
    bool isDirectory(const std::string& p) override { return directories.count(p) > 0; }
    // A picture is usable only when the path is in files and not in badPictures. A path that is
    // marked bad but not listed in files is still unusable.
    bool isUsablePicture(const std::string& p) override {
        return files.count(p) > 0 && badPictures.count(p) == 0;
    }
    // Gives "" for a path not in files even when digests still holds an entry, so a deleted file's
    // old digest is never reported.
    std::string fileSha256(const std::string& p) override {
        const auto it = digests.find(p);
        return files.count(p) && it != digests.end() ? it->second : std::string();
    }
    bool makeDirectories(const std::string& p) override {
        events.push_back("mkdirs " + p);
        return makeDirectoriesOk;
    }
    void frameworkMessage(const std::string& text, Vexa::Outcome) override {
        events.push_back("framework: " + Vexa::platform::gbkToUtf8(text));
    }
    void directMessage(const std::string& text, Vexa::Outcome) override {
        events.push_back("direct: " + Vexa::platform::gbkToUtf8(text));
    }
    void logWarning(const std::string& text) override { events.push_back("log: " + text); }
    // The window kind indexes names by its integer value. Installer windows are recorded bare; the
    // other kinds also record their folder, URLs, run mode and the autostart flag.
    void runWindow(const Vexa::WindowRequest& r) override {
        static const char* const names[] = {"installer", "notes", "progress"};
        std::string line = std::string("window ") + names[int(r.window)];
        if (r.window != Vexa::WindowKind::Installer) {
            line += " folder=" + r.folder + " base=" + r.baseUrl + " pkg=" + r.packageDir +
                    " list=" + r.fileListUrl + " mode=" + std::to_string(r.runMode);
            if (r.autoStart) line += " autostart";
        }
        events.push_back(line);
    }
    int installRootCertificate(const std::string& folder, const std::string& name) override {
        events.push_back("certificate " + folder + " " + name);
        return certificateResult;
    }
    bool isApplicationRunning() override { return applicationRunning; }
    std::string readUserName(const std::string& p) override {
        events.push_back("read-user " + p);
        return userName;
    }
    Vexa::InstalledVersionInfo readInstalledVersion(const std::string& p) override {
        events.push_back("read-version " + p);
        return installed;
    }
    bool writeNeedInfo(const std::string& p, const Vexa::RunContext& context) override {
        events.push_back("need-info " + p + " user=" + context.userName +
                         " version=" + std::to_string(context.installedVersion) +
                         " text=" + context.installedVersionText);
        return needInfoOk;
    }
    // Records the call with null product or user ids printed as "(null)". When check.result is
    // negative, the out parameters keep whatever the caller passed in.
    int checkNewVersion(const std::string& url, int32_t curVer, const char* prd, int32_t chn,
                        const char* uid, int32_t& target, std::string& base, std::string& pkg,
                        std::string& list) override {
        events.push_back("check " + url + " curVer=" + std::to_string(curVer) +
                         " prd=" + (prd ? prd : "(null)") + " chn=" + std::to_string(chn) +
                         " uid=" + (uid ? uid : "(null)"));
        if (check.result >= 0) {
            if (check.writesTarget) target = check.target;
            base = check.baseUrl;
            pkg = check.packageDir;
            list = check.fileListUrl;
        }
        return check.result;
    }
    // A script field placed among the overrides; checkRelease returns it as is after recording its
    // arguments.
    int releaseResult = 0;
    int checkRelease(const std::string& dir, const std::string& base,
                     const std::string& list) override {
        events.push_back("check-release " + dir + " " + base + " " + list);
        return releaseResult;
    }
    Vexa::AcceptedReleasePtr acceptedRelease() override { return release; }
    void setUpdaterPath(const std::string& local, const std::string& base, const std::string& pkg,
                        const std::string& list, const std::string& download) override {
        events.push_back("set-path " + local + " " + base + " " + pkg + " " + list + " " +
                         download);
    }
    int checkLocalFiles() override {
        events.push_back("check-local");
        return localFilesResult;
    }
    // A refreshed file changes to what servedDigests names for its URL.
    int refreshFile(const std::string& path, const std::string& url, int64_t) override {
        // Always reports 0 and never adds the path to files. A refreshed path that was not already
        // listed therefore still gives "" from fileSha256, even though its digest entry changes.
        events.push_back("refresh " + url + " -> " + path);
        if (servedDigests.count(url)) digests[path] = servedDigests[url];
        return 0;
    }
    // Takes the next scripted code for the URL (0 when none is scripted) and records the bound
    // that was asked for. The file state changes only when the code is 0.
    int downloadFile(const std::string& path, const std::string& url, int64_t maxBytes) override {
        events.push_back("download " + url + " -> " + path);
        downloadBounds[url] = maxBytes;
        auto it = downloadCodes.find(url);
        int code = 0;
        if (it != downloadCodes.end() && !it->second.empty()) {
            code = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
        }
        // A served digest makes the path exist with that digest. For example, servedDigests["u"] =
        // "d" with code 0 puts the path in files, and fileSha256 then returns "d".
        if (code == 0 && servedDigests.count(url)) {
            files.insert(path);
            digests[path] = servedDigests[url];
        }
        // What was there is replaced: a picture now, unless the URL serves none.
        if (code == 0 && servedNonPictures.count(url)) {
            files.insert(path);
            badPictures.insert(path);
        } else if (code == 0) {
            // A successful download of a URL not in servedNonPictures clears any bad mark. The
            // path itself is added to files only when servedDigests names the URL.
            badPictures.erase(path);
        }
        return code;
    }
    // Records the folder and returns launchOk; nothing is started.
    bool launchApplication(const std::string& folder) override {
        events.push_back("launch " + folder);
        return launchOk;
    }
};

}  // namespace VexaTest
