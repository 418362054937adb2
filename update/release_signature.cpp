#include "update/release_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/hex.h"

namespace Vexa {

namespace {

constexpr const char kUntrusted[] = "untrusted comment: ";
constexpr const char kTrusted[] = "trusted comment: ";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

std::string base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(size_t(n));
    return out;
}

// Strict base64: whole groups of four, padding only at the end.
bool unbase64(const std::string& text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 8192) return false;
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    }
    out.assign(text.size() / 4 * 3, 0);
    if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        int(text.size())) < 0)
        return false;
    out.resize(out.size() - padding);
    return true;
}

bool blake2b512(const std::string& bytes, unsigned char (&digest)[64]) {
    unsigned int size = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_blake2b512(), nullptr) == 1 &&
           size == 64;
}

KeyId keyIdOf(const std::array<unsigned char, 32>& key) {
    unsigned char digest[64];
    blake2b512(std::string(reinterpret_cast<const char*>(key.data()), key.size()), digest);
    KeyId id;
    std::memcpy(id.data(), digest, id.size());
    return id;
}

bool ed25519Verify(const std::array<unsigned char, 32>& key, const unsigned char* signature,
                   const unsigned char* message, size_t size) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

bool ed25519Sign(EVP_PKEY* pkey, const unsigned char* message, size_t size,
                 std::array<unsigned char, 64>& signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) return false;
    size_t length = signature.size();
    return EVP_DigestSign(ctx.get(), signature.data(), &length, message, size) == 1 && length == 64;
}

// Splits text into lines (LF or CR LF), at most `most`.
std::vector<std::string> lines(const std::string& text, size_t most) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size() && out.size() < most + 1) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

std::string keyIdText(const KeyId& id) {
    // minisign shows the id as a little-endian number: last byte first.
    KeyId reversed;
    std::reverse_copy(id.begin(), id.end(), reversed.begin());
    return platform::hexText(reversed.data(), reversed.size(), true);
}

bool parsePublicKey(const std::string& text, ReleaseKey& key) {
    if (text.size() > 1024) return false;
    std::string line;
    for (const std::string& l : lines(text, 3)) {
        if (l.empty() || startsWith(l, kUntrusted)) continue;
        if (!line.empty()) return false;  // one key per text
        line = l;
    }
    std::vector<unsigned char> raw;
    if (!unbase64(line, raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') return false;
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return true;
}

std::string publicKeyLine(const ReleaseKey& key) {
    unsigned char raw[42] = {'E', 'd'};
    std::memcpy(raw + 2, key.id.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    return base64(raw, sizeof raw);
}

std::string publicKeyFile(const ReleaseKey& key) {
    return std::string(kUntrusted) + "minisign public key " + keyIdText(key.id) + "\n" +
           publicKeyLine(key) + "\n";
}

bool parseSignature(const std::string& text, ReleaseSignature& signature) {
    if (text.size() > kMaxSignatureFile) return false;
    const std::vector<std::string> l = lines(text, 4);
    if (l.size() < 4 || l.size() > 4 || !startsWith(l[0], kUntrusted) ||
        !startsWith(l[2], kTrusted))
        return false;
    std::vector<unsigned char> raw;
    if (!unbase64(l[1], raw) || raw.size() != 74 || raw[0] != 'E' ||
        (raw[1] != 'D' && raw[1] != 'd'))
        return false;
    signature.prehashed = raw[1] == 'D';
    std::memcpy(signature.keyId.data(), raw.data() + 2, 8);
    std::memcpy(signature.signature.data(), raw.data() + 10, 64);
    signature.trustedComment = l[2].substr(std::strlen(kTrusted));
    if (!unbase64(l[3], raw) || raw.size() != 64) return false;
    std::memcpy(signature.globalSignature.data(), raw.data(), 64);
    return true;
}

bool verifySignature(const ReleaseKey& key, const ReleaseSignature& signature,
                     const std::string& message) {
    if (key.id != signature.keyId) return false;
    bool ok;
    if (signature.prehashed) {
        unsigned char digest[64];
        ok = blake2b512(message, digest) &&
             ed25519Verify(key.key, signature.signature.data(), digest, sizeof digest);
    } else {
        ok = ed25519Verify(key.key, signature.signature.data(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size());
    }
    if (!ok) return false;
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
    global += signature.trustedComment;
    return ed25519Verify(key.key, signature.globalSignature.data(),
                         reinterpret_cast<const unsigned char*>(global.data()), global.size());
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return std::string();
    return platform::hexText(digest, size);
}

struct SigningKey::Key {
    Pkey pkey;
};

SigningKey::~SigningKey() = default;

namespace {

bool publicOf(EVP_PKEY* pkey, ReleaseKey& out) {
    size_t size = out.key.size();
    if (EVP_PKEY_get_raw_public_key(pkey, out.key.data(), &size) != 1 || size != 32) return false;
    out.id = keyIdOf(out.key);
    return true;
}

}  // namespace

std::unique_ptr<SigningKey> SigningKey::generate() {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) return nullptr;
    std::unique_ptr<SigningKey> key(new SigningKey);
    if (!publicOf(pkey.get(), key->m_public)) return nullptr;
    key->m_key = std::make_unique<Key>();
    key->m_key->pkey = std::move(pkey);
    return key;
}

std::unique_ptr<SigningKey> SigningKey::load(const std::string& path, std::string& error) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        error = "cannot read the key file " + path;
        return nullptr;
    }
    Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
        error = path + " is not an Ed25519 secret key in PEM form";
        return nullptr;
    }
    std::unique_ptr<SigningKey> key(new SigningKey);
    if (!publicOf(pkey.get(), key->m_public)) {
        error = "cannot derive the public key of " + path;
        return nullptr;
    }
    key->m_key = std::make_unique<Key>();
    key->m_key->pkey = std::move(pkey);
    return key;
}

std::string SigningKey::secretPem() const {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key->pkey.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1)
        return std::string();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(size));
}

std::string SigningKey::sign(const std::string& message, const std::string& trustedComment) const {
    unsigned char digest[64];
    std::array<unsigned char, 64> signature{};
    if (!blake2b512(message, digest) ||
        !ed25519Sign(m_key->pkey.get(), digest, sizeof digest, signature))
        return std::string();
    std::string global(reinterpret_cast<const char*>(signature.data()), signature.size());
    global += trustedComment;
    std::array<unsigned char, 64> globalSignature{};
    if (!ed25519Sign(m_key->pkey.get(), reinterpret_cast<const unsigned char*>(global.data()),
                     global.size(), globalSignature))
        return std::string();
    unsigned char raw[74] = {'E', 'D'};
    std::memcpy(raw + 2, m_public.id.data(), 8);
    std::memcpy(raw + 10, signature.data(), 64);
    return std::string(kUntrusted) + "signature from vexa-publish secret key " +
           keyIdText(m_public.id) + "\n" + base64(raw, sizeof raw) + "\n" + kTrusted +
           trustedComment + "\n" + base64(globalSignature.data(), globalSignature.size()) + "\n";
}

}  // namespace Vexa
