#pragma once
// What a published tree tells the servers and caches in front of it. The
// version answer, the key statement and the pictures keep their names from
// version to version, so caches may keep them only briefly (the answer
// decides what clients install); a package folder never changes once
// published (a new version is a new folder), so edges may keep it for a
// year. Nothing may be transformed on the way (compression on the fly
// weakens entity tags and drops ranges), and "update_info.php" is static
// text that no PHP ever runs.
//
// writeServerRules writes one snippet per supported server into a folder
// beside the tree (never into it):
//   nginx.conf     location blocks, included in the tree's server block
//   apache.conf    included in the tree's VirtualHost (needs mod_headers)
//   lighttpd.conf  included after Debian's defaults (needs mod_setenv)
#include <string>

#include "tools/publish/publisher.h"

namespace VexaPublish {

// The answer's default lifetime in caches, in seconds.
inline constexpr int kDefaultAnswerMaxAge = 60;

// The folder the rules of a site go to unless told otherwise: "<site>-server-rules".
std::string defaultRulesDir(const std::string& siteDir);

// Writes the rules, each file replaced whole. answerMaxAge >= 0.
Result writeServerRules(const std::string& rulesDir, int answerMaxAge);

// The order in which a published site reaches replicated storage, as lines
// "<phase> <path relative to the site>": phase 1 everything but the version
// answer (package folders, pictures, key statement), phase 2 the answer. A
// client never sees an answer before its package and pictures are there.
std::string uploadOrder(const std::string& siteDir);

}  // namespace VexaPublish
