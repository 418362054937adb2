/*
 * Keeps a local file in step with a URL through a conditional GET. readTag loads the entity tag
 * and Last-Modified value kept beside the file, and refreshFile sends them as validators. The
 * onHeader and onBody callbacks fill one Exchange that lives on refreshFile's stack for the length
 * of the request. Afterwards the size overflow, the transfer result and the status are judged in
 * that order. Only a 200 replaces the file, and the new tag record is written after it.
 */
#include "transfer/file_refresh.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "transfer/error_codes.h"
#include "transfer/local_record.h"
#include "transfer/shared_connections.h"
#include "transfer/transfer_limits.h"

namespace Vexa {

namespace {

struct Tag {
    std::string etag;      // as the server sent it, quotes included
    std::string modified;  // the Last-Modified value as sent
};

// Returns an empty tag when the record is absent, unreadable or over 1024 bytes; lines without
// either prefix are skipped, and a repeated key keeps its last value.
Tag readTag(const std::string& path) {
    Tag tag;
    // Two lines of at most a header value each; a larger record is damaged.
    std::string text;
    if (!readLocalRecord(path, 1024, text)) return tag;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("etag=", 0) == 0) tag.etag = line.substr(5);
        if (line.rfind("modified=", 0) == 0) tag.modified = line.substr(9);
    }
    return tag;
}

struct Exchange {
    std::string body;
    int64_t maxBytes = 0;
    bool tooLarge = false;
    Tag tag;
    const std::atomic<bool>* keepRunning = nullptr;
    const platform::HttpRequest* request = nullptr;
};

// Matches name case-insensitively against the line's start, so name must be given in lower case,
// with the colon right after it; returns the value trimmed, so the line ETag: "x1" followed by CR
// LF gives "x1" with its quotes.
std::string headerValue(const std::string& line, const char* name) {
    const size_t n = std::char_traits<char>::length(name);
    if (line.size() <= n || line[n] != ':') return std::string();
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::string();
    std::string value = line.substr(n + 1);
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

size_t onHeader(Exchange* x, const char* data, size_t n) {
    const std::string line(data, n);
    // A new answer (after a redirect or a 100) starts its own headers.
    if (line.rfind("HTTP/", 0) == 0) x->tag = Tag{};
    // Values of 256 bytes or more are dropped, keeping the tag record at most 526 bytes (5+255+1
    // plus 9+255+1), well under readTag's 1024.
    if (std::string v = headerValue(line, "etag"); !v.empty() && v.size() < 256) x->tag.etag = v;
    if (std::string v = headerValue(line, "last-modified"); !v.empty() && v.size() < 256)
        x->tag.modified = v;
    return n;
}

// Returning 0 instead of n makes the request abort; with maxBytes 1000, 900 bytes held and a
// 200-byte chunk, 1100 exceeds the limit.
size_t onBody(Exchange* x, const char* data, size_t n) {
    if (x->request->status() != 200) return n;  // a refusal's page is no part of the file
    if (int64_t(x->body.size() + n) > x->maxBytes) {
        x->tooLarge = true;
        return 0;
    }
    x->body.append(data, n);
    return n;
}

}  // namespace

RefreshResult refreshFile(const std::string& path, const std::string& url, int64_t maxBytes,
                          long timeoutSeconds, const std::atomic<bool>* keepRunning,
                          SharedConnections* connections) {
    RefreshResult result;
    const std::string tagPath = path + kFileTagSuffix;
    // A tag speaks only for the file it was kept with.
    const Tag kept = platform::isRegularFile(path) ? readTag(tagPath) : Tag{};
    platform::HttpRequest request;
    if (!request.reset()) {
        result.code = kErrorNetwork;
        return result;
    }
    std::vector<std::string> headers;
    if (!kept.etag.empty()) headers.push_back("If-None-Match: " + kept.etag);
    if (!kept.modified.empty()) headers.push_back("If-Modified-Since: " + kept.modified);
    Exchange x;
    x.maxBytes = maxBytes;
    x.keepRunning = keepRunning;
    x.request = &request;
    request.setUrl(url);
    request.setHeaders(headers);
    request.onHeader([&x](const char* data, size_t n) { return onHeader(&x, data, n); });
    request.onBody([&x](const char* data, size_t n) { return onBody(&x, data, n); });
    // Returning false stops the transfer once *keepRunning turns false; a null keepRunning never
    // stops it.
    request.onWatch([&x](int64_t) { return !x.keepRunning || x.keepRunning->load(); });
    request.setTimeout(timeoutSeconds);
    const int done =
        connections ? connections->perform({&request, kLowSpeedTimeSeconds}) : request.perform();
    const long status = request.status();
    // Checked before done, since the abort from onBody also makes perform fail and would otherwise
    // read as a network error.
    if (x.tooLarge) {
        result.code = kErrorInvalidFile;
        return result;
    }
    if (done != platform::HttpResult::kOk) {
        result.code = request.proxyWantsPassword() ? kErrorProxyPassword : kErrorNetwork;
        return result;
    }
    if (status == 304) return result;
    if (status == 404) {
        result.code = kErrorRemoteMissing;
        return result;
    }
    if (status != 200) {
        result.code = kErrorHttpStatus;
        return result;
    }
    // The file first, then its tag: a tag never vouches for other bytes.
    platform::deleteFile(tagPath);
    // If this write fails, the tag has already been removed, so the next refresh is unconditional.
    if (!platform::replaceFileWhole(path, x.body, 0644)) {
        result.code = kErrorDiskIo;
        return result;
    }
    result.changed = true;
    // Written only when the server sent a validator; a failed write is ignored and only costs a
    // full download next time.
    if (!x.tag.etag.empty() || !x.tag.modified.empty())
        (void)platform::replaceFileWhole(
            tagPath, "etag=" + x.tag.etag + "\nmodified=" + x.tag.modified + "\n", 0644);
    return result;
}

}  // namespace Vexa
