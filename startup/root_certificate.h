#pragma once
// Makes sure the maker's root certificate is in the current user's root
// store before anything is fetched over HTTPS: without it the update
// server's certificate does not verify.

#include <functional>
#include <memory>
#include <string>

namespace Vexa {

namespace platform {
class CertificateStore;
class RootCertificateConsent;
}  // namespace platform

// A root certificate the program carries.
struct MakerCertificate {
    // The stored PEM text: "-----BEGIN CERTIFICATE-----", CR LF, the base64
    // body on one line, CR LF, "-----END CERTIFICATE-----", and a zero byte,
    // which is part of the text and reaches the file too.
    std::string pem;
    // Its subject in the X.500 form of platform::Certificate::subjectName;
    // the store is searched for this exact string.
    std::string expectedSubject;
};

// The certificate and subject of the build configuration (VEXA_ROOT_CA_CERT).
const MakerCertificate& makerCertificate();

// The notice shown before the installation (GBK): why a certificate is
// installed and what to check, then a signature line of 24 blanks and the
// maker's name (VEXA_MAKER_NAME).
std::string rootCertificateNotice();

// Shows a direct message (caption "Vexa温馨提示：", OK only) and returns
// once the user has closed it.
using DirectMessage = std::function<void(const std::string& gbkText)>;

// Makes sure the certificate is in the current user's root store. When it
// is missing: shows the notice, writes the certificate in text mode (CR LF
// becomes CR CR LF, the zero byte included) to folder/fileName, creating
// the folder (one level) if needed (the file is created anew, never through
// a link or over what is there; a file that cannot be written is passed
// over), imports the program's own certificate bytes (not the file, which
// others could replace meanwhile; the store asks `consent`), searches
// again, and deletes the file.
// Returns 1 when present before or after, or when the store cannot be
// opened at first (then nothing happens); 0 when still missing; -1 when
// the store cannot be opened for the final search.
int installRootCertificate(const std::string& folder, const std::string& fileName,
                           const DirectMessage& showDirectMessage,
                           platform::RootCertificateConsent& consent,
                           const MakerCertificate& certificate = makerCertificate());

// 1 when the store holds the certificate itself: a certificate with its
// SHA-1 thumbprint (and so its subject and key), else 0. One with the same
// subject but another key is not taken for it. The store stays open.
int isRootCertificatePresent(const platform::CertificateStore& store,
                             const MakerCertificate& maker);

// Opens the file as a certificate store and adds its certificates to the
// target, stopping after the first one that is added (an equal certificate
// already there is not added). Returns 1 when one was added, 0 when none,
// -2 when the file cannot be opened as a store. Closes the target in every
// case.
int importCertificateFile(const std::string& path,
                          std::unique_ptr<platform::CertificateStore> target);

}  // namespace Vexa
