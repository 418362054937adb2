#include <gcrypt.h>

#include <cstring>
#include <vector>

#include "platform/base64.h"
#include "platform/digest.h"

namespace Vexa::platform {

namespace {

struct MdClose {
    void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};
struct SexpRelease {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct CtxRelease {
    void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
struct MpiRelease {
    void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Md = std::unique_ptr<gcry_md_handle, MdClose>;
using Sexp = std::unique_ptr<gcry_sexp, SexpRelease>;
using Ctx = std::unique_ptr<gcry_context, CtxRelease>;
using Mpi = std::unique_ptr<gcry_mpi, MpiRelease>;

// libgcrypt must be told once, before any use, that nothing needs its
// secure memory (the keys here are public or the makers' own).
bool ready() {
    static const bool initialised = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return initialised;
}

int algorithmOf(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::kMd5:
            return GCRY_MD_MD5;
        case DigestAlgorithm::kSha256:
            return GCRY_MD_SHA256;
        case DigestAlgorithm::kBlake2b512:
            return GCRY_MD_BLAKE2B_512;
    }
    return GCRY_MD_NONE;
}

// PKCS#8 (RFC 8410) of an Ed25519 key: this fixed prefix, then the 32-byte seed.
constexpr unsigned char kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// The PEM armour of that form: "-----BEGIN <label>-----" and "-----END ...".
constexpr const char kPemLabel[] = "PRIVATE KEY";
std::string pemMarker(const char* edge) {
    return std::string("-----") + edge + " " + kPemLabel + "-----";
}

using Seed = std::array<unsigned char, 32>;

// The bytes of a token's value in an S-expression ("(r #..#)"), right-aligned in out.
bool tokenBytes(gcry_sexp_t from, const char* name, unsigned char* out, size_t size) {
    const Sexp token(gcry_sexp_find_token(from, name, 0));
    if (!token) return false;
    size_t length = 0;
    const char* data = gcry_sexp_nth_data(token.get(), 1, &length);
    if (!data || length > size) return false;
    std::memset(out, 0, size - length);
    std::memcpy(out + (size - length), data, length);
    return true;
}

// The public key of a seed, as EdDSA encodes it.
bool publicOfSeed(const Seed& seed, Ed25519PublicKey& key) {
    gcry_sexp_t raw = nullptr;
    if (gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                        int(seed.size()), seed.data()) != 0)
        return false;
    const Sexp secret(raw);
    gcry_ctx_t rawCtx = nullptr;
    if (gcry_mpi_ec_new(&rawCtx, secret.get(), nullptr) != 0) return false;
    const Ctx ctx(rawCtx);
    const Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 1));
    if (!q) return false;
    unsigned int bits = 0;
    const auto* bytes = static_cast<const unsigned char*>(gcry_mpi_get_opaque(q.get(), &bits));
    if (!bytes || bits != key.size() * 8) return false;
    std::memcpy(key.data(), bytes, key.size());
    return true;
}

}  // namespace

struct Digest::State {
    int algorithm = GCRY_MD_NONE;
    Md md;
};

Digest::Digest(DigestAlgorithm algorithm) : m_state(std::make_unique<State>()) {
    if (!ready()) return;
    gcry_md_hd_t h = nullptr;
    m_state->algorithm = algorithmOf(algorithm);
    if (gcry_md_open(&h, m_state->algorithm, 0) == 0) m_state->md.reset(h);
}

Digest::~Digest() = default;

bool Digest::valid() const {
    return bool(m_state->md);
}

bool Digest::update(const void* data, size_t size) {
    if (!m_state->md) return false;
    gcry_md_write(m_state->md.get(), data, size);
    return true;
}

std::string Digest::finish() {
    if (!m_state->md) return {};
    const unsigned char* raw = gcry_md_read(m_state->md.get(), m_state->algorithm);
    std::string out;
    if (raw)
        out.assign(reinterpret_cast<const char*>(raw), gcry_md_get_algo_dlen(m_state->algorithm));
    m_state->md.reset();
    return out;
}

std::string digestOf(DigestAlgorithm algorithm, const void* data, size_t size) {
    Digest digest(algorithm);
    if (!digest.update(data, size)) return {};
    return digest.finish();
}

bool ed25519Verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                   const unsigned char* message, size_t size) {
    if (!ready()) return false;
    gcry_sexp_t raw = nullptr;
    if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        int(key.size()), key.data()) != 0)
        return false;
    const Sexp publicKey(raw);
    if (gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) != 0)
        return false;
    const Sexp sig(raw);
    if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        int(size), message) != 0)
        return false;
    const Sexp data(raw);
    return gcry_pk_verify(sig.get(), data.get(), publicKey.get()) == 0;
}

struct Ed25519SecretKey::State {
    Seed seed{};
    Ed25519PublicKey publicKey{};
};

Ed25519SecretKey::Ed25519SecretKey() : m_state(std::make_unique<State>()) {}
Ed25519SecretKey::~Ed25519SecretKey() = default;

std::unique_ptr<Ed25519SecretKey> Ed25519SecretKey::generate() {
    if (!ready()) return nullptr;
    std::unique_ptr<Ed25519SecretKey> key(new Ed25519SecretKey);
    gcry_randomize(key->m_state->seed.data(), key->m_state->seed.size(), GCRY_VERY_STRONG_RANDOM);
    if (!publicOfSeed(key->m_state->seed, key->m_state->publicKey)) return nullptr;
    return key;
}

std::unique_ptr<Ed25519SecretKey> Ed25519SecretKey::fromPem(const std::string& pem) {
    if (!ready()) return nullptr;
    const std::string first = pemMarker("BEGIN");
    const size_t begin = pem.find(first);
    const size_t end = pem.find(pemMarker("END"));
    if (begin == std::string::npos || end == std::string::npos || end < begin) return nullptr;
    std::string body;
    for (size_t i = begin + first.size(); i < end; ++i)
        if (pem[i] != '\n' && pem[i] != '\r') body += pem[i];
    std::vector<unsigned char> der;
    if (!fromBase64(body, der) || der.size() != sizeof kPkcs8Prefix + 32 ||
        std::memcmp(der.data(), kPkcs8Prefix, sizeof kPkcs8Prefix) != 0)
        return nullptr;
    std::unique_ptr<Ed25519SecretKey> key(new Ed25519SecretKey);
    std::memcpy(key->m_state->seed.data(), der.data() + sizeof kPkcs8Prefix, 32);
    if (!publicOfSeed(key->m_state->seed, key->m_state->publicKey)) return nullptr;
    return key;
}

std::string Ed25519SecretKey::pem() const {
    unsigned char der[sizeof kPkcs8Prefix + 32];
    std::memcpy(der, kPkcs8Prefix, sizeof kPkcs8Prefix);
    std::memcpy(der + sizeof kPkcs8Prefix, m_state->seed.data(), 32);
    return pemMarker("BEGIN") + "\n" + base64Text(der, sizeof der) + "\n" + pemMarker("END") + "\n";
}

bool Ed25519SecretKey::publicKey(Ed25519PublicKey& key) const {
    key = m_state->publicKey;
    return true;
}

bool Ed25519SecretKey::sign(const unsigned char* message, size_t size,
                            Ed25519Signature& signature) const {
    gcry_sexp_t raw = nullptr;
    if (gcry_sexp_build(&raw, nullptr,
                        "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                        int(m_state->publicKey.size()), m_state->publicKey.data(),
                        int(m_state->seed.size()), m_state->seed.data()) != 0)
        return false;
    const Sexp secret(raw);
    if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        int(size), message) != 0)
        return false;
    const Sexp data(raw);
    if (gcry_pk_sign(&raw, data.get(), secret.get()) != 0) return false;
    const Sexp sig(raw);
    return tokenBytes(sig.get(), "r", signature.data(), 32) &&
           tokenBytes(sig.get(), "s", signature.data() + 32, 32);
}

}  // namespace Vexa::platform
