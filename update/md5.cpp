#include "update/md5.h"

#include <fstream>
#include <memory>
#include <vector>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/hex.h"

namespace Vexa {

namespace {
std::string hexOf(const std::string& raw) {
    return platform::hexText(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}
}  // namespace

std::string md5OfStream(std::istream& in) {
    if (in.eof()) return {};
    platform::Digest md5(platform::DigestAlgorithm::kMd5);
    if (!md5.valid()) return {};
    char block[1000];
    while (!in.eof()) {
        in.read(block, sizeof block);
        const std::streamsize n = in.gcount();
        // No failure value here: a refused block gives a digest the list then refuses.
        if (n > 0) (void)md5.update(block, size_t(n));
        if (!in && !in.eof()) break;  // a read error, not the end
    }
    return hexOf(md5.finish());
}

bool md5OfFile(const std::string& path, std::string& digest, platform::FileIdentity* opened) {
    // Only a regular file has bytes to check: a folder, a link, a FIFO or a
    // device in its place is damaged (and reading a FIFO would hang).
    platform::Digest md5(platform::DigestAlgorithm::kMd5);
    if (!md5.valid()) return false;
    platform::FileIdentity identity;
    if (!platform::readRegularFile(
            path, [&](const char* data, size_t size) { return md5.update(data, size); }, identity))
        return false;
    if (opened) *opened = identity;
    const std::string raw = md5.finish();
    if (raw.empty()) return false;
    digest = hexOf(raw);
    return true;
}

}  // namespace Vexa
