// The Windows side of platform/pager.h: a Windows console has no pager that
// every system has (more.com reads the console's code page, not the text's),
// so long texts are printed directly and the console's own scroll-back
// serves to read them.
#include "platform/pager.h"

namespace Vexa::platform {

std::string pagerCommand() {
    return {};
}

bool runPager(const std::string& command, const std::string& text) {
    (void)command;
    (void)text;
    return false;
}

}  // namespace Vexa::platform
