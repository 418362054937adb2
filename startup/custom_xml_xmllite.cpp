// The Windows build's reader of "custom.xml" (no expat there): for now it
// reads no user name, so needInfo.lst names none.
#include "startup/custom_xml.h"

namespace Vexa {

std::string userNameFromCustomXml(std::istream&) {
    return {};
}

}  // namespace Vexa
