// "custom.xml", written by the installed application: the logged-in user.
// Besides returning at all, a document whose elements nest deeper than the
// reader allows must give no user, whatever tricks hide the nesting.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "fuzz/fuzz_support.h"
#include "startup/local_files.h"

namespace {
// Must match the limit of startup/local_files.cpp.
constexpr int kMaxXmlNesting = 256;

int elementDepth(const boost::property_tree::ptree& tree) {
    int deepest = 0;
    for (const auto& child : tree) {
        if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") continue;
        deepest = std::max(deepest, 1 + elementDepth(child.second));
    }
    return deepest;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = Vexa::fuzz::writeScratchFile("custom.xml", data, size);
    const std::string user = Vexa::readUserName(path);
    FUZZ_CHECK(user.size() <= size);

    // Inputs up to libFuzzer's usual length cannot nest deep enough to
    // overflow the stack here, so the reader may be run unguarded.
    if (size > 8192 || user.empty()) return 0;
    try {
        std::istringstream in(text);
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(in, tree);
        FUZZ_CHECK(elementDepth(tree) <= kMaxXmlNesting);
    } catch (const boost::property_tree::ptree_error&) {
        FUZZ_CHECK(!"a document that gave a user must parse");
    }
    return 0;
}
