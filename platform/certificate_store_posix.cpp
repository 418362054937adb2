/*
 * Implements the certificate classes with OpenSSL on POSIX systems. A Certificate holds its X509
 * in a shared pointer released by X509_free, and subjectName walks the subject through renderName,
 * windowsKey and renderValue to imitate the Windows rendering. openUserRoot lists the root folder,
 * keeps the names parseHashedName accepts, sorts them and passes each file through readWholeFile
 * and parseCertificates, which openFile and openBytes use as well. addNew rejects encodings
 * already present, asks the consent, then creates the folder and publishes a PEM copy through
 * writeHashed. OpenSSL's per-thread error queue is cleared after several calls that can fail.
 */
#include "platform/certificate_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/trust_store.h"

namespace Vexa::platform {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// Holds an open descriptor and closes it on every path.
class FileDescriptor {
public:
    // A negative descriptor, such as a failed mkstemp result, is held but never closed.
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Windows' keys for the attributes it knows; others are shown by OID.
const char* windowsKey(int nid) {
    switch (nid) {
        case NID_countryName:
            return "C";
        case NID_stateOrProvinceName:
            return "S";
        case NID_localityName:
            return "L";
        case NID_organizationName:
            return "O";
        case NID_organizationalUnitName:
            return "OU";
        case NID_commonName:
            return "CN";
        case NID_pkcs9_emailAddress:
            return "E";
        case NID_streetAddress:
            return "STREET";
        case NID_title:
            return "T";
        case NID_givenName:
            return "G";
        case NID_initials:
            return "I";
        case NID_surname:
            return "SN";
        case NID_domainComponent:
            return "DC";
        case NID_serialNumber:
            return "SERIALNUMBER";
        case NID_description:
            return "Description";
        case NID_postalCode:
            return "PostalCode";
        case NID_postOfficeBox:
            return "POBox";
        case NID_telephoneNumber:
            return "Phone";
        case NID_x121Address:
            return "X21Address";
        case NID_dnQualifier:
            return "dnQualifier";
        default:
            return nullptr;
    }
}

// An empty value stays unquoted, so an empty attribute renders as "KEY=".
bool needsQuotes(const std::string& value) {
    if (value.empty()) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (blank(value.front()) || blank(value.back())) return true;
    return value.find_first_of(",+=\"<>#;\r\n") != std::string::npos;
}

std::string renderValue(const ASN1_STRING* data) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        // Not a character string: Windows shows the bytes in hexadecimal.
        ERR_clear_error();
        // The value's raw bytes are shown with a leading "#", e.g. bytes 04 01 give "#0401".
        return "#" + hexText(ASN1_STRING_get0_data(data), size_t(ASN1_STRING_length(data)), true);
    }
    std::string value(reinterpret_cast<const char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    if (!needsQuotes(value)) return value;
    std::string quoted = "\"";
    for (char c : value) {
        // Doubling quotes keeps the value readable: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string renderName(const X509_NAME* name) {
    std::string out;
    int previousSet = -1;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // Entries of one multi-valued part share a set number, so a repeated set joins with " + "
        // and a new set starts a new part with ", ".
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) out += set == previousSet ? " + " : ", ";
        previousSet = set;
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        if (const char* key = windowsKey(OBJ_obj2nid(object))) {
            out += key;
        } else {
            char dotted[128];
            // The last argument 1 asks for the numeric dotted form rather than a short name.
            OBJ_obj2txt(dotted, sizeof dotted, object, 1);
            out += "OID.";
            out += dotted;
        }
        out += '=';
        out += renderValue(X509_NAME_ENTRY_get_data(entry));
    }
    return out;
}

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
}

// Certificates of a file's bytes; false when they are neither one DER
// certificate, nor PEM certificates, nor blank.
bool parseCertificates(std::string bytes, std::vector<Certificate>& out) {
    // A DER certificate begins with the SEQUENCE tag 0x30; a failed DER parse falls through to the
    // text path.
    if (!bytes.empty() && bytes[0] == '\x30') {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        X509* x509 = d2i_X509(nullptr, &p, long(bytes.size()));
        ERR_clear_error();
        if (x509) {
            out.emplace_back(x509);
            return true;
        }
    }
    // A file written from a zero-terminated text carries the zero with it.
    if (size_t zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
    if (isBlank(bytes)) return true;
    // Text-mode copies may end lines in CR CR LF; base64 needs no CR.
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\r'), bytes.end());
    bool ok = false;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    // Reads PEM certificates until the first read fails, so anything after the last certificate is
    // ignored; the result is true only when at least one was found.
    while (bio) {
        X509* x509 = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!x509) break;
        out.emplace_back(x509);
        ok = true;
    }
    // Leftover errors would be taken for the next TLS failure on this thread.
    ERR_clear_error();
    return ok;
}

bool readWholeFile(const std::string& path, std::string& bytes) {
    // Only a regular file is read, so a folder or a device at the path fails here.
    if (!isRegularFile(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end sets eof and failbit, not badbit, so only a real read error makes this
    // false.
    return !in.bad();
}

// "<8 lower-case hex digits>.<decimal>": the names OpenSSL looks up.
bool parseHashedName(const std::string& name, std::string& stem, unsigned long& number) {
    // At least ten characters guarantee a non-empty number after the dot, e.g. "1a2b3c4d.0".
    if (name.size() < 10 || name[8] != '.') return false;
    for (size_t i = 0; i < 8; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    const std::string digits = name.substr(9);
    // Nine digits at most keep the value below 10^9, so stoul cannot throw or overflow even with a
    // 32-bit unsigned long.
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    stem = name.substr(0, 8);
    number = std::stoul(digits);
    return true;
}

bool makeFolderWithParents(const std::string& folder) {
    if (isDirectory(folder)) return true;
    const size_t slash = folder.find_last_of(kPathSeparator);
    // The parents are made first; slash 0 is skipped so that "/x" does not recurse into an empty
    // path.
    if (slash != std::string::npos && slash > 0 && !makeFolderWithParents(folder.substr(0, slash)))
        return false;
    // EEXIST counts as success when a folder is there, for example one made by another process in
    // the meantime.
    return ::mkdir(folder.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(folder));
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write would otherwise repeat forever, so it fails like an error.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string pemText(X509* x509) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // An empty result tells writeHashed that serialising failed.
    if (!bio || PEM_write_bio_X509(bio.get(), x509) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(size));
}

// Writes the certificate under the first free "<stem>.<N>". The file is
// complete before its name appears (link fails rather than replaces), so
// readers never see half a certificate and concurrent adders never collide.
bool writeHashed(const std::string& folder, const Certificate& certificate) {
    const std::string pem = pemText(certificate.get());
    if (pem.empty()) return false;
    // The temporary file sits in the store folder so link stays on one file system, and its dotted
    // name never passes parseHashedName.
    std::string temporary = appendPath(folder, ".vexa-cert-XXXXXX");
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0) return false;
    bool written =
        writeAll(fd.get(), pem) && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
    bool linked = false;
    const std::string stem = certificate.subjectHashName();
    // Tries "<stem>.0", "<stem>.1" and so on; EEXIST moves to the next number, any other error
    // stops the search.
    for (unsigned n = 0; written && !linked && n < 100000; ++n) {
        const std::string name = appendPath(folder, stem + "." + std::to_string(n));
        if (::link(temporary.c_str(), name.c_str()) == 0) {
            linked = true;
        } else if (errno != EEXIST) {
            break;
        }
    }
    ::unlink(temporary.c_str());
    return linked;
}

}  // namespace

// The shared pointer calls X509_free once the last copy goes, which is why copies may share it.
Certificate::Certificate(X509* x509) : m_x509(x509, X509_free) {}

std::string Certificate::subjectName() const {
    return renderName(X509_get_subject_name(m_x509.get()));
}

std::string Certificate::sha1Thumbprint() const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // On failure the thumbprint is empty rather than a partial digest.
    if (X509_digest(m_x509.get(), EVP_sha1(), digest, &size) != 1) {
        ERR_clear_error();
        return {};
    }
    return hexText(digest, size, true);
}

std::string Certificate::encoded() const {
    unsigned char* der = nullptr;
    const int size = i2d_X509(m_x509.get(), &der);
    if (size < 0) {
        ERR_clear_error();
        return {};
    }
    std::string out(reinterpret_cast<const char*>(der), size_t(size));
    OPENSSL_free(der);
    return out;
}

std::string Certificate::subjectHashName() const {
    char name[16];
    (void)std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(m_x509.get()));
    return name;
}

CertificateStore::~CertificateStore() = default;

std::unique_ptr<CertificateStore> CertificateStore::openUserRoot(RootCertificateConsent& consent) {
    std::unique_ptr<CertificateStore> store(new CertificateStore);
    // A non-empty folder marks the root store; addNew refuses stores without one.
    store->m_folder = rootStoreFolder();
    store->m_consent = &consent;

    std::unique_ptr<DIR, DirClose> dir(::opendir(store->m_folder.c_str()));
    if (!dir) {
        // A missing folder opens as an empty store; any other opendir error gives null.
        if (errno == ENOENT) return store;
        return nullptr;
    }
    std::vector<std::pair<std::pair<std::string, unsigned long>, std::string>> names;
    // readdir returns null both at the end and on error, so errno is reset first to tell them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string stem;
        unsigned long number = 0;
        if (parseHashedName(entry->d_name, stem, number))
            names.push_back({{stem, number}, entry->d_name});
    }
    if (errno != 0) return nullptr;
    // The pairs sort by stem and then by the parsed number, so "x.10" follows "x.2".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string bytes;
        std::vector<Certificate> found;
        // A file that cannot be read or parsed is skipped and the others still load.
        if (readWholeFile(appendPath(store->m_folder, name.second), bytes) &&
            parseCertificates(std::move(bytes), found)) {
            store->m_certificates.insert(store->m_certificates.end(), found.begin(), found.end());
        }
    }
    return store;
}

std::unique_ptr<CertificateStore> CertificateStore::openFile(const std::string& path) {
    std::string bytes;
    if (!readWholeFile(path, bytes)) return nullptr;
    return openBytes(std::move(bytes));
}

std::unique_ptr<CertificateStore> CertificateStore::openBytes(std::string bytes) {
    std::unique_ptr<CertificateStore> store(new CertificateStore);
    if (!parseCertificates(std::move(bytes), store->m_certificates)) return nullptr;
    return store;
}

bool CertificateStore::addNew(const Certificate& certificate) {
    // A file store has no folder or consent, so it never accepts additions.
    if (m_folder.empty() || !m_consent) return false;
    const std::string encoding = certificate.encoded();
    if (encoding.empty()) return false;
    // Equality is by DER encoding, so an equal certificate is refused before the user is asked.
    for (const Certificate& present : m_certificates) {
        if (present.encoded() == encoding) return false;
    }
    if (!m_consent->confirmAdd(certificate.subjectName(), certificate.sha1Thumbprint()))
        return false;
    // The folder is created here only, so a missing root store folder appears with its first
    // certificate.
    if (!makeFolderWithParents(m_folder) || !writeHashed(m_folder, certificate)) return false;
    // The in-memory list grows only after the file exists, so a failed write leaves the store
    // unchanged.
    m_certificates.push_back(certificate);
    return true;
}

}  // namespace Vexa::platform
