#pragma once
// Release signatures in minisign's documented format, so that makers can
// check a published tree with the `minisign` tool:
//
//   public key file   "untrusted comment: ..." then base64("Ed" | key id | key)
//   signature file    "untrusted comment: ..."
//                     base64("ED" | key id | Ed25519(BLAKE2b-512(message)))
//                     "trusted comment: <text>"
//                     base64(Ed25519(signature | text))
//
// The trusted comment is signed too; releases carry their statement there.
// Secret keys are Ed25519 keys in PKCS#8 PEM (OpenSSL's own form). A key's
// id is the first 8 bytes of BLAKE2b-512 over its public key, so the
// secret key file alone is enough to sign. All cryptography goes through platform/digest.h.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace Vexa {

using KeyId = std::array<unsigned char, 8>;

struct ReleaseKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};
};

// Key ids as minisign prints them: 16 upper-case hexadecimal digits of the
// id read as a little-endian number.
std::string keyIdText(const KeyId& id);

// Reads a public key: a minisign public key file (comment line optional) or
// its base64 line alone. False when it is not one.
bool parsePublicKey(const std::string& text, ReleaseKey& key);
// The base64 line of a public key (no line end).
std::string publicKeyLine(const ReleaseKey& key);
// A whole public key file, comment line and line ends included.
std::string publicKeyFile(const ReleaseKey& key);

struct ReleaseSignature {
    bool prehashed = true;  // "ED"; "Ed" signs the message itself
    KeyId keyId{};
    std::array<unsigned char, 64> signature{};
    std::string trustedComment;  // without "trusted comment: "
    std::array<unsigned char, 64> globalSignature{};
};

// Parses a signature file of at most kMaxSignatureFile bytes; false for
// anything else.
constexpr size_t kMaxSignatureFile = 4096;
bool parseSignature(const std::string& text, ReleaseSignature& signature);

// True when both the message's signature and the trusted comment's verify
// under the key (and the key ids agree).
bool verifySignature(const ReleaseKey& key, const ReleaseSignature& signature,
                     const std::string& message);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256Hex(const std::string& bytes);

// A secret key for signing at publish time.
class SigningKey {
public:
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // A fresh key pair.
    static std::unique_ptr<SigningKey> generate();
    // Loads a PKCS#8 PEM Ed25519 key; nullptr with the reason in error.
    static std::unique_ptr<SigningKey> load(const std::string& path, std::string& error);

    const ReleaseKey& publicKey() const { return m_public; }
    // The PEM text of the secret key.
    std::string secretPem() const;
    // A whole signature file for message (prehashed), with the trusted
    // comment given and an untrusted comment naming the key.
    std::string sign(const std::string& message, const std::string& trustedComment) const;

private:
    SigningKey() = default;
    struct Key;
    std::unique_ptr<Key> m_key;
    ReleaseKey m_public;
};

}  // namespace Vexa
