#include "startup/local_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/files.h"
#include "platform/network.h"
#include "startup/custom_xml.h"
#include "startup/product.h"
#include "transfer/local_record.h"
#include "update/file_list.h"

namespace Vexa {

std::string readUserName(const std::string& path) {
    // The application writes a few lines: a larger file is damaged.
    if (!localRecordFits(path, kMaxCustomXmlBytes)) return {};
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    // A damaged or foreign file says nothing about the user.
    return userNameFromCustomXml(file);
}

InstalledVersionInfo readInstalledVersion(const std::string& path) {
    InstalledVersionInfo info;
    // No list the server could send is larger: damaged, as an unreadable one.
    if (!localRecordFits(path, kMaxFileListBytes)) return info;
    std::ifstream in(path);
    if (!in) return info;
    const ListVersion listed = readListVersion(in);
    info.version = listed.number;
    info.text = listed.text;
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

namespace {
std::string needInfoOf(const RunContext& context) {
    return needInfoText(machineIdString(), context.userName, context.installedVersion,
                        context.installedVersionText);
}
}  // namespace

bool writeNeedInfo(const std::string& path, const RunContext& context) {
    const std::string text = needInfoOf(context);
    // Never through a link planted at the file's name.
    std::FILE* f = platform::createForWriting(path);
    if (!f) return false;
    // A short write (a full disk) is a failure the caller reports.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

bool writeNeedInfo(const platform::FolderPin& folder, const RunContext& context) {
    return folder.writeFile(kNeedInfoName, needInfoOf(context), 0644);
}

bool writeLoginSource(const std::string& folder) {
    const std::string path = platform::appendPath(folder, kLoginSourceName);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::string channel = std::to_string(kChannel);
    const bool ok = std::fwrite(channel.data(), 1, channel.size(), f) == channel.size();
    return std::fclose(f) == 0 && ok;
}

bool writeLoginSource(const platform::FolderPin& folder) {
    return folder.writeFile(kLoginSourceName, std::to_string(kChannel), 0644);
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
