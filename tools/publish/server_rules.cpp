/*
 * Produces, for an update site, the web-server snippets that set how long caches may keep each
 * path, and the order in which the site is uploaded. One regular expression splits paths into
 * those whose contents change under the same name (update_check/, SJSM/, keys.txt), which get a
 * short max-age, and all others, which get a year and "immutable". Each server's text is built
 * from that pattern and the two header values. writeServerRules writes all three snippets into one
 * folder. uploadOrder lists the site so that the version answer comes last.
 */
#include "tools/publish/server_rules.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace VexaPublish {

namespace {

// Paths whose names stay while their contents change between versions.
constexpr const char* kShortLivedPattern = "^/(update_check/|SJSM/|keys\\.txt)";

// For example, maxAge 60 gives "public, max-age=60, no-transform". The no-transform keeps caches
// in front of the server from recompressing files.
std::string shortLived(int maxAge) {
    return "public, max-age=" + std::to_string(maxAge) + ", no-transform";
}
// 31536000 seconds is 365 days. This suits package folders because their contents never change
// under the same path.
constexpr const char* kImmutable = "public, max-age=31536000, immutable, no-transform";

// The pattern is anchored at "^/". nginx tries regex locations before the plain "location /"
// prefix block, so matching paths take the short lifetime and every other path falls through to
// the immutable one.
std::string nginxRules(int maxAge) {
    return "# Cache rules of a Vexa update tree, written by vexa-publish: include in the\n"
           "# tree's server block (it replaces a plain \"location /\").\n"
           "# add_header without \"always\": refusals (404) are never kept for long.\n"
           "location ~ " +
           std::string(kShortLivedPattern) +
           " {\n"
           "    try_files $uri =404;\n"
           "    add_header Cache-Control \"" +
           shortLived(maxAge) +
           "\";\n"
           "}\n"
           "location / {\n"
           "    try_files $uri =404;\n"
           "    add_header Cache-Control \"" +
           kImmutable +
           "\";\n"
           "}\n";
}

// Apache cannot negate a LocationMatch, so the second block repeats the alternatives of
// kShortLivedPattern inside a negative lookahead. Any change to that pattern must be made in both
// places, or a path would get both headers or neither.
std::string apacheRules(int maxAge) {
    return "# Cache rules of a Vexa update tree, written by vexa-publish: include in the\n"
           "# tree's VirtualHost (a2enmod headers).\n"
           "# The version answer is static text: no PHP ever runs.\n"
           "<Files \"update_info.php\">\n"
           "    SetHandler default-handler\n"
           "    ForceType text/plain\n"
           "</Files>\n"
           "# Entity tags and ranges survive only without compression on the fly.\n"
           "SetEnv no-gzip 1\n"
           "# \"Header set\" touches successful answers only: refusals are never kept long.\n"
           "<LocationMatch \"" +
           std::string(kShortLivedPattern) +
           "\">\n"
           "    Header set Cache-Control \"" +
           shortLived(maxAge) +
           "\"\n"
           "</LocationMatch>\n"
           "<LocationMatch \"^/(?!update_check/|SJSM/|keys\\.txt)\">\n"
           "    Header set Cache-Control \"" +
           kImmutable +
           "\"\n"
           "</LocationMatch>\n";
}

// The conditions form one else-chain, so only the first match applies. The error-handler URL is
// tested first and sets nothing, so refused requests get no Cache-Control.
std::string lighttpdRules(int maxAge) {
    return "# Cache rules of a Vexa update tree, written by vexa-publish: include after\n"
           "# Debian's defaults (include \"/path/to/lighttpd.conf\").\n"
           "# The version answer \"update_info.php\" is static text: serve .php as a file.\n"
           "static-file.exclude-extensions := ( \".fcgi\", \".pl\", \".py\" )\n"
           "server.modules += ( \"mod_setenv\" )\n"
           "# Response headers go on every answer, refusals too: errors pass through\n"
           "# a handler of their own that sets none, so a 404 is never kept long.\n"
           "server.error-handler = \"/.vexa-refused\"\n"
           "$HTTP[\"url\"] == \"/.vexa-refused\" {\n"
           "}\n"
           "else $HTTP[\"url\"] =~ \"" +
           std::string(kShortLivedPattern) +
           "\" {\n"
           "    setenv.set-response-header = ( \"Cache-Control\" => \"" +
           shortLived(maxAge) +
           "\" )\n"
           "}\n"
           "else $HTTP[\"url\"] =~ \"^/\" {\n"
           "    setenv.set-response-header = ( \"Cache-Control\" => \"" +
           kImmutable +
           "\" )\n"
           "}\n";
}

}  // namespace

// Only trailing slashes are stripped, and a lone "/" is kept. For example, "/srv/site/" gives
// "/srv/site-server-rules", which keeps the rules outside the tree.
std::string defaultRulesDir(const std::string& siteDir) {
    std::string site = siteDir;
    while (site.size() > 1 && site.back() == '/') site.pop_back();
    return site + "-server-rules";
}

Result writeServerRules(const std::string& rulesDir, int answerMaxAge) {
    Result result;
    std::error_code ec;
    // Errors are ignored here. A folder that cannot be made shows up as a failed write just below.
    fs::create_directories(rulesDir, ec);
    const fs::path dir(rulesDir);
    // The writes are joined by ||, so they stop at the first failure. Files written before it stay
    // replaced.
    if (!Vexa::platform::replaceFileWhole((dir / "nginx.conf").string(), nginxRules(answerMaxAge),
                                          0644) ||
        !Vexa::platform::replaceFileWhole((dir / "apache.conf").string(), apacheRules(answerMaxAge),
                                          0644) ||
        !Vexa::platform::replaceFileWhole((dir / "lighttpd.conf").string(),
                                          lighttpdRules(answerMaxAge), 0644)) {
        result.error = "cannot write the server rules into " + rulesDir;
        return result;
    }
    result.ok = true;
    return result;
}

std::string uploadOrder(const std::string& siteDir) {
    std::vector<std::string> first;
    std::error_code ec;
    // A missing or unreadable site yields no entries, because the error goes to ec rather than
    // being thrown.
    for (const auto& e : fs::directory_iterator(siteDir, ec)) {
        const std::string name = e.path().filename().string();
        // Half-built publications are never uploaded.
        if (name == "update_check" || name.rfind(".publish-", 0) == 0) continue;
        first.push_back(e.is_directory() ? name + "/" : name);
    }
    // The rollout statements beside the answer are read with it: they go
    // before it, like the packages.
    for (const auto& e : fs::directory_iterator(fs::path(siteDir) / "update_check", ec)) {
        const std::string name = e.path().filename().string();
        // Only regular files named rollout-* are listed. Other entries in update_check are neither
        // listed nor uploaded, apart from the answer in phase 2.
        if (name.rfind("rollout-", 0) == 0 && e.is_regular_file())
            first.push_back("update_check/" + name);
    }
    // The sort is plain byte order. For example, SJSM/, keys.txt, pkg2/ and
    // update_check/rollout-5.txt come out in that order, with uppercase before lowercase.
    std::sort(first.begin(), first.end());
    std::string order;
    for (const std::string& p : first) order += "1 " + p + "\n";
    // This line is always written last, whether or not the answer file exists yet.
    order += "2 update_check/update_info.php\n";
    return order;
}

}  // namespace VexaPublish
