#include "transfer/file_refresh.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/files.h"
#include "platform/proxy.h"
#include "platform/trust_store.h"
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
    CURL* curl = nullptr;
};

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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::string line(data, size * count);
    // A new answer (after a redirect or a 100) starts its own headers.
    if (line.rfind("HTTP/", 0) == 0) x->tag = Tag{};
    if (std::string v = headerValue(line, "etag"); !v.empty() && v.size() < 256) x->tag.etag = v;
    if (std::string v = headerValue(line, "last-modified"); !v.empty() && v.size() < 256)
        x->tag.modified = v;
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    long status = 0;
    (void)curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return n;  // a refusal's page is no part of the file
    if (int64_t(x->body.size() + n) > x->maxBytes) {
        x->tooLarge = true;
        return 0;
    }
    x->body.append(data, n);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* x = static_cast<const Exchange*>(user);
    return x->keepRunning && !x->keepRunning->load() ? 1 : 0;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

RefreshResult refreshFile(const std::string& path, const std::string& url, int64_t maxBytes,
                          long timeoutSeconds, const std::atomic<bool>* keepRunning,
                          SharedConnections* connections) {
    RefreshResult result;
    const std::string tagPath = path + kFileTagSuffix;
    // A tag speaks only for the file it was kept with.
    const Tag kept = platform::isRegularFile(path) ? readTag(tagPath) : Tag{};
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl || !platform::resetRequest(curl.get())) {
        result.code = kErrorNetwork;
        return result;
    }
    std::unique_ptr<curl_slist, ListFree> headers;
    for (const std::string& h :
         {kept.etag.empty() ? std::string() : "If-None-Match: " + kept.etag,
          kept.modified.empty() ? std::string() : "If-Modified-Since: " + kept.modified}) {
        if (h.empty()) continue;
        curl_slist* more = curl_slist_append(headers.get(), h.c_str());
        if (!more) {
            result.code = kErrorNetwork;
            return result;
        }
        (void)headers.release();
        headers.reset(more);
    }
    Exchange x;
    x.maxBytes = maxBytes;
    x.keepRunning = keepRunning;
    CURL* c = curl.get();
    x.curl = c;
    (void)curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    (void)curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    (void)curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    (void)curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    (void)curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    (void)curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    (void)curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    (void)curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    (void)curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    (void)curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
    const auto done = CURLcode(connections ? connections->perform({c, kLowSpeedTimeSeconds})
                                           : curl_easy_perform(c));
    long status = 0;
    (void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (x.tooLarge) {
        result.code = kErrorInvalidFile;
        return result;
    }
    if (done != CURLE_OK) {
        result.code = platform::proxyWantsPassword(c) ? kErrorProxyPassword : kErrorNetwork;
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
    if (!platform::replaceFileWhole(path, x.body, 0644)) {
        result.code = kErrorDiskIo;
        return result;
    }
    result.changed = true;
    if (!x.tag.etag.empty() || !x.tag.modified.empty())
        (void)platform::replaceFileWhole(
            tagPath, "etag=" + x.tag.etag + "\nmodified=" + x.tag.modified + "\n", 0644);
    return result;
}

}  // namespace Vexa
