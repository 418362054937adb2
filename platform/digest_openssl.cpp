#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/digest.h"

namespace Vexa::platform {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

const EVP_MD* mdOf(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::kMd5:
            return EVP_md5();
        case DigestAlgorithm::kSha256:
            return EVP_sha256();
        case DigestAlgorithm::kBlake2b512:
            return EVP_blake2b512();
    }
    return nullptr;
}

}  // namespace

struct Digest::State {
    MdCtx ctx;
};

Digest::Digest(DigestAlgorithm algorithm) : m_state(std::make_unique<State>()) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), mdOf(algorithm), nullptr) == 1)
        m_state->ctx = std::move(ctx);
}

Digest::~Digest() = default;

bool Digest::valid() const {
    return bool(m_state->ctx);
}

bool Digest::update(const void* data, size_t size) {
    return m_state->ctx && EVP_DigestUpdate(m_state->ctx.get(), data, size) == 1;
}

std::string Digest::finish() {
    if (!m_state->ctx) return {};
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_DigestFinal_ex(m_state->ctx.get(), raw, &length) == 1;
    m_state->ctx.reset();
    if (!ok) return {};
    return std::string(reinterpret_cast<const char*>(raw), length);
}

std::string digestOf(DigestAlgorithm algorithm, const void* data, size_t size) {
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, raw, &length, mdOf(algorithm), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(raw), length);
}

bool ed25519Verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                   const unsigned char* message, size_t size) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, size) == 1;
}

struct Ed25519SecretKey::State {
    Pkey pkey;
};

Ed25519SecretKey::Ed25519SecretKey() : m_state(std::make_unique<State>()) {}
Ed25519SecretKey::~Ed25519SecretKey() = default;

std::unique_ptr<Ed25519SecretKey> Ed25519SecretKey::generate() {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) return nullptr;
    std::unique_ptr<Ed25519SecretKey> key(new Ed25519SecretKey);
    key->m_state->pkey = std::move(pkey);
    return key;
}

std::unique_ptr<Ed25519SecretKey> Ed25519SecretKey::fromPem(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return nullptr;
    Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return nullptr;
    std::unique_ptr<Ed25519SecretKey> key(new Ed25519SecretKey);
    key->m_state->pkey = std::move(pkey);
    return key;
}

std::string Ed25519SecretKey::pem() const {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_state->pkey.get(), nullptr, nullptr, 0,
                                         nullptr, nullptr) != 1)
        return std::string();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(size));
}

bool Ed25519SecretKey::publicKey(Ed25519PublicKey& key) const {
    size_t size = key.size();
    return EVP_PKEY_get_raw_public_key(m_state->pkey.get(), key.data(), &size) == 1 &&
           size == key.size();
}

bool Ed25519SecretKey::sign(const unsigned char* message, size_t size,
                            Ed25519Signature& signature) const {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_state->pkey.get()) != 1)
        return false;
    size_t length = signature.size();
    return EVP_DigestSign(ctx.get(), signature.data(), &length, message, size) == 1 &&
           length == signature.size();
}

}  // namespace Vexa::platform
