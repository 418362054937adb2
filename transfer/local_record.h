#pragma once
// The bounded reader of the small records the program keeps (or finds) on
// disk: back-off times, the release record, the identity, transfer states,
// the installed list's version, custom.xml. A record is read whole only when
// it fits its limit; a larger one is refused from its size, unread, so no
// damaged or planted file can cost more than the limit in memory or time.

#include <cstddef>
#include <string>

namespace Vexa {

// The bytes of the regular file at path (a link at the path is not
// followed) when it holds at most maxBytes; false when it is missing, no
// regular file, unreadable or larger (then bytes is empty), as for any
// damaged record.
[[nodiscard]] bool readLocalRecord(const std::string& path, std::size_t maxBytes,
                                   std::string& bytes);

// Whether the path is a regular file (a link not followed) of at most
// maxBytes, for records too large to hold whole that are then read as a
// stream (the installed list, custom.xml).
[[nodiscard]] bool localRecordFits(const std::string& path, std::size_t maxBytes);

}  // namespace Vexa
