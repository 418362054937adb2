#include "update/back_off.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "transfer/installation_files.h"
#include "transfer/local_record.h"

namespace Vexa {

namespace {

constexpr int64_t kLongestBackOff = 86400;
constexpr size_t kMaxServers = 64;
// kMaxServers lines of a server and a time each: anything larger was not
// written here and is read as no record.
constexpr size_t kMaxRecordBytes = size_t(64) * 1024;

// "scheme://host[:port]" of a URL, in lower case; empty when it has none.
std::string serverOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    const size_t end = url.find_first_of("/?#", scheme + 3);
    std::string server = url.substr(0, end);
    std::transform(server.begin(), server.end(), server.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return server.find_first_of(" \t\r\n") == std::string::npos ? server : std::string();
}

std::map<std::string, int64_t> readRecord(const std::string& path) {
    std::map<std::string, int64_t> record;
    std::string text;
    if (!readLocalRecord(path, kMaxRecordBytes, text)) return record;
    std::istringstream in(text);
    std::string line;
    while (record.size() < kMaxServers && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string server;
        long long until = 0;
        if (fields >> server >> until && until > 0) record[server] = until;
    }
    return record;
}

}  // namespace

int64_t backOffUntil(const std::string& installDir, const std::string& url, int64_t now) {
    const std::string server = serverOf(url);
    if (installDir.empty() || server.empty()) return 0;
    const auto record = readRecord(platform::appendPath(installDir, kBackOffName));
    const auto found = record.find(server);
    // A time further away than the cap was not written by this program
    // under this clock (a planted record, a clock set back): honouring it,
    // even capped from now, would stop the checks for good.
    if (found == record.end() || found->second <= now || found->second > now + kLongestBackOff)
        return 0;
    return found->second;
}

bool recordBackOff(const std::string& installDir, const std::string& url, int64_t until) {
    const std::string server = serverOf(url);
    if (installDir.empty() || server.empty()) return false;
    const std::string path = platform::appendPath(installDir, kBackOffName);
    auto record = readRecord(path);
    record[server] = std::min(until, int64_t(std::time(nullptr)) + kLongestBackOff);
    std::string text;
    for (const auto& [name, time] : record) text += name + " " + std::to_string(time) + "\n";
    return platform::replaceFileWhole(path, text, 0644);
}

}  // namespace Vexa
