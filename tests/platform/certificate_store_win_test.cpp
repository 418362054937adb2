// The current user's ROOT store through Crypt32 under Wine: a throwaway
// root made at configure time (VEXA_TEST_ROOT_PEM, its SHA-1 as openssl
// computed it in VEXA_TEST_ROOT_SHA1) enters the store once and is found
// there by its thumbprint.
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include "platform/certificate_store.h"

namespace Vexa::platform {
namespace {

class AlwaysYes : public RootCertificateConsent {
public:
    bool confirmAdd(const std::string&, const std::string&) override {
        ++asked;
        return true;
    }
    int asked = 0;
};

bool hasThumbprint(const CertificateStore& store, const std::string& thumbprint) {
    for (const Certificate& c : store.certificates())
        if (c.sha1Thumbprint() == thumbprint) return true;
    return false;
}

// Takes the test's root out of the user's store again (the prefix outlives
// one run). Wine 8 deletes only through the registry store itself, not
// through the ROOT collection.
void removeFromUserRoot(const std::string& der) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    ASSERT_TRUE(store);
    CERT_BLOB blob{DWORD(der.size()), reinterpret_cast<BYTE*>(const_cast<char*>(der.data()))};
    PCCERT_CONTEXT c = ::CertCreateCertificateContext(X509_ASN_ENCODING, blob.pbData, blob.cbData);
    ASSERT_TRUE(c);
    if (PCCERT_CONTEXT there = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, c, nullptr))
        ::CertDeleteCertificateFromStore(there);
    ::CertFreeCertificateContext(c);
    ::CertCloseStore(store, 0);
}

TEST(WindowsCertificateStoreTest, RootIsAddedOnceAndFoundByThumbprint) {
    const auto file = CertificateStore::openFile(VEXA_TEST_ROOT_PEM);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->certificates().size(), 1u);
    const Certificate& root = file->certificates().front();
    EXPECT_EQ(root.sha1Thumbprint(), VEXA_TEST_ROOT_SHA1);
    EXPECT_EQ(root.subjectName(), "C=CN, O=Vexa Test, CN=Vexa Windows Test Root");
    EXPECT_FALSE(file->addNew(root)) << "a file store takes nothing";

    removeFromUserRoot(root.encoded());
    AlwaysYes consent;
    auto store = CertificateStore::openUserRoot(consent);
    ASSERT_TRUE(store);
    ASSERT_FALSE(hasThumbprint(*store, VEXA_TEST_ROOT_SHA1));
    EXPECT_TRUE(store->addNew(root));
    EXPECT_FALSE(store->addNew(root)) << "already there";
    EXPECT_EQ(consent.asked, 1) << "the program's own rule, before Windows asks the user";

    auto reopened = CertificateStore::openUserRoot(consent);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(hasThumbprint(*reopened, VEXA_TEST_ROOT_SHA1));
    removeFromUserRoot(root.encoded());

    // The DER form and text around PEM blocks are read too.
    EXPECT_EQ(CertificateStore::openBytes(root.encoded())->certificates().size(), 1u);
    EXPECT_TRUE(CertificateStore::openBytes("  \r\n"));
    EXPECT_FALSE(CertificateStore::openBytes("not a certificate"));
}

}  // namespace
}  // namespace Vexa::platform
