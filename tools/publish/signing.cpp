// Release keys and signatures at publish time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/publish/publisher.h"
#include "tools/publish/signing.h"
#include "update/release_check.h"

namespace fs = std::filesystem;

namespace VexaPublish {

namespace {

// Writes a new file only: an existing one (or a link in its place) is
// never replaced or followed.
bool writeNew(const std::string& path, const std::string& bytes, mode_t mode) {
    // O_EXCL makes creation fail when the path already exists, and O_NOFOLLOW refuses a symbolic
    // link as the last component. The mode applies only to the new file and is still reduced by
    // the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The data goes in a single write, and a short write counts as failure.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // close is checked too, because write errors can be reported only when the file is closed.
    return ::close(fd) == 0 && ok;
}

bool replaceFile(const fs::path& path, const std::string& bytes) {
    // The content is written beside the target and renamed over it, so readers see either the old
    // file or the new one whole.
    const fs::path temporary = path.string() + ".new";
    std::error_code ec;
    // This removes any .new file left over from an earlier run, so the trunc write starts from
    // nothing.
    fs::remove(temporary, ec);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        // A failed flush returns at once, leaving the target untouched. The inner scope closes the
        // stream before the rename.
        if (!out.flush()) return false;
    }
    fs::rename(temporary, path, ec);
    return !ec;
}

bool inside(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    // weakly_canonical resolves links and "..", so a key reached through a link into the site
    // still counts as inside it.
    const fs::path f = fs::weakly_canonical(file, ec), d = fs::weakly_canonical(folder, ec);
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        // A trailing slash on the folder yields an empty final element, which is skipped. For
        // example, "/srv/site/" still contains "/srv/site/a.key".
        if (di->empty()) continue;
        if (fi == f.end() || *fi != *di) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Vexa::SigningKey> loadSecretKey(const std::string& path, const std::string& siteDir,
                                                std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "secret key file not found: " + path;
        return nullptr;
    }
    // Any permission bit for group or others is refused. For example, mode 0640 fails here while
    // 0600 passes.
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        error = "the secret key file " + path + " can be read by others (chmod 600 it)";
        return nullptr;
    }
    // With an empty siteDir the location check is skipped, and only the owner and mode checks
    // apply.
    if (!siteDir.empty() && inside(path, siteDir)) {
        error = "the secret key file " + path + " lies inside the published tree";
        return nullptr;
    }
    return Vexa::SigningKey::load(path, error);
}

std::string signRelease(const Vexa::SigningKey& key, const std::string& list, int version,
                        int64_t now, int validDays, Vexa::ReleaseStatement statement) {
    // The statement arrives by value. These four fields are always overwritten, so whatever the
    // caller set in them is ignored.
    statement.version = version;
    statement.listSha256 = Vexa::sha256Hex(list);
    statement.published = now;
    // The cast comes before the multiplication so the product is 64-bit. For example, now=1000000
    // with 30 days gives 1000000 + 2592000 = 3592000.
    statement.expires = now + int64_t(validDays) * 86400;
    return key.sign(list, Vexa::releaseStatementText(statement));
}

Result generateKeyPair(const std::string& prefix) {
    Result result;
    const std::unique_ptr<Vexa::SigningKey> key = Vexa::SigningKey::generate();
    if (!key) {
        result.error = "cannot make a key pair";
        return result;
    }
    // The secret half is written first, with mode 0600 from the start, so it is never readable by
    // others, even briefly.
    if (!writeNew(prefix + ".key", key->secretPem(), 0600)) {
        result.error = "cannot create " + prefix + ".key (it must not exist yet)";
        return result;
    }
    if (!writeNew(prefix + ".pub", Vexa::publicKeyFile(key->publicKey()), 0644)) {
        ::unlink((prefix + ".key").c_str());
        result.error = "cannot create " + prefix + ".pub (it must not exist yet)";
        return result;
    }
    result.ok = true;
    return result;
}

Result updateKeyStatement(const std::string& siteDir, const std::string& signKey,
                          const std::vector<std::string>& endorse,
                          const std::vector<std::string>& revoke, int validDays) {
    Result result;
    if (validDays < 1) {
        result.error = "--valid-days must be at least 1";
        return result;
    }
    const std::unique_ptr<Vexa::SigningKey> key = loadSecretKey(signKey, siteDir, result.error);
    if (!key) return result;
    const fs::path site(siteDir);
    const fs::path statementPath = site / Vexa::kKeyStatementName;
    Vexa::KeyStatement statement;
    // With no file present, the function starts from an empty KeyStatement. An unreadable file
    // stops everything before anything is written.
    if (fs::exists(statementPath)) {
        std::ifstream in(statementPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!Vexa::parseKeyStatement(text.str(), statement)) {
            result.error = "the site's key statement is unreadable: " + statementPath.string();
            return result;
        }
    }
    for (const std::string& file : endorse) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        Vexa::ReleaseKey endorsed;
        // The is_open check comes after reading, so a missing file and malformed text give the
        // same error.
        if (!in.is_open() || !Vexa::parsePublicKey(text.str(), endorsed)) {
            result.error = "not a minisign public key file: " + file;
            return result;
        }
        statement.trusted.push_back(endorsed);
    }
    for (const std::string& id : revoke) {
        Vexa::KeyStatement probe;
        // Each id is checked by parsing a one-line statement built around it, which reuses the
        // parser's own id rules. The parsed id is then probe.revoked[0].
        if (!Vexa::parseKeyStatement("vexa-keys serial=0\nrevoke " + id + "\n", probe)) {
            result.error = "not a key id (16 hexadecimal digits): " + id;
            return result;
        }
        // Refusing this keeps the signer from issuing a statement that withdraws the very key it
        // is signed with.
        if (probe.revoked[0] == key->publicKey().id) {
            result.error = "the signing key cannot revoke itself; sign with another trusted key";
            return result;
        }
        statement.revoked.push_back(probe.revoked[0]);
    }
    // The serial rises on every call, even one with nothing to endorse or revoke. That is how a
    // plain renewal replaces the previous statement.
    ++statement.serial;
    // The expiry is counted from the wall clock at this moment, not from a chosen publishing time.
    // For example, 30 days adds 2592000 seconds.
    statement.expires = int64_t(std::time(nullptr)) + int64_t(validDays) * 86400;
    const std::string text = Vexa::keyStatementText(statement);
    const std::string signature =
        key->sign(text, "vexa-keys serial=" + std::to_string(statement.serial));
    std::error_code ec;
    fs::create_directories(site, ec);
    // The signature first: a client that reads the new statement with the
    // old signature passes it over and tries again next time.
    if (!replaceFile(statementPath.string() + Vexa::kReleaseSignatureSuffix, signature) ||
        !replaceFile(statementPath, text)) {
        result.error = "cannot write the key statement into " + site.string();
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace VexaPublish
