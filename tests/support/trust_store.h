#pragma once
// The client's per-user trust store, set up for a test.

#include "tests/support/temp_dir.h"

#include <optional>
#include <string>

namespace vexa::test {

// Copies the PEM certificate in pemFile into folder (made if missing) in
// OpenSSL's hashed-folder form: "<X509_subject_name_hash as %08lx>.<n>", n
// being 0 or, when that name holds a different certificate, the next free
// number. A file that already holds the same certificate is reused.
// Returns the path written; throws std::runtime_error when the PEM cannot be
// read or the file cannot be written. Not synchronised: one thread per folder.
std::string installHashedCertificate(const std::string& folder, const std::string& pemFile);

// Points XDG_DATA_HOME at a fresh temporary folder for the object's life and
// makes the client's store folder "$XDG_DATA_HOME/vexa/ROOT" in it (empty).
// XDG_STATE_HOME goes into the same folder, so that what a run keeps per
// user (the installer's log, an unfinished installation's folder) stays the
// test's own. The destructor restores the previous values (or unsets them)
// and removes the folder. Changes the process environment: construct and destroy it on the
// test's thread while no other thread reads the environment.
class ScopedTrustStore {
public:
    ScopedTrustStore();
    ~ScopedTrustStore();
    ScopedTrustStore(const ScopedTrustStore&) = delete;
    ScopedTrustStore& operator=(const ScopedTrustStore&) = delete;

    // The temporary XDG_DATA_HOME.
    const std::string& dataHome() const { return m_home.path(); }
    // "$XDG_DATA_HOME/vexa/ROOT", the folder to give CURLOPT_CAPATH.
    const std::string& rootFolder() const { return m_root; }
    // installHashedCertificate(rootFolder(), pemFile).
    std::string install(const std::string& pemFile) const;

private:
    TempDir m_home{"vexa-xdg-"};
    std::string m_root;
    std::optional<std::string> m_previous;
    std::optional<std::string> m_previousState;
};

}  // namespace vexa::test
