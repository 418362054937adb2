#include "update/md5.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace Vexa {

namespace {
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

std::string md5OfStream(std::istream& in) {
    if (in.eof()) return {};
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
    char block[1000];
    while (!in.eof()) {
        in.read(block, sizeof block);
        const std::streamsize n = in.gcount();
        if (n > 0) EVP_DigestUpdate(ctx.get(), block, size_t(n));
        if (!in && !in.eof()) break;  // a read error, not the end
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

bool md5OfFile(const std::string& path, std::string& digest) {
    // A large stream buffer keeps the 1000-byte reads from costing a system
    // call each.
    // A folder opens on POSIX but holds no bytes: it is no file to check.
    if (platform::isDirectory(path)) return false;
    std::vector<char> buffer(1 << 16);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), std::streamsize(buffer.size()));
    in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return false;
    digest = md5OfStream(in);
    return true;
}

}  // namespace Vexa
