#include "update/release_verifier.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <memory>
#include <sstream>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/trust_store.h"
#include "transfer/error_codes.h"
#include "transfer/local_record.h"
#include "update/file_list.h"
#include "update/release_check.h"
#include "update/release_index.h"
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

// The first file of the list that the index does not name with the
// list's size; empty when it names them all.
std::string unindexedFile(const std::string& list, const ReleaseIndex& index) {
    std::istringstream in(list);
    std::vector<FileItem> items;
    if (parseItemList(in, items) < 0) return std::string();  // refused when it is loaded
    for (const FileItem& item : items) {
        if (item.md5 == kFolderDigest) continue;
        const auto found = index.files.find(item.path);
        if (found == index.files.end() || found->second.size != item.size) return item.path;
    }
    return std::string();
}

std::string packageFolderUrl(const std::string& fileListUrl) {
    return fileListUrl.substr(0, fileListUrl.rfind('/') + 1);
}

// The patches from the installed version, when their index is signed by the
// key that signed the release and names this list and both versions; null
// otherwise (logged: the files are then fetched whole, nothing is refused).
// The slim form's entries get their targets' SHA-256 later, from the
// release's index.
std::shared_ptr<PatchIndex> judgePatches(Logger* logger, const BoundedFetcher::Request& text,
                                         const BoundedFetcher::Request& signatureText,
                                         const ReleaseKey& signer, int32_t from, int32_t to,
                                         const std::string& listSha256, PatchIndexForm form) {
    auto without = [&](const std::string& reason) {
        logMessage(logger, kLevelWarning, "Vexa::Updater::checkRelease", kLineCheckRelease,
                   "Patches from version %d not used: %s", int(from), reason.c_str());
        return nullptr;
    };
    if (text.result != BoundedFetcher::Result::Ok) {
        if (text.result == BoundedFetcher::Result::HttpStatus && text.status == 404) {
            logMessage(logger, kLevelCount, "Vexa::Updater::checkRelease", kLineCheckRelease,
                       "No patches from version %d are offered", int(from));
            return nullptr;
        }
        return without("their index could not be fetched (HTTP status " +
                       std::to_string(text.status) + ")");
    }
    ReleaseSignature signature;
    if (signatureText.result != BoundedFetcher::Result::Ok ||
        !parseSignature(signatureText.body, signature))
        return without("their index has no readable signature");
    if (signature.keyId != signer.id || !verifySignature(signer, signature, text.body))
        return without("their index is not signed by the release's key");
    if (signature.trustedComment != patchStatementText(from, to, listSha256))
        return without("their index is signed for another release: " + signature.trustedComment);
    auto index = std::make_shared<PatchIndex>();
    if (!parsePatchIndex(text.body, *index, form) || index->from != from || index->to != to)
        return without("their index is unreadable or for other versions");
    logMessage(logger, kLevelCount, "Vexa::Updater::checkRelease", kLineCheckRelease,
               "Patches from version %d offered for %d files", int(from), int(index->files.size()));
    return index;
}

}  // namespace

std::string installationIdentity(const std::string& installDir) {
    const std::string path = platform::appendPath(installDir, kIdentityName);
    std::string identity;
    // 32 digits and a line end; anything larger is no identity of ours.
    if (!installDir.empty() && readLocalRecord(path, 64, identity)) {
        if (!identity.empty() && identity.back() == '\n') identity.pop_back();
        if (identity.size() == 32 &&
            identity.find_first_not_of("0123456789abcdef") == std::string::npos)
            return identity;
    }
    unsigned char bytes[16];
    std::random_device random;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    identity = platform::hexText(bytes, sizeof bytes);
    if (!installDir.empty() && platform::isDirectory(installDir))
        (void)platform::replaceFileWhole(path, identity + "\n", 0644);
    return identity;
}

ReleaseVerdict judgeFetchedRelease(BoundedFetcher& fetcher, Logger* logger,
                                   const std::vector<ReleaseKey>& keys, const ReleaseQuery& query,
                                   std::string list, AcceptedRelease& accepted) {
    auto refuse = [&](const std::string& reason) {
        logStatusMessage(logger, kLevelError, "Vexa::Updater::checkRelease", kLineCheckRelease,
                         kErrorReleaseRefused, "Release refused: %s (list %s)", reason.c_str(),
                         query.fileListUrl.c_str());
        return ReleaseVerdict::Refused;
    };
    std::shared_ptr<const PatchIndex> patches;
    ReleaseStatement statement;
    bool baseSilent = false;
    auto accept = [&](bool checked, std::shared_ptr<const ReleaseIndex> index = nullptr) {
        AcceptedRelease release;
        release.version = query.offeredVersion;
        release.installedVersion = query.installedVersion;
        release.baseUrl = query.baseUrl;
        release.fileListUrl = query.fileListUrl;
        release.overHttps = query.overHttps;
        release.signatureChecked = checked;
        release.index = std::move(index);
        release.patches = std::move(patches);
        // A release asked for over https is fetched over https from every base.
        for (const std::string& mirror : statement.mirrors)
            if (mirror != siteRoot(query.baseUrl) &&
                (!query.overHttps || mirror.rfind("https://", 0) == 0))
                release.mirrors.push_back(mirror);
        release.critical = statement.critical;
        release.baseSilent = baseSilent && !release.mirrors.empty();
        release.listSha256 = sha256Hex(list);
        std::istringstream in(list);
        release.versionText = readListVersion(in).text;
        release.list = std::move(list);
        accepted = std::move(release);
        return ReleaseVerdict::Accepted;
    };
    if (keys.empty()) {
        logMessage(logger, kLevelWarning, "Vexa::Updater::loadItemListFromURL", 452,
                   "Release signatures are not checked: this build has no release key");
        return accept(false);
    }

    ReleaseEvidence evidence;
    evidence.list = list;
    BoundedFetcher::Limits small;
    small.maxBytes = kMaxSignatureFile;
    small.timeoutSeconds = query.timeoutSeconds;
    small.lowSpeedSeconds = query.lowSpeedSeconds;
    // The signature, the key statement with its signature and the SHA-256
    // index are asked at once (one round trip, and over HTTP/2 one
    // connection); the index is used only when the signed statement names
    // it, and its hash is checked then.
    const std::string keysUrl = siteRoot(query.baseUrl) + kKeyStatementName;
    BoundedFetcher::Limits statementLimits = small;
    statementLimits.maxBytes = kMaxKeyStatement;
    BoundedFetcher::Limits indexLimits = small;
    indexLimits.maxBytes = kMaxReleaseIndexBytes;
    indexLimits.timeoutSeconds = query.indexTimeoutSeconds;
    // The patches from the installed version come with the evidence: one
    // round trip for all, and nothing more when none are offered.
    const bool askPatches = query.patchSourceVersion >= 0;
    // An update to a newer version asks for the release's rollout statement
    // with the rest (a repair of the installed version is no update).
    const bool askRollout =
        query.installedVersion > 0 && query.offeredVersion > query.installedVersion;
    std::vector<BoundedFetcher::Request> asked(8);
    asked[0].url = query.fileListUrl + kReleaseSignatureSuffix;
    asked[0].limits = small;
    asked[1].url = keysUrl;
    asked[1].limits = statementLimits;
    asked[2].url = keysUrl + kReleaseSignatureSuffix;
    asked[2].limits = small;
    asked[3].url = query.fileListUrl + kReleaseIndexSuffix;
    asked[3].limits = indexLimits;
    // A site whose list is packed has its indexes packed too: nothing is
    // asked twice. The index is still taken plain where a maker left its
    // ".gz" out; a missing slim patch index means no patches, as ever.
    const PatchIndexForm patchForm =
        query.packedMetadata ? PatchIndexForm::Slim : PatchIndexForm::Full;
    if (query.packedMetadata) asked[3].form = BoundedFetcher::Form::PackedElsePlain;
    if (askPatches) {
        asked[4].url = packageFolderUrl(query.fileListUrl) +
                       patchIndexPath(query.patchSourceVersion, patchForm);
        asked[4].limits = indexLimits;
        if (query.packedMetadata) asked[4].form = BoundedFetcher::Form::Packed;
        asked[5].url = asked[4].url + kReleaseSignatureSuffix;
        asked[5].limits = small;
    }
    if (askRollout) {
        asked[6].url =
            siteRoot(query.baseUrl) + "update_check/" + rolloutStatementName(query.offeredVersion);
        asked[6].limits = small;
        asked[7].url = asked[6].url + kReleaseSignatureSuffix;
        asked[7].limits = small;
    }
    asked.erase(std::remove_if(asked.begin(), asked.end(),
                               [](const BoundedFetcher::Request& r) { return r.url.empty(); }),
                asked.end());
    fetcher.fetchTogether(asked);
    // The base asked for nothing but gave no word to any of it: it is
    // noted, so that the files go to its mirrors at once.
    {
        size_t onBase = 0, silent = 0;
        for (const BoundedFetcher::Request& r : asked)
            if (r.url.rfind(siteRoot(query.baseUrl), 0) == 0) {
                ++onBase;
                silent += r.unanswered;
            }
        baseSilent = onBase > 0 && silent == onBase;
        if (baseSilent)
            logMessage(logger, kLevelWarning, "Vexa::Updater::checkRelease", kLineCheckRelease,
                       "The release's base %s gave no answer (no connection or TLS handshake "
                       "within %ld s, or nothing to the requests): its statements are not used",
                       siteRoot(query.baseUrl).c_str(), long(platform::kConnectTimeoutSeconds));
    }
    // Back in their places: 4 and 5 the patches', 6 and 7 the rollout's.
    if (!askPatches) asked.insert(asked.begin() + 4, 2, BoundedFetcher::Request{});
    asked.resize(8);
    switch (asked[0].result) {
        case BoundedFetcher::Result::Ok:
            evidence.listSignature = std::move(asked[0].body);
            break;
        case BoundedFetcher::Result::NotFetched:
            logMessage(logger, kLevelError, "Vexa::Updater::checkRelease", kLineCheckRelease,
                       "The release signature could not be fetched");
            return ReleaseVerdict::NotFetched;
        case BoundedFetcher::Result::HttpStatus:
            return refuse("no signature beside the file list (HTTP status " +
                          std::to_string(asked[0].status) + ")");
    }

    // The key statement is optional: without one (or when it cannot be
    // fetched) only the built-in keys sign, and revocations seen before
    // still hold, since they are recorded.
    if (asked[1].result == BoundedFetcher::Result::Ok) {
        evidence.keyStatement = std::move(asked[1].body);
        // Without its signature the statement is passed over by the judge.
        if (asked[2].result == BoundedFetcher::Result::Ok)
            evidence.keyStatementSignature = std::move(asked[2].body);
        evidence.hasKeyStatement = true;
    }

    ReleaseExpectations expected;
    expected.targetVersion = query.offeredVersion;
    expected.installedVersion = query.installedVersion;
    expected.now = int64_t(std::time(nullptr));
    const std::string recordPath = platform::appendPath(query.installDir, kReleaseRecordName);
    ReleaseRecord record = readReleaseRecord(recordPath);
    std::string note;
    ReleaseKey signer;
    const int32_t acceptedBefore = record.acceptedVersion;
    ReleaseFault fault = ReleaseFault::None;
    const std::string reason =
        judgeRelease(keys, evidence, expected, record, &note, &statement, &signer, &fault);
    if (!note.empty())
        logMessage(logger, kLevelWarning, "Vexa::Updater::checkRelease", kLineCheckRelease, "%s",
                   note.c_str());
    bool withheld = false;
    if (reason.empty() && askRollout) {
        const auto body = [&](size_t i) {
            return asked[i].result == BoundedFetcher::Result::Ok ? asked[i].body : std::string();
        };
        const RolloutDecision rollout =
            judgeRollout(signer, statement, body(6), body(7), query.identity,
                         int64_t(std::time(nullptr)), record);
        withheld = !rollout.offered;
        logMessage(logger, kLevelCount, "Vexa::Updater::checkRelease", kLineCheckRelease,
                   "Release version %d %s: rollout share %d.%02d%%, this installation's bucket "
                   "%d.%02d (%s)",
                   int(statement.version), withheld ? "withheld" : "offered",
                   int(rollout.share / 100), int(rollout.share % 100), int(rollout.bucket / 100),
                   int(rollout.bucket % 100), rollout.basis.c_str());
        // Not accepted for installing: a later, lower offer (after a halt)
        // must not count as a rollback.
        if (withheld) record.acceptedVersion = acceptedBefore;
    }
    // A release signed by a trusted key names its mirrors truly.
    if (reason.empty()) record.mirrors = statement.mirrors;
    // What was learnt about keys is kept even when the release is refused.
    if (!query.installDir.empty() && platform::isDirectory(query.installDir) &&
        !writeReleaseRecord(recordPath, record))
        logMessage(logger, kLevelWarning, "Vexa::Updater::checkRelease", kLineCheckRelease,
                   "Cannot write the release record %s", recordPath.c_str());
    if (!reason.empty()) {
        (void)refuse(reason);  // logged; the verdict says which refusal
        return fault == ReleaseFault::Expired       ? ReleaseVerdict::Expired
               : fault == ReleaseFault::ClockBehind ? ReleaseVerdict::ClockWrong
                                                    : ReleaseVerdict::Refused;
    }
    if (withheld) return ReleaseVerdict::Withheld;
    std::shared_ptr<PatchIndex> patchIndex;
    if (askPatches && query.patchSourceVersion != statement.version)
        patchIndex = judgePatches(logger, asked[4], asked[5], signer, query.patchSourceVersion,
                                  statement.version, sha256Hex(list), patchForm);
    if (patchForm == PatchIndexForm::Full) patches = patchIndex;
    if (statement.indexSha256.empty()) {
        if (patchIndex && patchForm == PatchIndexForm::Slim)
            logMessage(logger, kLevelWarning, "Vexa::Updater::checkRelease", kLineCheckRelease,
                       "Patches from version %d not used: the release has no SHA-256 index to "
                       "check their results by",
                       int(query.patchSourceVersion));
        logMessage(logger, kLevelCount, "Vexa::Updater::checkRelease", kLineCheckRelease,
                   "Release version %d accepted: signed by a trusted key (no SHA-256 index: "
                   "files are checked by MD5 only)",
                   int(statement.version));
        return accept(true);
    }

    // The index is as trusted as the statement that names its SHA-256.
    const std::string indexText = std::move(asked[3].body);
    switch (asked[3].result) {
        case BoundedFetcher::Result::Ok:
            break;
        case BoundedFetcher::Result::NotFetched:
            logMessage(logger, kLevelError, "Vexa::Updater::checkRelease", kLineCheckRelease,
                       "The release's SHA-256 index could not be fetched");
            return ReleaseVerdict::NotFetched;
        case BoundedFetcher::Result::HttpStatus:
            return refuse("the SHA-256 index the release statement names is missing (HTTP status " +
                          std::to_string(asked[3].status) + ")");
    }
    if (sha256Hex(indexText) != statement.indexSha256)
        return refuse("the SHA-256 index differs from the one the release statement names");
    auto index = std::make_shared<ReleaseIndex>();
    if (!parseReleaseIndex(indexText, *index) || index->version != statement.version)
        return refuse("the SHA-256 index is unreadable or for another version");
    if (const std::string missing = unindexedFile(list, *index); !missing.empty())
        return refuse("the SHA-256 index does not name " + missing + " as the list has it");
    if (patchIndex && patchForm == PatchIndexForm::Slim) {
        // Each patch's result is the file the index names; a patch of a
        // file it does not name leads nowhere.
        for (auto it = patchIndex->files.begin(); it != patchIndex->files.end();) {
            const auto target = index->files.find(it->first);
            if (target == index->files.end()) {
                it = patchIndex->files.erase(it);
                continue;
            }
            it->second.targetSha256 = target->second.sha256;
            ++it;
        }
        patches = patchIndex;
    }
    logMessage(logger, kLevelCount, "Vexa::Updater::checkRelease", kLineCheckRelease,
               "Release version %d accepted: signed by a trusted key, %d files and %d pictures "
               "indexed by SHA-256",
               int(statement.version), int(index->files.size()), int(index->pictures.size()));
    return accept(true, std::move(index));
}

}  // namespace Vexa
