/*
 * Implements the Updater's setup, logging, single-fetch and version-check paths. The constructor
 * gives the bounded fetcher a set of shared connections when they are ready, and shareConnections
 * can swap in another object's set. setLogPath replaces the logger. download2stream pulls one
 * bounded body into a stream. checkNewVersion turns askVersion's verdict into return codes and
 * records the offered version, the asked version and the https flag for the later release check.
 * Progress reaches the caller through notify and the atomic callback.
 */
#include "update/updater.h"

#include <cstdio>
#include <ostream>

#include "platform/proxy.h"
#include "transfer/error_codes.h"
#include "transfer/shared_connections.h"
#include "transfer/text_utils.h"
#include "update/download_task.h"
#include "vexa/build_config.h"

namespace Vexa {

namespace {

// Call-site line numbers of the method traces, fixed so that log readers
// can tell the records apart.
constexpr int32_t kLineCheckNewVersion = 271;
constexpr int32_t kLineDownload2Stream = 312;
constexpr int32_t kLineSetPath = 808;
constexpr int32_t kLineSetLogPath = 856;

}  // namespace

// Null pointers become empty strings, so an entry built from missing fields is still valid.
FileItem::FileItem(const char* url_, const char* path_, const char* md5_, int32_t size_)
    : url(url_ ? url_ : ""), path(path_ ? path_ : ""), md5(md5_ ? md5_ : ""), size(size_) {}

// Ignores kind and value: each chunk reports only the current state and index, with event 2
// (bytes) and result 0.
void onTransferProgress(int, int, void* user) {
    auto* updater = static_cast<Updater*>(user);
    if (!updater) return;
    updater->notify(updater->state.load(), kEventBytes, updater->currentIndex.load(), 0);
}

// The logger starts as the shared dummy, so records made before setLogPath always have somewhere
// to go.
Updater::Updater()
    : logger(&TheDummyLogger::instance()),
      connections(std::make_shared<SharedConnections>()),
      task(std::make_unique<DownloadTask>()) {
    // Only a ready set is handed to the fetcher; otherwise the fetcher keeps its own connections.
    if (connections->ready()) fetcher.useConnections(connections.get());
}

std::shared_ptr<SharedConnections> Updater::sharedConnections() const {
    // Callers get null rather than a set that cannot be used.
    return connections->ready() ? connections : nullptr;
}

void Updater::shareConnections(std::shared_ptr<SharedConnections> shared) {
    // A null, unready or identical set changes nothing; otherwise this object drops its reference
    // to the old set.
    if (!shared || !shared->ready() || shared == connections) return;
    connections = std::move(shared);
    fetcher.useConnections(connections.get());
}

Updater::~Updater() {
    // Stops and joins the worker first, so no lane still uses the task, logger or connections
    // while they are torn down.
    stopDownload(true);
    task.reset();
    // The logger points at the dummy before the owned logger is freed, so it never dangles, even
    // briefly.
    logger = &TheDummyLogger::instance();
    ownedLogger.reset();
}

void Updater::setPath(const char* localDir_, const char* baseUrl_, const char* remoteDir_,
                      const char* fileListUrl_, const char* downloadDir_) {
    MethodTrace trace(logger, "Vexa::Updater::setPath", kLineSetPath, nullptr, kLevelEntry,
                      "localDir=%s, baseUrl=%s, remoteDir=%s, downloadDir=%s",
                      localDir_ ? localDir_ : "(null)", baseUrl_ ? baseUrl_ : "(null)",
                      remoteDir_ ? remoteDir_ : "(null)", downloadDir_ ? downloadDir_ : "(null)");
    if (localDir_) localDir = localDir_;
    if (baseUrl_) baseUrl = baseUrl_;
    if (remoteDir_) remoteDir = remoteDir_;
    if (fileListUrl_) fileListUrl = fileListUrl_;
    // Always reassigned: a null argument takes localDir as it stands after the assignments above.
    downloadDir = downloadDir_ ? downloadDir_ : localDir;
    // A new path makes the loaded list and the done-bytes counter meaningless, so both are reset.
    items.clear();
    doneBytes = 0;
}

void Updater::setCallback(ProgressCallback callback, void* user) {
    // The user pointer is stored before the callback, and notify loads the callback first, so a
    // reader that sees the new callback also sees its user.
    progressUser = user;
    progressCallback = callback;
}

void Updater::setLogPath(const char* name, const char* ext, int32_t levelMask, const char* dir,
                         bool daily) {
    // The text is cut at 1023 characters; snprintf still ends it with a terminator.
    char message[1024];
    (void)std::snprintf(message, sizeof message,  // a longer folder is cut in the log only
                        "Old logger: 0x%X, new logger output to: %s/%s.$(date)%s",
                        unsigned(reinterpret_cast<uintptr_t>(logger)), dir ? dir : "(null)",
                        name ? name : "(null)", ext ? ext : "(null)");
    // The old logger records the switch before it is dropped.
    logger->log(kLevelEntry, 0, 0, message, 0, "Vexa::Updater::setLogPath", kLineSetLogPath);
    // Same dummy-first order as the destructor, so the freed logger is never reachable.
    logger = &TheDummyLogger::instance();
    ownedLogger.reset();
    auto fileLogger = std::make_unique<FileLoggerImpl>(name, ext, levelMask, dir, daily);
    fileLogger->setStatusText(&errorTextEnglish, nullptr);
    logger = fileLogger.get();
    // The raw pointer taken above stays valid because ownership moves into ownedLogger.
    ownedLogger = std::move(fileLogger);
    // A run's first record names the build that wrote the log.
    logMessage(logger, kLevelEntry, "Vexa::Updater::setLogPath", kLineSetLogPath, "vexa %s",
               VEXA_VERSION_TEXT);
    // Support staff need to know whether requests went through a proxy;
    // its password never reaches the log.
    if (const std::string proxy = platform::proxySettingsForLog(); !proxy.empty())
        logMessage(logger, kLevelEntry, "Vexa::Updater::setLogPath", kLineSetLogPath,
                   "Proxy settings: %s", proxy.c_str());
}

void Updater::notify(int32_t s, int32_t event, int32_t index, int32_t result) {
    // The callback is loaded once, so one cleared at the same moment is either called in full or
    // not called.
    if (ProgressCallback callback = progressCallback.load())
        callback(s, event, index, result, progressUser.load());
}

int Updater::download2stream(const std::string& url, std::ostream& out, size_t limit,
                             long timeoutSeconds) {
    // The trace holds a pointer to result, so the value assigned in the return statement is the
    // one it logs.
    int32_t result = kErrorOk;
    MethodTrace trace(logger, "Vexa::Updater::download2stream", kLineDownload2Stream, &result,
                      kLevelEntry, "url=%s", url.c_str());
    // Verification is always on for https (the request hook sees to it), so
    // only a plain transfer is without protection.
    if (matchPrefix("https", url.c_str(), nullptr) == nullptr)
        logMessage(logger, kLevelWarning, "Vexa::Updater::download2stream", kLineDownload2Stream,
                   "Fetching data from network without security measure! CA path: %s, URL: %s",
                   caPath.c_str(), url.c_str());
    // A limit of 0 and a timeout of 0 each mean "none", as the header states; both are passed
    // through unchanged.
    BoundedFetcher::Limits limits;
    limits.maxBytes = limit;
    limits.timeoutSeconds = timeoutSeconds;
    limits.lowSpeedSeconds = lowSpeedTime;
    std::string body;
    // An error page (a proxy's 502 while the server is down) is no answer:
    // reporting it as a failed fetch lets callers fall back as they do for
    // any network failure.
    if (fetcher.fetch(url, limits, body) != BoundedFetcher::Result::Ok)
        return result = kErrorNetwork;
    // Written only after the whole fetch succeeded, so out stays untouched on failure.
    out.write(body.data(), std::streamsize(body.size()));
    return result;
}

int Updater::checkNewVersion(const std::string& checkUrl, int32_t curVer, const char* prd,
                             int32_t chn, const char* uid, int32_t& targetVersion,
                             std::string& baseUrl_, std::string& packageDir,
                             std::string& fileListUrl_) {
    // Receives only negative failure codes; returns of 1 and 0 leave it 0 for the trace.
    int32_t traced = 0;
    MethodTrace trace(logger, "Vexa::Updater::checkNewVersion", kLineCheckNewVersion, &traced,
                      0x101, "current version: %d, url: %s", curVer, checkUrl.c_str());
    VersionQuery query;
    query.checkUrl = checkUrl;
    query.currentVersion = curVer;
    query.product = prd ? prd : "";
    query.channel = chn;
    query.user = uid ? uid : "";
    query.timeoutSeconds = answerTimeout;
    query.lowSpeedSeconds = lowSpeedTime;
    VersionAnswer answer;
    // Starts from the caller's values, which are copied back below for every verdict that does not
    // fail.
    answer.target = targetVersion;
    answer.baseUrl = baseUrl_;
    answer.packageDir = packageDir;
    answer.fileListUrl = fileListUrl_;
    const VersionVerdict verdict = askVersion(fetcher, logger, query, answer);
    // Records the code and returns its negation; kErrorHttpStatus (15) becomes -15.
    auto fail = [&](int code) {
        lastError = code;
        return traced = -code;
    };
    switch (verdict) {
        case VersionVerdict::NotFetched:
            state = Failed;
            // A certificate not valid yet or expired is named: the user's
            // clock is the likely cause, not the network.
            return fail(mapCertificateFailure(fetcher.lastCertificateFailure()));
        case VersionVerdict::Refused:
            state = Failed;
            return fail(kErrorHttpStatus);
        case VersionVerdict::ProxyAuth:
            state = Failed;
            return fail(kErrorProxyPassword);
        // Unlike the other failures, this one leaves state unchanged.
        case VersionVerdict::NoAnswer:
            return fail(kErrorInvalidInput);
        case VersionVerdict::InsecureUrl:
        // These three verdicts go on to publish the answer.
        case VersionVerdict::Newer:
        case VersionVerdict::NotNewer:
            break;
    }
    targetVersion = answer.target;
    baseUrl_ = answer.baseUrl;
    packageDir = answer.packageDir;
    fileListUrl_ = answer.fileListUrl;
    // Recorded even for InsecureUrl, so a later release check still knows the offered and asked
    // versions.
    offeredVersion = answer.target;
    askedVersion = curVer;
    answerOverHttps = answer.overHttps;
    // The outputs are already updated when -18 is returned.
    if (verdict == VersionVerdict::InsecureUrl) return fail(kErrorReleaseRefused);
    lastError = kErrorOk;
    return verdict == VersionVerdict::Newer ? 1 : 0;
}

}  // namespace Vexa
