// "custom.xml", written by the installed application: the logged-in user.
// Boost.PropertyTree (rapidxml) read it before expat did and stands as the
// reference: expat accepts only well-formed XML, which rapidxml reads too,
// so every user the reader finds, rapidxml finds alike (up to white space
// in the value, see below). And a document that gives a user nests at most
// kMaxCustomXmlNesting levels.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "fuzz/fuzz_support.h"
#include "startup/custom_xml.h"
#include "startup/local_files.h"

namespace {

namespace pt = boost::property_tree;

int elementDepth(const pt::ptree& tree) {
    int deepest = 0;
    for (const auto& child : tree) {
        if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") continue;
        deepest = std::max(deepest, 1 + elementDepth(child.second));
    }
    return deepest;
}

// XML turns tabs and line breaks written inside attribute values into
// blanks, rapidxml keeps them; written as character references both keep
// them. Compared without any white space, the values must agree.
std::string withoutWhiteSpace(const std::string& value) {
    std::string out;
    for (const char c : value)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// A character reference into the block that stands for the bytes from 0x80
// on (U+D700..U+D77F, UTF-8 ED 9C xx / ED 9D xx) comes out as that byte.
bool namesTheByteBlock(const std::string& value) {
    return value.find("\xED\x9C") != std::string::npos ||
           value.find("\xED\x9D") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const std::string user = Vexa::userNameFromCustomXml(in);
    FUZZ_CHECK(user.size() <= size);
    // The same through the file, as the start-up sequence reads it.
    const std::string path = Vexa::fuzz::writeScratchFile("custom.xml", data, size);
    FUZZ_CHECK(Vexa::readUserName(path) == user);

    // Inputs up to libFuzzer's usual length cannot nest deep enough to
    // overflow the stack in rapidxml, so it may run unguarded.
    if (size > 8192 || user.empty()) return 0;
    pt::ptree tree;
    std::string reference;
    try {
        std::istringstream again(text);
        pt::read_xml(again, tree);
        for (const auto& child : tree.get_child("Configs")) {
            if (child.first != "CurLoginInUserName" || child.second.empty()) continue;
            reference = child.second.get<std::string>("<xmlattr>.Username");
        }
    } catch (const pt::ptree_error&) {
        FUZZ_CHECK(!"a document that gave a user must give one to rapidxml too");
    }
    FUZZ_CHECK(elementDepth(tree) <= Vexa::kMaxCustomXmlNesting);
    if (!namesTheByteBlock(reference))
        FUZZ_CHECK(withoutWhiteSpace(reference) == withoutWhiteSpace(user));
    return 0;
}
