#include "startup/local_files.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/files.h"
#include "platform/network.h"
#include "startup/globals.h"

namespace Vexa {

std::string readUserName(const std::string& path) {
    if (!platform::pathExists(path)) return {};
    namespace pt = boost::property_tree;
    try {
        pt::ptree tree;
        pt::read_xml(path, tree);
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

std::string needInfoText(const std::string& machineId, const std::string& userName,
                         int32_t version, const std::string& versionText) {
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
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return true;
}

bool writeLoginSource(const std::string& folder) {
    const std::string path = platform::appendPath(folder, "LoginSource.txt");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::string channel = std::to_string(kChannel);
    const bool ok = std::fwrite(channel.data(), 1, channel.size(), f) == channel.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace Vexa
