// vexa-publish: publishes a release folder as a static update-server tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/publish/publisher.h"
#include "tools/publish/server_rules.h"
#include "update/release_check.h"

namespace {

// Prints the synopsis of all five modes and the option notes. It writes to stdout for --help and
// to stderr when the command line is wrong.
void usage(std::FILE* out) {
    (void)std::fputs(
        "usage: vexa-publish --release DIR --site DIR --version N --version-text TEXT\n"
        "                    --base-url URL --package NAME [--plain-only PATTERN]...\n"
        "                    [--pictures DIR] [--gzip-level 1-9] [--force]\n"
        "                    [--sign-key FILE [--valid-days N]] [--allow-plain-http]\n"
        "                    [--server-rules DIR] [--answer-max-age SECONDS] [--deltas K]\n"
        "                    [--rollout SCHEDULE] [--critical] [--mirror URL]...\n"
        "       vexa-publish --site DIR --sign-key FILE [--version N]\n"
        "                    --rollout-percent P | --halt | --resume\n"
        "       vexa-publish --site DIR --print-upload-order\n"
        "       vexa-publish --keygen PREFIX\n"
        "       vexa-publish --site DIR --sign-key FILE [--endorse-key PUB]... [--revoke-key "
        "ID]...\n"
        "                    [--renew-keys] [--valid-days N]\n"
        "\n"
        "Writes <site>/<package>/ (every file plain and, where smaller, as .gz; file.lst),\n"
        "then replaces <site>/update_check/update_info.php atomically.\n"
        "  --sign-key FILE       signs the file list (file.lst.minisig, minisign format) with\n"
        "                        this Ed25519 secret key; its statement binds the version,\n"
        "                        the list's SHA-256, the publishing time and an expiry\n"
        "  --valid-days N        the signed release expires after N days (default 30)\n"
        "  --deltas K            with --sign-key: zstd patches of every changed file from\n"
        "                        each of the last K versions in the site (default 3; 0 none),\n"
        "                        in <package>/file.lst.patches/, each set signed; a patch not\n"
        "                        clearly smaller than the .gz is left out\n"
        "  --rollout SCHEDULE    with --sign-key: a staged rollout from now, e.g.\n"
        "                        1%,5%@24h,25%@48h,100%@72h (m, h or d); each installation's\n"
        "                        place is drawn per release; default: everyone at once\n"
        "  --critical            with --sign-key: no schedule holds this release back\n"
        "  --mirror URL          with --sign-key: a further base holding a copy of the whole\n"
        "                        site; clients fetch a file that fails from the next base\n"
        "                        in the order given (at most 4)\n"
        "  --rollout-percent P   the release (--version, default the answered one) goes to P%\n"
        "                        of the installations from now (a signed statement beside\n"
        "                        the answer, cached as briefly)\n"
        "  --halt                nobody new installs the release; the answer offers the\n"
        "                        newest release below that is not halted\n"
        "  --resume              undoes --halt (default: the newest halted release)\n"
        "  --allow-plain-http    accept an http:// base URL\n"
        "  --server-rules DIR    where the cache rules for nginx, Apache and lighttpd go\n"
        "                        (default: <site>-server-rules beside the tree)\n"
        "  --answer-max-age S    how long caches may keep the version answer (default 60)\n"
        "  --print-upload-order  the site's paths in the order replicated storage must get\n"
        "                        them: phase 1 packages and pictures, phase 2 the answer\n"
        "  --keygen PREFIX       makes PREFIX.key (secret, mode 0600) and PREFIX.pub\n"
        "  --endorse-key PUB     adds a key to <site>/keys.txt, signed with --sign-key:\n"
        "                        clients then accept releases signed by it\n"
        "  --revoke-key ID       names a key id in <site>/keys.txt that clients refuse\n"
        "  --renew-keys          signs <site>/keys.txt anew as it is: its endorsements hold\n"
        "                        only until it expires (--valid-days, default 30)\n"
        "  --plain-only PATTERN  no .gz form for files matching the pattern (e.g. '*.zip');\n"
        "                        clients fall back to the plain file\n"
        "  --pictures DIR        copies shuoming.bmp, xiufu.bmp, play.gif... into <site>/SJSM/\n"
        "  --force               publish a version that is not above the published one\n",
        out);
}

}  // namespace

// Reads every option first, then runs one mode in a fixed priority: key generation, then upload
// order, then rollout change, then key statement, then publishing. Options that the chosen mode
// does not read are ignored, except that a rollout change refuses --release. Exit status is 2 for
// a wrong command line, 1 for a failed operation and 0 otherwise.
int main(int argc, char** argv) {
    VexaPublish::Options o;
    bool haveVersion = false;
    std::string keygen;
    std::vector<std::string> endorse, revoke;
    bool renewKeys = false;
    std::string rulesDir;
    // Only publishing uses this: it goes to writeServerRules as the answer's cache lifetime.
    int answerMaxAge = VexaPublish::kDefaultAnswerMaxAge;
    bool printUploadOrder = false;
    bool changeRollout = false;
    VexaPublish::RolloutChange rolloutChange = VexaPublish::RolloutChange::Percent;
    // 10000 basis points is 100 %. Only --rollout-percent replaces it.
    int rolloutBasisPoints = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the option's value by advancing i past it. An option given last with no value,
        // such as a trailing "--site", exits at once with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                (void)std::fprintf(stderr, "vexa-publish: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--release") {
            o.releaseDir = value();
        } else if (arg == "--site") {
            o.siteDir = value();
        } else if (arg == "--version") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // Refuses an empty value, trailing characters ("12a"), negatives and anything above
            // 0x7FFFFFFF, so the cast to int on the next lines cannot overflow.
            if (v.empty() || *end || n < 0 || n > 0x7FFFFFFF) {
                (void)std::fprintf(stderr, "vexa-publish: --version must be a number: %s\n",
                                   v.c_str());
                return 2;
            }
            o.version = int(n);
            haveVersion = true;
        } else if (arg == "--version-text") {
            o.versionText = value();
        } else if (arg == "--base-url") {
            o.baseUrl = value();
            if (!o.baseUrl.empty() && o.baseUrl.back() != '/') o.baseUrl += '/';
        } else if (arg == "--package") {
            o.packageDir = value();
        } else if (arg == "--plain-only") {
            o.plainOnly.push_back(value());
        } else if (arg == "--pictures") {
            o.picturesDir = value();
        } else if (arg == "--gzip-level") {
            // atoi yields 0 for text that is not a number. Any level outside 1 to 9 silently
            // becomes 9, with no error.
            o.gzipLevel = std::atoi(value().c_str());
            if (o.gzipLevel < 1 || o.gzipLevel > 9) o.gzipLevel = 9;
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--sign-key") {
            o.signKey = value();
        } else if (arg == "--valid-days") {
            // Not checked here: publish refuses values below 1, and updateKeyStatement receives
            // the value as given.
            o.validDays = std::atoi(value().c_str());
        } else if (arg == "--deltas") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0 || n > 100) {
                (void)std::fprintf(stderr, "vexa-publish: --deltas must be 0 to 100: %s\n",
                                   v.c_str());
                return 2;
            }
            o.deltas = int(n);
        } else if (arg == "--rollout") {
            o.rollout = value();
        } else if (arg == "--critical") {
            o.critical = true;
        } else if (arg == "--mirror") {
            o.mirrors.push_back(value());
        } else if (arg == "--rollout-percent") {
            const std::string v = value();
            std::vector<Vexa::RolloutStep> steps;
            // A bare number gets a '%' appended, so "25" parses as the one-step schedule "25%".
            // Its first step then gives the basis points, 2500.
            if (!Vexa::parseRolloutSchedule(v + (v.find('%') == std::string::npos ? "%" : ""),
                                            steps)) {
                (void)std::fprintf(stderr, "vexa-publish: --rollout-percent must be 0 to 100: %s\n",
                                   v.c_str());
                return 2;
            }
            // --rollout-percent, --halt and --resume share one setting, so the last of them on the
            // command line wins.
            rolloutChange = VexaPublish::RolloutChange::Percent;
            rolloutBasisPoints = steps[0].basisPoints;
            changeRollout = true;
        } else if (arg == "--halt") {
            rolloutChange = VexaPublish::RolloutChange::Halt;
            changeRollout = true;
        } else if (arg == "--resume") {
            rolloutChange = VexaPublish::RolloutChange::Resume;
            changeRollout = true;
        } else if (arg == "--allow-plain-http") {
            o.allowPlainHttp = true;
        } else if (arg == "--server-rules") {
            rulesDir = value();
        } else if (arg == "--answer-max-age") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0 || n > 86400) {
                (void)std::fprintf(
                    stderr, "vexa-publish: --answer-max-age must be 0 to 86400 seconds: %s\n",
                    v.c_str());
                return 2;
            }
            answerMaxAge = int(n);
        } else if (arg == "--print-upload-order") {
            printUploadOrder = true;
        } else if (arg == "--keygen") {
            keygen = value();
        } else if (arg == "--endorse-key") {
            endorse.push_back(value());
        } else if (arg == "--revoke-key") {
            revoke.push_back(value());
        } else if (arg == "--renew-keys") {
            renewKeys = true;
        } else {
            (void)std::fprintf(stderr, "vexa-publish: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Key generation runs before any other mode, whatever else was given.
    if (!keygen.empty()) {
        const VexaPublish::Result r = VexaPublish::generateKeyPair(keygen);
        if (!r.ok) {
            (void)std::fprintf(stderr, "vexa-publish: %s\n", r.error.c_str());
            return 1;
        }
        std::printf("secret key %s.key (keep it off the server), public key %s.pub\n",
                    keygen.c_str(), keygen.c_str());
        return 0;
    }
    if (printUploadOrder) {
        // Only --site is needed here; every other option is ignored.
        if (o.siteDir.empty()) {
            usage(stderr);
            return 2;
        }
        // upload.sh uploads what this prints: a cut order must not pass for whole.
        if (std::fputs(VexaPublish::uploadOrder(o.siteDir).c_str(), stdout) == EOF ||
            std::fflush(stdout) != 0) {
            (void)std::fprintf(stderr, "vexa-publish: cannot write the upload order\n");
            return 1;
        }
        return 0;
    }
    if (changeRollout) {
        // A command carrying --release is refused rather than run as a rollout change that skips
        // the publish it also names.
        if (o.siteDir.empty() || o.signKey.empty() || !o.releaseDir.empty()) {
            usage(stderr);
            return 2;
        }
        const VexaPublish::Result r = VexaPublish::changeRollout(
            o.siteDir, o.signKey, haveVersion ? o.version : -1, rolloutChange, rolloutBasisPoints);
        if (!r.ok) {
            (void)std::fprintf(stderr, "vexa-publish: %s\n", r.error.c_str());
            return 1;
        }
        std::printf("rollout of version %d signed in %s/update_check/\n", r.version,
                    o.siteDir.c_str());
        if (!r.note.empty()) std::printf("note: %s\n", r.note.c_str());
        return 0;
    }
    // Any of --endorse-key, --revoke-key or --renew-keys selects key-statement mode, which needs
    // the site and the secret key.
    if (!endorse.empty() || !revoke.empty() || renewKeys) {
        if (o.siteDir.empty() || o.signKey.empty()) {
            usage(stderr);
            return 2;
        }
        const VexaPublish::Result r =
            VexaPublish::updateKeyStatement(o.siteDir, o.signKey, endorse, revoke, o.validDays);
        if (!r.ok) {
            (void)std::fprintf(stderr, "vexa-publish: %s\n", r.error.c_str());
            return 1;
        }
        std::printf("key statement %s/keys.txt signed\n", o.siteDir.c_str());
        return 0;
    }
    // Publishing needs these five options. The version text may stay empty.
    if (o.releaseDir.empty() || o.siteDir.empty() || !haveVersion || o.baseUrl.empty() ||
        o.packageDir.empty()) {
        usage(stderr);
        return 2;
    }
    const VexaPublish::Result r = VexaPublish::publish(o);
    if (!r.ok) {
        (void)std::fprintf(stderr, "vexa-publish: %s\n", r.error.c_str());
        return 1;
    }
    // Server rules are written only after a successful publish. Failing to write them is a
    // warning, and the exit status stays 0.
    if (rulesDir.empty()) rulesDir = VexaPublish::defaultRulesDir(o.siteDir);
    const VexaPublish::Result rules = VexaPublish::writeServerRules(rulesDir, answerMaxAge);
    if (!rules.ok) (void)std::fprintf(stderr, "vexa-publish: warning: %s\n", rules.error.c_str());
    // An unsigned publish succeeds but warns, since clients holding release keys refuse it.
    if (o.signKey.empty())
        (void)std::fprintf(
            stderr, "vexa-publish: warning: unsigned; clients built with release keys refuse it\n");
    std::printf("published version %d (%s): %d files, %d folders in %s/%s\n", o.version,
                o.versionText.c_str(), r.files, r.folders, o.siteDir.c_str(), o.packageDir.c_str());
    // The patch line is printed only when at least one older version produced patches. "version"
    // becomes plural when more than one did.
    if (r.patchSources > 0)
        std::printf("patches: %d, from %d older version%s\n", r.patches, r.patchSources,
                    r.patchSources == 1 ? "" : "s");
    if (!r.note.empty()) std::printf("note: %s\n", r.note.c_str());
    return 0;
}
