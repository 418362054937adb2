/*
 * Checks that an offered release is signed before it is taken up. checkRelease fetches the file
 * list with a size and time bound, then verifyRelease fetches the list's signature and an optional
 * key statement with its own signature. These go to judgeRelease together with the expected
 * versions and the release record kept in the installation folder. That record is written back
 * after each judgement whenever the folder exists, and only an accepted list sets
 * offeredVersionText.
 */
#include <ctime>
#include <sstream>

#include "platform/files.h"
#include "transfer/error_codes.h"
#include "update/file_list.h"
#include "update/release_check.h"
#include "transfer/text_utils.h"
#include "update/updater.h"

namespace Vexa {

namespace {

constexpr int32_t kLineCheckRelease = 470;
// A signature file is a few hundred bytes, a key statement a few lines per
// key: anything larger is no answer of the maker's.
constexpr size_t kMaxKeyStatement = size_t(64) * 1024;

std::string siteRoot(const std::string& baseUrl) {
    std::string root = baseUrl;
    if (!root.empty() && root.back() != '/') root += '/';
    return root;
}

}  // namespace

void Updater::setReleaseKeys(std::vector<ReleaseKey> keys) {
    releaseKeys = std::move(keys);
}

int Updater::verifyRelease(const std::string& baseUrl_, const std::string& listUrl,
                           const std::string& list, const std::string& installDir) {
    auto refuse = [&](const std::string& reason) {
        logStatusMessage(logger, kLevelError, "Vexa::Updater::checkRelease", kLineCheckRelease,
                         kErrorReleaseRefused, "Release refused: %s (list %s)", reason.c_str(),
                         listUrl.c_str());
        return int(kErrorReleaseRefused);
    };
    ReleaseEvidence evidence;
    evidence.list = list;
    long status = 0;
    const int signatureResult = fetchBounded(listUrl + kReleaseSignatureSuffix, kMaxSignatureFile,
                                             evidence.listSignature, status, answerTimeout);
    // A network failure is passed on as such, while every other failure refuses the release, so
    // callers can tell an unreachable server from a missing signature.
    if (signatureResult == kErrorNetwork) return kErrorNetwork;
    if (signatureResult != kErrorOk)
        return refuse("no signature beside the file list (HTTP status " + std::to_string(status) +
                      ")");

    // The key statement is optional: without one (or when it cannot be
    // fetched) only the built-in keys sign, and revocations seen before
    // still hold, since they are recorded.
    const std::string keysUrl = siteRoot(baseUrl_) + kKeyStatementName;
    if (fetchBounded(keysUrl, kMaxKeyStatement, evidence.keyStatement, status, answerTimeout) ==
        kErrorOk) {
        fetchBounded(keysUrl + kReleaseSignatureSuffix, kMaxSignatureFile,
                     evidence.keyStatementSignature, status, answerTimeout);
        evidence.hasKeyStatement = true;  // an unsigned one is passed over
    }

    ReleaseExpectations expected;
    expected.targetVersion = offeredVersion;
    expected.installedVersion = askedVersion;
    expected.now = int64_t(std::time(nullptr));
    const std::string recordPath = platform::appendPath(installDir, kReleaseRecordName);
    // This record is the one written back below, whatever judgeRelease decides.
    ReleaseRecord record = readReleaseRecord(recordPath);
    std::string note;
    // An empty reason means the release is accepted; a note is logged as a warning even then.
    const std::string reason = judgeRelease(releaseKeys, evidence, expected, record, &note);
    if (!note.empty())
        logMessage(logger, kLevelWarning, "Vexa::Updater::checkRelease", kLineCheckRelease, "%s",
                   note.c_str());
    // What was learnt about keys is kept even when the release is refused.
    if (!installDir.empty() && platform::isDirectory(installDir) &&
        !writeReleaseRecord(recordPath, record))
        logMessage(logger, kLevelWarning, "Vexa::Updater::checkRelease", kLineCheckRelease,
                   "Cannot write the release record %s", recordPath.c_str());
    if (!reason.empty()) return refuse(reason);
    logMessage(logger, kLevelCount, "Vexa::Updater::checkRelease", kLineCheckRelease,
               "Release version %d accepted: signed by a trusted key", int(record.acceptedVersion));
    return kErrorOk;
}

int Updater::checkRelease(const std::string& baseUrl_, const std::string& fileListUrl_,
                          const std::string& installDir) {
    int32_t result = kErrorOk;
    // The trace is given the address of result, so every exit assigns result before returning it.
    MethodTrace trace(logger, "Vexa::Updater::checkRelease", kLineCheckRelease, &result,
                      kLevelEntry, "list=%s, installation=%s", fileListUrl_.c_str(),
                      installDir.c_str());
    // With no release keys set, the check is skipped and result stays kErrorOk.
    if (releaseKeys.empty()) return result;
    // Only http and https list URLs are fetched; any other scheme is refused without a request.
    if (!matchPrefix("http://", fileListUrl_.c_str(), nullptr) &&
        !matchPrefix("https://", fileListUrl_.c_str(), nullptr))
        return result = kErrorReleaseRefused;
    std::string list;
    long status = 0;
    // Any result other than kErrorOk from fetching the list is reported as kErrorNetwork rather
    // than as a refusal.
    if (fetchBounded(fileListUrl_, kMaxFileListBytes, list, status, releaseListTimeout) != kErrorOk)
        return result = kErrorNetwork;
    result = verifyRelease(baseUrl_, fileListUrl_, list, installDir);
    if (result == kErrorOk) {
        std::istringstream in(list);
        // The version text is read from the start of the same list that was just verified.
        offeredVersionText = readListVersion(in).text;
    }
    return result;
}

}  // namespace Vexa
