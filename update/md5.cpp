#include "update/md5.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/hex.h"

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
    return platform::hexText(digest, length);
}

bool md5OfFile(const std::string& path, std::string& digest, platform::FileIdentity* opened) {
    // Only a regular file has bytes to check: a folder, a link, a FIFO or a
    // device in its place is damaged (and reading a FIFO would hang).
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    platform::FileIdentity identity;
    if (!platform::readRegularFile(
            path,
            [&](const char* data, size_t size) {
                return EVP_DigestUpdate(ctx.get(), data, size) == 1;
            },
            identity))
        return false;
    if (opened) *opened = identity;
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), raw, &length) != 1) return false;
    digest = platform::hexText(raw, length);
    return true;
}

}  // namespace Vexa
