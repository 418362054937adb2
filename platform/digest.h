#pragma once
// The one interface to the cryptography the engine needs: the digests of
// file lists and release indexes (MD5, SHA-256), minisign's BLAKE2b-512
// prehash, and Ed25519 for release signatures. OpenSSL implements it on
// Linux (digest_openssl.cpp), libgcrypt on Windows (digest_gcrypt.cpp).

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace Vexa::platform {

enum class DigestAlgorithm { kMd5, kSha256, kBlake2b512 };

// A running digest over bytes fed in any number of pieces. Owns the
// library's context. Not for two threads at once.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False when the library could not start the digest; update and finish
    // then fail too.
    bool valid() const;
    // False when the library refuses the bytes.
    bool update(const void* data, size_t size);
    // The raw digest (16, 32 or 64 bytes); empty on failure. Call once.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The raw digest of bytes in one call; empty on failure.
std::string digestOf(DigestAlgorithm algorithm, const void* data, size_t size);

using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// True only when signature is key's valid Ed25519 signature of message.
bool ed25519Verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                   const unsigned char* message, size_t size);

// An Ed25519 secret key, for the makers' signing at publish time.
class Ed25519SecretKey {
public:
    ~Ed25519SecretKey();
    Ed25519SecretKey(const Ed25519SecretKey&) = delete;
    Ed25519SecretKey& operator=(const Ed25519SecretKey&) = delete;

    // A fresh key; nullptr when the library cannot make one.
    static std::unique_ptr<Ed25519SecretKey> generate();
    // Reads a PKCS#8 PEM text; nullptr unless it holds an Ed25519 key.
    static std::unique_ptr<Ed25519SecretKey> fromPem(const std::string& pem);

    // The key as PKCS#8 PEM text; empty on failure.
    std::string pem() const;
    bool publicKey(Ed25519PublicKey& key) const;
    bool sign(const unsigned char* message, size_t size, Ed25519Signature& signature) const;

private:
    Ed25519SecretKey();
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Vexa::platform
