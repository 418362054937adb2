#include "startup/local_files.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/files.h"
#include "platform/network.h"
#include "startup/globals.h"

namespace Vexa {

namespace {

// The XML reader (rapidxml inside Boost.PropertyTree) recurses once per
// element level while parsing, converting and freeing the tree, so a file
// nested a few thousand levels deep exhausts the stack. No configuration
// nests anywhere near this deep.
constexpr int kMaxXmlNesting = 256;

// False when elements in text nest deeper than limit. The scan follows the
// reader's own tokens (names, quoted attribute values, comments, CDATA,
// processing instructions, DOCTYPE with its bracketed subset) up to the
// point where the reader would stop; wherever it loses track, every '<'
// left is counted as one more level, so it never says less than the reader
// would reach.
bool xmlNestingWithin(const std::string& text, int limit) {
    // The reader sees the text up to its first NUL.
    const std::size_t n = std::min(text.size(), text.find('\0'));
    std::size_t i = 0;
    int depth = 0;
    const auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
    const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    const auto isNameChar = [&](char c) {
        return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?';
    };
    const auto isAttributeNameChar = [&](char c) {
        return c != '\0' && !isSpace(c) && std::strchr("/<>=?!", c) == nullptr;
    };
    const auto skipPast = [&](const char* end) {
        const std::size_t found = text.find(end, i);
        if (found == std::string::npos || found >= n) return false;
        i = found + std::strlen(end);
        return true;
    };
    const auto lostTrack = [&] {
        const auto rest = std::count(text.begin() + std::ptrdiff_t(std::min(i, n)),
                                     text.begin() + std::ptrdiff_t(n), '<');
        return depth + rest <= limit;
    };

    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    for (;;) {
        while (isSpace(at(i))) ++i;
        if (depth > 0) {
            while (at(i) != '\0' && at(i) != '<') ++i;  // character data
        } else if (at(i) == '\0') {
            return true;  // the end of a document
        }
        if (at(i) != '<') return lostTrack();
        if (depth > 0 && at(i + 1) == '/') {  // closing tag
            i += 2;
            while (isNameChar(at(i))) ++i;
            while (isSpace(at(i))) ++i;
            if (at(i) != '>') return lostTrack();
            ++i;
            --depth;
            continue;
        }
        ++i;
        if (at(i) == '?') {  // declaration or processing instruction
            ++i;
            if (!skipPast("?>")) return lostTrack();
            continue;
        }
        if (at(i) == '!') {
            if (at(i + 1) == '-' && at(i + 2) == '-') {
                i += 3;
                if (!skipPast("-->")) return lostTrack();
            } else if (text.compare(i, 8, "![CDATA[") == 0) {
                i += 8;
                if (!skipPast("]]>")) return lostTrack();
            } else if (text.compare(i, 8, "!DOCTYPE") == 0 && isSpace(at(i + 8))) {
                i += 9;
                while (at(i) != '>') {
                    if (at(i) == '\0') return lostTrack();
                    if (at(i++) != '[') continue;
                    for (int brackets = 1; brackets > 0; ++i) {
                        if (at(i) == '\0') return lostTrack();
                        if (at(i) == '[') ++brackets;
                        if (at(i) == ']') --brackets;
                    }
                }
                ++i;
            } else {
                ++i;
                while (at(i) != '>') {
                    if (at(i) == '\0') return lostTrack();
                    ++i;
                }
                ++i;
            }
            continue;
        }
        const std::size_t name = i;  // an element
        while (isNameChar(at(i))) ++i;
        if (i == name) return lostTrack();
        while (isSpace(at(i))) ++i;
        while (isAttributeNameChar(at(i))) {
            while (isAttributeNameChar(at(i))) ++i;
            while (isSpace(at(i))) ++i;
            if (at(i) != '=') return lostTrack();
            ++i;
            while (isSpace(at(i))) ++i;
            const char quote = at(i);
            if (quote != '"' && quote != '\'') return lostTrack();
            ++i;
            while (at(i) != '\0' && at(i) != quote) ++i;
            if (at(i) != quote) return lostTrack();
            ++i;
            while (isSpace(at(i))) ++i;
        }
        if (at(i) == '>') {
            ++i;
            if (++depth > limit) return false;
        } else if (at(i) == '/' && at(i + 1) == '>') {
            i += 2;
        } else {
            return lostTrack();
        }
    }
}

}  // namespace

std::string readUserName(const std::string& path) {
    if (!platform::pathExists(path)) return {};
    namespace pt = boost::property_tree;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) return {};
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        if (!xmlNestingWithin(text, kMaxXmlNesting)) return {};
        std::istringstream in(text);
        pt::ptree tree;
        pt::read_xml(in, tree);
        std::string result;
        for (const auto& child : tree.get_child("Configs")) {
            if (child.first != "CurLoginInUserName" || child.second.empty()) continue;
            result = child.second.get<std::string>("<xmlattr>.Username");
        }
        return result;
    } catch (const pt::ptree_error&) {
        // A damaged or foreign file says nothing about the user.
        return {};
    }
}

InstalledVersionInfo readInstalledVersion(const std::string& path) {
    InstalledVersionInfo info;
    std::ifstream in(path);
    if (!in) return info;
    std::string line;
    while (std::getline(in, line)) {
        // The list may come with CR LF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.rfind('=');
        const std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
        if (key == "version")
            info.version = int32_t(std::atoi(value.c_str()));
        else if (key == "version_str")
            info.text = value;
    }
    return info;
}

std::string machineIdString() {
    std::string id;
    for (uint8_t byte : platform::firstAdapterHardwareAddress()) id += std::to_string(byte);
    if (id.empty()) id = std::to_string(int32_t(std::time(nullptr)));
    return id;
}

std::string needInfoText(const std::string& machineId, const std::string& userName, int32_t version,
                         const std::string& versionText) {
    // Written as text on the original platform, whose line-end translation
    // turned each "\r\n" into CR CR LF; the application reads that form.
    const char* const kEnd = "\r\r\n";
    return "MAC=" + machineId + kEnd + "UserName=" + userName + kEnd +
           "Version=" + std::to_string(version) + kEnd + "Version_Str=" + versionText + kEnd +
           "source=" + std::to_string(kChannel) + kEnd;
}

bool writeNeedInfo(const std::string& path) {
    const std::string text =
        needInfoText(machineIdString(), currentUserName, installedVersion, installedVersionStr);
    std::FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) return false;
    // A short write (a full disk) is a failure the caller reports.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

bool writeLoginSource(const std::string& folder) {
    const std::string path = platform::appendPath(folder, "LoginSource.txt");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::string channel = std::to_string(kChannel);
    const bool ok = std::fwrite(channel.data(), 1, channel.size(), f) == channel.size();
    return std::fclose(f) == 0 && ok;
}

bool isUsablePicture(const std::string& p) {
    if (!platform::isRegularFile(p)) return false;
    std::ifstream in(p, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    const std::string start(head, size_t(in.gcount()));
    // BMP and GIF as the server is meant to send them; PNG and JPEG because
    // the windows load pictures by their contents, not their names.
    for (const char* signature : {"BM", "GIF87a", "GIF89a", "\x89PNG\r\n\x1a\n", "\xFF\xD8\xFF"}) {
        if (start.compare(0, std::strlen(signature), signature) == 0) return true;
    }
    return false;
}

}  // namespace Vexa
