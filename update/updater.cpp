#include "update/updater.h"

#include <curl/curl.h>

#include <boost/thread/thread.hpp>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include "platform/trust_store.h"
#include "transfer/error_codes.h"
#include "transfer/text_utils.h"
#include "vexa/build_config.h"

namespace Vexa {

namespace {

// Call-site line numbers of the method traces, fixed so that log readers
// can tell the records apart.
constexpr int32_t kLineCheckNewVersion = 271;
constexpr int32_t kLineDownload2Stream = 312;
constexpr int32_t kLineSetPath = 808;
constexpr int32_t kLineSetLogPath = 856;

constexpr long kLowSpeedLimit = 1024;
// A version answer is four short lines; no real one comes near 1 MiB.
constexpr size_t kMaxVersionAnswer = 1 << 20;

struct BoundedBody {
    std::string text;
    size_t limit = 0;  // 0: none
};

size_t writeToStream(char* data, size_t size, size_t count, void* stream) {
    auto* body = static_cast<BoundedBody*>(stream);
    if (!body) return 0;
    // Past the limit the transfer ends: memory stays bounded whatever the
    // server sends.
    if (body->limit && body->text.size() + size * count > body->limit) return 0;
    body->text.append(data, size * count);
    return size * count;
}

int endWhenStopped(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stopped)->load() ? 1 : 0;
}

}  // namespace

FileItem::FileItem(const char* url_, const char* path_, const char* md5_, int32_t size_)
    : url(url_ ? url_ : ""), path(path_ ? path_ : ""), md5(md5_ ? md5_ : ""), size(size_) {}

void onTransferProgress(int, int, void* user) {
    auto* updater = static_cast<Updater*>(user);
    if (!updater) return;
    if (ProgressCallback callback = updater->progressCallback.load())
        callback(updater->state.load(), kEventBytes, updater->currentIndex.load(), 0,
                 updater->progressUser.load());
}

Updater::Updater() : logger(&TheDummyLogger::instance()) {}

Updater::~Updater() {
    stopDownload(true);
    if (curlHandle) curl_easy_cleanup(curlHandle);
    curlHandle = nullptr;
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
    downloadDir = downloadDir_ ? downloadDir_ : localDir;
    items.clear();
    doneBytes = 0;
}

void Updater::setCallback(ProgressCallback callback, void* user) {
    progressUser = user;
    progressCallback = callback;
}

void Updater::setLogPath(const char* name, const char* ext, int32_t levelMask, const char* dir,
                         bool daily) {
    char message[1024];
    (void)std::snprintf(message, sizeof message,  // a longer folder is cut in the log only
                        "Old logger: 0x%X, new logger output to: %s/%s.$(date)%s",
                        unsigned(reinterpret_cast<uintptr_t>(logger)), dir ? dir : "(null)",
                        name ? name : "(null)", ext ? ext : "(null)");
    logger->log(kLevelEntry, 0, 0, message, 0, "Vexa::Updater::setLogPath", kLineSetLogPath);
    logger = &TheDummyLogger::instance();
    ownedLogger.reset();
    auto fileLogger = std::make_unique<FileLoggerImpl>(name, ext, levelMask, dir, daily);
    fileLogger->setStatusText(&errorTextEnglish, nullptr);
    logger = fileLogger.get();
    ownedLogger = std::move(fileLogger);
    // A run's first record names the build that wrote the log.
    logMessage(logger, kLevelEntry, "Vexa::Updater::setLogPath", kLineSetLogPath, "vexa %s",
               VEXA_VERSION_TEXT);
}

CURL* Updater::sharedHandle() {
    if (!curlHandle) curlHandle = curl_easy_init();
    return curlHandle;
}

CURL* Updater::freshHandle() {
    if (!sharedHandle()) return nullptr;
    if (!platform::resetRequest(curlHandle)) {
        logMessage(logger, kLevelError, "Vexa::Updater::freshHandle", kLineDownload2Stream,
                   "The network library refused a required setting (verification, protocols "
                   "or HTTP version): nothing is fetched");
        return nullptr;
    }
    return curlHandle;
}

int Updater::download2stream(const std::string& url, std::ostream& out, size_t limit,
                             long timeoutSeconds) {
    int32_t result = kErrorOk;
    MethodTrace trace(logger, "Vexa::Updater::download2stream", kLineDownload2Stream, &result,
                      kLevelEntry, "url=%s", url.c_str());
    // Verification is always on for https (the request hook sees to it), so
    // only a plain transfer is without protection.
    if (matchPrefix("https", url.c_str(), nullptr) == nullptr)
        logMessage(logger, kLevelWarning, "Vexa::Updater::download2stream", kLineDownload2Stream,
                   "Fetching data from network without security measure! CA path: %s, URL: %s",
                   caPath.c_str(), url.c_str());

    std::string body;
    long status = 0;
    // An error page (a proxy's 502 while the server is down) is no answer:
    // reporting it as a failed fetch lets callers fall back as they do for
    // any network failure.
    if (fetchBounded(url, limit, body, status, timeoutSeconds) != kErrorOk)
        return result = kErrorNetwork;
    out.write(body.data(), std::streamsize(body.size()));
    return result;
}

int parseVersionInfo(std::istream& in, int32_t& targetVersion, std::string& baseUrl,
                     std::string& packageDir, std::string& fileListUrl) {
    static const char* const kKeys[] = {
        "TargetVersion=", "BaseURL=", "PackageDir=", "FileListURL="};
    std::string* const stringOutputs[] = {nullptr, &baseUrl, &packageDir, &fileListUrl};
    int count = 0;
    char line[999];
    // A line of 999 or more characters ends the reading, as the list reader does.
    while (in.getline(line, sizeof line, '\n')) {
        for (int key = 0; key < 4; ++key) {
            const char* rest = matchPrefix(kKeys[key], line, nullptr);
            if (!rest) continue;
            std::string value(rest);
            trimSpaces(value);
            if (key == 0) {
                int32_t number = 0;
                if (std::sscanf(value.c_str(), "%d", &number) != 1) break;
                targetVersion = number;
            } else {
                *stringOutputs[key] = value;
            }
            ++count;
            break;
        }
    }
    return count;
}

int Updater::checkNewVersion(const std::string& checkUrl, int32_t curVer, const char* prd,
                             int32_t chn, const char* uid, int32_t& targetVersion,
                             std::string& baseUrl_, std::string& packageDir,
                             std::string& fileListUrl_) {
    int32_t traced = 0;
    MethodTrace trace(logger, "Vexa::Updater::checkNewVersion", kLineCheckNewVersion, &traced,
                      0x101, "current version: %d, url: %s", curVer, checkUrl.c_str());
    // The query is sent whole, however long the user identity is.
    const std::string query = "?prd=" + urlEncode(prd ? prd : "") +
                              "&curVer=" + std::to_string(curVer) + "&chn=" + std::to_string(chn) +
                              "&uid=" + urlEncode(uid ? uid : "");
    std::stringstream answer;
    if (download2stream(checkUrl + query, answer, kMaxVersionAnswer, answerTimeout) != kErrorOk) {
        state = Failed;
        // A server that answers with a refusal (403, 404, 5xx) is reachable:
        // telling the user to check their network would send them astray.
        if (lastHttpStatus >= 400) {
            logStatusMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion",
                             kLineCheckNewVersion, kErrorHttpStatus,
                             "The update server refused the version check: HTTP status %ld",
                             lastHttpStatus.load());
            lastError = kErrorHttpStatus;
            return traced = -kErrorHttpStatus;
        }
        lastError = kErrorNetwork;
        return traced = -kErrorNetwork;
    }
    answer.seekg(0);
    if (parseVersionInfo(answer, targetVersion, baseUrl_, packageDir, fileListUrl_) < 1) {
        lastError = kErrorInvalidInput;
        return traced = -kErrorInvalidInput;
    }
    offeredVersion = targetVersion;
    askedVersion = curVer;
    checkedOverHttps = matchPrefix("https://", checkUrl.c_str(), nullptr) != nullptr;
    // An https answer cannot send the client to plain http: whoever could
    // change the answer would then serve the package unprotected.
    for (const std::string* url : {&baseUrl_, &fileListUrl_}) {
        if (!checkedOverHttps || url->empty() || matchPrefix("https://", url->c_str(), nullptr))
            continue;
        logStatusMessage(logger, kLevelError, "Vexa::Updater::checkNewVersion",
                         kLineCheckNewVersion, kErrorReleaseRefused,
                         "Release refused: an https answer names a URL that is not https: %s",
                         url->c_str());
        lastError = kErrorReleaseRefused;
        return traced = -kErrorReleaseRefused;
    }
    lastError = kErrorOk;
    return curVer < targetVersion ? 1 : 0;
}

int Updater::fetchBounded(const std::string& url, size_t limit, std::string& body, long& status,
                          long timeoutSeconds) {
    status = 0;
    lastHttpStatus = 0;
    body.clear();
    CURL* curl = freshHandle();
    if (!curl) return kErrorNetwork;
    BoundedBody sink;
    sink.limit = limit;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToStream);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(lowSpeedTime));
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NO_REVOKE));
    if (timeoutSeconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    // libcurl calls this at least once a second, even on a silent connection.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &endWhenStopped);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &checksStopped);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (checksStopped || curl_easy_perform(curl) != CURLE_OK) return kErrorNetwork;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    lastHttpStatus = status;
    if (status < 200 || status > 299) return kErrorHttpStatus;
    body = std::move(sink.text);
    return kErrorOk;
}

}  // namespace Vexa
