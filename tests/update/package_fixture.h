#pragma once
// A package on a test server: files in plain and ".gz" form under a package
// folder, and the file list that names them.

#include <zlib.h>

#include <ctime>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "transfer/zstd_patch.h"
#include "update/md5.h"
#include "update/release_check.h"
#include "update/release_index.h"
#include "update/release_signature.h"

namespace VexaTest {

inline std::string md5Text(const std::string& bytes) {
    std::istringstream in(bytes);
    return Vexa::md5OfStream(in);
}

inline std::string gzipBytes(const std::string& bytes) {
    std::string out(compressBound(uLong(bytes.size())) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // gzip wrapper
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct PackageEntry {
    PackageEntry(std::string path, std::string content, bool folder = false, bool plainOnly = false,
                 std::string listedDigest = {})
        : path(std::move(path)),
          content(std::move(content)),
          folder(folder),
          plainOnly(plainOnly),
          listedDigest(std::move(listedDigest)) {}

    std::string path;
    std::string content;
    bool folder = false;
    bool plainOnly = false;    // no ".gz" form on the server
    std::string listedDigest;  // overrides the digest in the list
};

// The build's development release key, which the programs under test trust
// (nullptr in a build with the maker's keys).
inline const Vexa::SigningKey* developmentReleaseKey() {
    static const std::unique_ptr<Vexa::SigningKey> key = [] {
        std::string error;
        std::unique_ptr<Vexa::SigningKey> k;
        if (*VEXA_DEV_RELEASE_KEY) k = Vexa::SigningKey::load(VEXA_DEV_RELEASE_KEY, error);
        return k;
    }();
    return key.get();
}

// The signature file of a list, as vexa-publish writes it.
inline std::string signedListSignature(const std::string& list, int32_t version,
                                       const Vexa::SigningKey& key, int64_t validFor = 86400,
                                       const std::string& indexText = {},
                                       const std::vector<std::string>& mirrors = {},
                                       int64_t publishedAhead = 0) {
    Vexa::ReleaseStatement s;
    s.mirrors = mirrors;
    if (!indexText.empty()) s.indexSha256 = Vexa::sha256Hex(indexText);
    s.version = version;
    s.listSha256 = Vexa::sha256Hex(list);
    s.published = int64_t(std::time(nullptr)) + publishedAhead;
    s.expires = s.published + validFor;
    return key.sign(list, Vexa::releaseStatementText(s));
}

class Package {
public:
    explicit Package(std::string dir = "pkg1", int32_t version = 1)
        : dir(std::move(dir)), version(version) {}

    // Writes the files under site/<dir>/, the list at site/<dir>/file.lst
    // and its signature by the development release key.
    void publish(const std::vector<PackageEntry>& entries) {
        list = "version=" + std::to_string(version) + "\nversion_str=" + std::to_string(version) +
               ".0\nMD5,Size,Path\n";
        for (const PackageEntry& e : entries) {
            if (e.folder) {
                list += "<DIR>,0," + e.path + "\n";
                site.makeDir(dir + "/" + e.path);
                continue;
            }
            site.write(dir + "/" + e.path, e.content);
            if (!e.plainOnly) site.write(dir + "/" + e.path + ".gz", gzipBytes(e.content));
            list += (e.listedDigest.empty() ? md5Text(e.content) : e.listedDigest) + "," +
                    std::to_string(e.content.size()) + "," + e.path + "\n";
        }
        site.write(dir + "/file.lst", list);
        if (const Vexa::SigningKey* key = developmentReleaseKey()) {
            // As vexa-publish does: the SHA-256 index of the files and of
            // the pictures already on the site, named by the statement.
            std::string indexText;
            if (withIndex) {
                Vexa::ReleaseIndex index;
                index.version = version;
                for (const PackageEntry& e : entries)
                    if (!e.folder)
                        index.files[e.path] = {Vexa::sha256Hex(e.content),
                                               int64_t(e.content.size())};
                for (const char* name : {"shuoming.bmp", "xiufu.bmp", "play.gif"}) {
                    const std::string picture = "SJSM/" + std::string(name);
                    if (std::ifstream(site.file(picture)).good()) {
                        const std::string bytes = site.read(picture);
                        index.pictures[name] = {Vexa::sha256Hex(bytes), int64_t(bytes.size())};
                    }
                }
                indexText = Vexa::releaseIndexText(index);
                site.write(dir + "/file.lst.sha256", indexText);
            }
            site.write(dir + "/file.lst.minisig",
                       signedListSignature(list, version, *key, 86400, indexText, mirrors,
                                           publishedAhead));
        }
    }

    // Patches from version `from` (whose file `older` gives for each entry)
    // to the files published last, each file one, with their index signed
    // as vexa-publish signs it.
    void publishPatches(int32_t from, const std::vector<PackageEntry>& entries,
                        const std::function<std::string(const PackageEntry&)>& older) {
        const Vexa::SigningKey* key = developmentReleaseKey();
        if (!key) return;
        Vexa::PatchIndex index;
        index.from = from;
        index.to = version;
        vexa::test::TempDir scratch;
        for (const PackageEntry& e : entries) {
            if (e.folder) continue;
            const std::string source = older(e);
            const std::string patch = dir + "/" + Vexa::patchFilePath(from, e.path);
            site.write(patch, "");
            if (!Vexa::makeZstdPatch(scratch.write("old", source), scratch.write("new", e.content),
                                     site.file(patch)))
                throw std::runtime_error("cannot make the patch of " + e.path);
            index.files[e.path] = {Vexa::sha256Hex(e.content), md5Text(source),
                                   int64_t(site.read(patch).size())};
        }
        const std::string text = Vexa::patchIndexText(index);
        const std::string indexPath = dir + "/" + Vexa::patchIndexPath(from);
        site.write(indexPath, text);
        site.write(indexPath + ".minisig",
                   key->sign(text, Vexa::patchStatementText(from, version, Vexa::sha256Hex(list))));
    }

    vexa::test::TempDir site;
    std::string dir;
    int32_t version = 1;
    std::string list;
    bool withIndex = true;             // false: as a publisher without SHA-256 index did
    std::vector<std::string> mirrors;  // further bases the signed statement names
    // Seconds the signed publication time lies after this computer's time,
    // as a publisher whose clock is ahead of the client's signs it.
    int64_t publishedAhead = 0;
};

}  // namespace VexaTest
