#include "transfer/local_record.h"

#include "platform/files.h"

namespace Vexa {

bool readLocalRecord(const std::string& path, std::size_t maxBytes, std::string& bytes) {
    bytes.clear();
    platform::FileIdentity opened;
    const bool read = platform::readRegularFile(
        path,
        [&](const char* data, std::size_t size) {
            // The size as opened decides before a byte is kept; a file that
            // grows meanwhile is still cut off at the limit.
            if (opened.size < 0 || std::size_t(opened.size) > maxBytes ||
                bytes.size() + size > maxBytes)
                return false;
            bytes.append(data, size);
            return true;
        },
        opened);
    if (!read) bytes.clear();
    return read;
}

bool localRecordFits(const std::string& path, std::size_t maxBytes) {
    platform::FileIdentity identity;
    return platform::regularFileIdentity(path, identity) && identity.size >= 0 &&
           std::size_t(identity.size) <= maxBytes;
}

}  // namespace Vexa
