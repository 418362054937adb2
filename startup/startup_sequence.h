#pragma once
// The whole life of the program outside its windows: choose the role from
// the program's own name and command line, then install, update, repair,
// take over, or start the main application.

#include <functional>
#include <initializer_list>
#include <string>

#include "startup/run_context.h"
#include "startup/startup_environment.h"

namespace Vexa {

// What the sequence derives from the module path and command line.
struct ProgramIdentity {
    std::string programDir;  // up to and including the last separator
    std::string folder;      // programDir without its final separator
    std::string fileName;    // "KX.exe"
    std::string baseName;    // the file name without its extension: "KX"
    std::string commandLine;
};

ProgramIdentity deriveProgramIdentity(const std::string& modulePath,
                                      const std::string& commandLine);

// Exact, case-sensitive role choice.
StartRole chooseRole(const std::string& fileName, const std::string& baseName,
                     const std::string& commandLine);

// Where the run's daily log goes: the installer may be started from any
// folder (a downloads folder), so its log goes to the user's state folder;
// the installation's own programs keep theirs beside them, in the
// installation, whatever folder they were started from (a shared one is
// not the user's, and support staff look in the installation).
std::string installerLogFolder();
std::string logFolderOf(const std::string& modulePath);

// How long one attempt at a picture may take, and how long a picture's
// attempts may go on: with the version check's deadline, a trickling or
// silent server keeps the user from the application about a minute at most.
inline constexpr long kPictureAttemptSeconds = 8;
// A picture is a few hundred KiB (a long animation a few MiB): a larger one
// is no picture of the maker's, and none of it is kept.
inline constexpr int64_t kMaxPictureBytes = int64_t(16) << 20;
inline constexpr long kPictureBudgetSeconds = 12;

// Runs a picture download up to six times, stopping at the first success;
// no attempt starts once budgetSeconds have passed since the first (0: no
// budget). Returns 0 on success or when the last code says the picture is
// simply not available (6, 13, 14, 16) or is none (12: larger than a
// picture can be); otherwise that code.
int fetchOptionalFile(const std::function<int()>& attempt,
                      long budgetSeconds = kPictureBudgetSeconds);

// Where the update server keeps a picture: BaseURL + "SJSM/" + name.
std::string pictureUrl(const std::string& baseUrl, const char* name);

// What the accepted release says of one picture. A release with a SHA-256
// index names each picture it offers with its size and SHA-256: a picture
// it does not name is not offered (not fetched, and not kept), one it names
// is fetched no further than its size and kept only with its SHA-256. A
// release without an index bounds pictures by kMaxPictureBytes only.
struct PictureTerms {
    bool offered = true;
    int64_t maxBytes = kMaxPictureBytes;
    std::string sha256;  // empty: not known
};
PictureTerms pictureTerms(const AcceptedRelease* release, const char* name);

// Fetches an optional picture with up to six attempts. True on success or
// when the last code says the picture is simply not available (6, 13, 14,
// 16), or when the release does not offer it; otherwise shows the failure
// message and returns false. A fetched picture that is not the release's
// is removed.
bool fetchPicture(StartupEnvironment& env, const std::string& localPath, const std::string& url,
                  const PictureTerms& terms = {});

// A picture counts as present only when it can be shown, no interrupted
// transfer is recorded beside it, and it has the SHA-256 the release names.
bool pictureComplete(StartupEnvironment& env, const std::string& path,
                     const PictureTerms& terms = {});

// GBK texts of the sequence's messages.
namespace StartupText {
extern const char* const kSocketFailed;
extern const char* const kNoNetwork;
extern const char* const kCertificateMissing;
extern const char* const kApplicationRunning;
extern const char* const kPictureFailed;  // printf format: code, Chinese text
extern const char* const kCreateFolderFailed;
extern const char* const kLaunchFailed;
extern const char* const kFolderUnsafe;
extern const char* const kTakeoverRenameFailed;
extern const char* const kDirectCaption;
extern const char* const kNotUpdateServer;  // the version answer is someone else's page
}  // namespace StartupText

// What the user is told of a failed version check (minus an error code) at
// `now`: an answer that is not the update server's is said as such.
std::string versionCheckText(int result, int64_t now);

}  // namespace Vexa

// The application object. InitInstance runs the whole decision flow and
// always returns false: the program ends when it returns.
class CvexaApp {
public:
    CvexaApp(Vexa::StartupEnvironment& env, Vexa::RunContext context);
    ~CvexaApp();
    bool InitInstance();

    // What the run has learnt so far (the user, the installed version).
    const Vexa::RunContext& context() const { return m_context; }

private:
    struct VersionAnswer {
        int result = 0;
        int32_t target = 0;  // an answer without "TargetVersion=" leaves 0
        std::string baseUrl, packageDir, fileListUrl;
    };
    // Writes "needInfo.lst" from the context into `work` (a failure names it
    // in programDir), then asks the update server.
    VersionAnswer askServer(const std::string& work, const std::string& programDir);
    // `dir`: the installation as holdInstallation holds it, for every
    // read and write; id.programDir is started and handed to the windows.
    void runTakeover(const Vexa::ProgramIdentity& id, const std::string& dir);
    void runUpdate(const Vexa::ProgramIdentity& id, const std::string& dir);
    void launchOrTell(const std::string& programDir);
    // The accepted release's pictures that are not on disk as it names them.
    void fetchMissingPictures(const std::string& programDir, const std::string& baseUrl,
                              std::initializer_list<const char*> pictures);
    // The user is told, and the log says why, whatever the role.
    void tellFramework(const std::string& text, Vexa::Outcome outcome);
    void tellDirect(const std::string& text, Vexa::Outcome outcome);

    Vexa::StartupEnvironment& env;
    Vexa::RunContext m_context;
};
