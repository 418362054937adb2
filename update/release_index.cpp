#include "update/release_index.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/hex.h"

namespace Vexa {

namespace {

constexpr const char kIndexTag[] = "vexa-index version=";

bool isDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool parseSize(const std::string& text, int64_t& size) {
    if (text.empty() || text.size() > 15) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    size = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

std::string releaseIndexText(const ReleaseIndex& index) {
    std::string text = kIndexTag + std::to_string(index.version) + "\n";
    for (const auto& [path, bytes] : index.files)
        text += "file " + bytes.sha256 + " " + std::to_string(bytes.size) + " " + path + "\n";
    for (const auto& [name, bytes] : index.pictures)
        text += "picture " + bytes.sha256 + " " + std::to_string(bytes.size) + " " + name + "\n";
    return text;
}

bool parseReleaseIndex(const std::string& text, ReleaseIndex& index) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.compare(0, sizeof kIndexTag - 1, kIndexTag) != 0)
        return false;
    int64_t version = 0;
    if (!parseSize(line.substr(sizeof kIndexTag - 1), version) || version > INT32_MAX) return false;
    index.version = int32_t(version);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // "<kind> <sha256> <size> <name>": the name is the rest of the line,
        // blanks and all, exactly as the list has it.
        const size_t a = line.find(' ');
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos || c + 1 >= line.size()) return false;
        const std::string kind = line.substr(0, a);
        IndexedBytes bytes;
        bytes.sha256 = line.substr(a + 1, b - a - 1);
        if (!isDigest(bytes.sha256) || !parseSize(line.substr(b + 1, c - b - 1), bytes.size))
            return false;
        std::map<std::string, IndexedBytes>* into = kind == "file"      ? &index.files
                                                    : kind == "picture" ? &index.pictures
                                                                        : nullptr;
        if (!into || !into->emplace(line.substr(c + 1), bytes).second) return false;
    }
    return true;
}

bool sha256OfFile(const std::string& path, std::string& digest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
    std::vector<char> buffer(size_t(1) << 16);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), size_t(got)) != 1)
            return false;
    }
    if (in.bad()) return false;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), bytes, &size) != 1) return false;
    digest = platform::hexText(bytes, size);
    return true;
}

}  // namespace Vexa
