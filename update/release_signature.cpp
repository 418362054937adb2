/*
 * Reads and writes minisign public key and signature texts, verifies signatures, and signs with an
 * Ed25519 secret key. The parsers decode base64 lines into fixed byte layouts: a two-letter tag,
 * an 8-byte key id, then the 32-byte key or 64-byte signature. verifySignature checks in order the
 * key id, the message signature (over the BLAKE2b-512 digest when prehashed), and the global
 * signature over the signature bytes followed by the trusted comment. SigningKey holds a secret
 * key with its derived public key, and sign produces the same four lines parseSignature reads.
 */
#include "update/release_signature.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/hex.h"

namespace Vexa {

namespace {

constexpr const char kUntrusted[] = "untrusted comment: ";
constexpr const char kTrusted[] = "trusted comment: ";

std::string base64(const unsigned char* data, size_t size) {
    return platform::base64Text(data, size);
}

// Strict base64: whole groups of four, padding only at the end.
bool unbase64(const std::string& text, std::vector<unsigned char>& out) {
    // An empty text, or one longer than 8192 characters, is refused before decoding.
    if (text.empty() || text.size() > 8192) return false;
    return platform::fromBase64(text, out);
}

bool blake2b512(const std::string& bytes, unsigned char (&digest)[64]) {
    const std::string raw =
        platform::digestOf(platform::DigestAlgorithm::kBlake2b512, bytes.data(), bytes.size());
    // Fails unless the digest is exactly 64 bytes.
    if (raw.size() != sizeof digest) return false;
    std::memcpy(digest, raw.data(), sizeof digest);
    return true;
}

// The id is the first 8 bytes of BLAKE2b-512 over the 32-byte public key.
KeyId keyIdOf(const std::array<unsigned char, 32>& key) {
    unsigned char digest[64] = {};
    blake2b512(std::string(reinterpret_cast<const char*>(key.data()), key.size()), digest);
    KeyId id;
    std::memcpy(id.data(), digest, id.size());
    return id;
}

bool ed25519Verify(const std::array<unsigned char, 32>& key, const unsigned char* signature,
                   const unsigned char* message, size_t size) {
    platform::Ed25519Signature raw;
    // Copies as many bytes as platform::Ed25519Signature holds from signature, so the caller must
    // pass a buffer at least that long.
    std::memcpy(raw.data(), signature, raw.size());
    return platform::ed25519Verify(key, raw, message, size);
}

// Splits text into lines (LF or CR LF), at most `most`.
std::vector<std::string> lines(const std::string& text, size_t most) {
    std::vector<std::string> out;
    size_t start = 0;
    // Gathers up to most + 1 lines, so a caller can tell that a text has too many. A final line
    // end adds no empty line: "a\r\nb\n" gives {"a", "b"}.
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
    // For example, id bytes 01 02 … 08 print as "0807060504030201".
    std::reverse_copy(id.begin(), id.end(), reversed.begin());
    return platform::hexText(reversed.data(), reversed.size(), true);
}

bool parsePublicKey(const std::string& text, ReleaseKey& key) {
    if (text.size() > 1024) return false;
    std::string line;
    // Empty lines and untrusted comments are skipped, and exactly one other line must remain. With
    // none, the line stays empty and unbase64 refuses it.
    for (const std::string& l : lines(text, 3)) {
        if (l.empty() || startsWith(l, kUntrusted)) continue;
        if (!line.empty()) return false;  // one key per text
        line = l;
    }
    std::vector<unsigned char> raw;
    // 42 bytes: "Ed", the 8-byte id at offset 2, and the 32-byte key at offset 10.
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
    // lines returns up to five lines, so a fifth one, even an empty one in the middle of the text,
    // is refused.
    if (l.size() < 4 || l.size() > 4 || !startsWith(l[0], kUntrusted) ||
        !startsWith(l[2], kTrusted))
        return false;
    std::vector<unsigned char> raw;
    // 74 bytes = the 2-byte tag, the 8-byte id, and the 64-byte signature; "ED" marks a prehashed
    // signature and "Ed" one over the raw message.
    if (!unbase64(l[1], raw) || raw.size() != 74 || raw[0] != 'E' ||
        (raw[1] != 'D' && raw[1] != 'd'))
        return false;
    signature.prehashed = raw[1] == 'D';
    std::memcpy(signature.keyId.data(), raw.data() + 2, 8);
    std::memcpy(signature.signature.data(), raw.data() + 10, 64);
    signature.trustedComment = l[2].substr(std::strlen(kTrusted));
    // raw is reused for the global signature, which must decode to exactly 64 bytes.
    if (!unbase64(l[3], raw) || raw.size() != 64) return false;
    std::memcpy(signature.globalSignature.data(), raw.data(), 64);
    return true;
}

bool verifySignature(const ReleaseKey& key, const ReleaseSignature& signature,
                     const std::string& message) {
    // A signature from another key fails here, before any cryptography is run.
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
    // The global message is the 64 signature bytes followed by the comment, so a comment changed
    // after signing fails verification.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
    global += signature.trustedComment;
    return ed25519Verify(key.key, signature.globalSignature.data(),
                         reinterpret_cast<const unsigned char*>(global.data()), global.size());
}

std::string sha256Hex(const std::string& bytes) {
    const std::string raw =
        platform::digestOf(platform::DigestAlgorithm::kSha256, bytes.data(), bytes.size());
    return platform::hexText(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// SigningKey's destructor is defined after this point because std::unique_ptr<Key> needs Key as a
// complete type when it is destroyed.
struct SigningKey::Key {
    std::unique_ptr<platform::Ed25519SecretKey> secret;
};

SigningKey::~SigningKey() = default;

namespace {

// Fills both the public key and its id, which keyIdOf derives from the key.
bool publicOf(const platform::Ed25519SecretKey& secret, ReleaseKey& out) {
    if (!secret.publicKey(out.key)) return false;
    out.id = keyIdOf(out.key);
    return true;
}

}  // namespace

// Returns nullptr when generation or public key derivation fails; m_key is set only after the
// public half exists.
std::unique_ptr<SigningKey> SigningKey::generate() {
    auto secret = platform::Ed25519SecretKey::generate();
    if (!secret) return nullptr;
    std::unique_ptr<SigningKey> key(new SigningKey);
    if (!publicOf(*secret, key->m_public)) return nullptr;
    key->m_key = std::make_unique<Key>();
    key->m_key->secret = std::move(secret);
    return key;
}

std::unique_ptr<SigningKey> SigningKey::load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the key file " + path;
        return nullptr;
    }
    // The whole file is read and then parsed as PEM.
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto secret = platform::Ed25519SecretKey::fromPem(pem);
    if (!secret) {
        error = path + " is not an Ed25519 secret key in PEM form";
        return nullptr;
    }
    std::unique_ptr<SigningKey> key(new SigningKey);
    if (!publicOf(*secret, key->m_public)) {
        error = "cannot derive the public key of " + path;
        return nullptr;
    }
    key->m_key = std::make_unique<Key>();
    key->m_key->secret = std::move(secret);
    return key;
}

std::string SigningKey::secretPem() const {
    // The constructor is private, so every SigningKey comes from generate or load, and both set
    // m_key.
    return m_key->secret->pem();
}

// Always signs prehashed: Ed25519 over BLAKE2b-512(message), then over that signature followed by
// the trusted comment. Returns an empty string on any failure.
std::string SigningKey::sign(const std::string& message, const std::string& trustedComment) const {
    unsigned char digest[64];
    platform::Ed25519Signature signature{};
    if (!blake2b512(message, digest) || !m_key->secret->sign(digest, sizeof digest, signature))
        return std::string();
    std::string global(reinterpret_cast<const char*>(signature.data()), signature.size());
    global += trustedComment;
    platform::Ed25519Signature globalSignature{};
    if (!m_key->secret->sign(reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                             globalSignature))
        return std::string();
    // "ED", the 8-byte id, and the 64-byte signature: the 74-byte layout parseSignature expects.
    unsigned char raw[74] = {'E', 'D'};
    std::memcpy(raw + 2, m_public.id.data(), 8);
    std::memcpy(raw + 10, signature.data(), 64);
    return std::string(kUntrusted) + "signature from vexa-publish secret key " +
           keyIdText(m_public.id) + "\n" + base64(raw, sizeof raw) + "\n" + kTrusted +
           trustedComment + "\n" + base64(globalSignature.data(), globalSignature.size()) + "\n";
}

}  // namespace Vexa
