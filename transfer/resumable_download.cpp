#include "transfer/resumable_download.h"

#include "transfer/shared_connections.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

#include "platform/files.h"
#include "platform/http.h"
#include "transfer/error_codes.h"
#include "transfer/state_file.h"
#include "transfer/text_utils.h"
#include "transfer/transfer_limits.h"

namespace Vexa {

using namespace transfer_internal;

namespace {

constexpr std::size_t kMaxEtagLength = 128;

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// HTTP dates are read with month names of three letters only; the full English names
// are read too, in any letter case.
std::string withShortMonthNames(std::string text) {
    static const char* const kMonths[12] = {"january",   "february", "march",    "april",
                                            "may",       "june",     "july",     "august",
                                            "september", "october",  "november", "december"};
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        if (end == i) {
            ++i;
            continue;
        }
        std::string word = text.substr(i, end - i);
        for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (const char* month : kMonths) {
            if (word.size() > 3 && word == month) {
                text.erase(i + 3, end - i - 3);
                end = i + 3;
                break;
            }
        }
        i = end;
    }
    return text;
}

// The date of a Last-Modified value (platform::parseHttpDate) as the
// seconds its calendar fields give in local time, which is how the state
// file has always recorded it. False when it cannot be read.
bool localTimeOfHttpDate(const std::string& value, int64_t& seconds) {
    const auto utc = time_t(platform::parseHttpDate(withShortMonthNames(value)));
    if (utc == -1) return false;
    std::tm fields{};
    if (!gmtime_r(&utc, &fields)) return false;
    fields.tm_isdst = 0;
    // mktime reads the time zone state, which glibc guards with a lock of
    // its own that race detectors cannot see; several transfers parse
    // headers at once.
    static std::mutex timeZoneMutex;
    std::lock_guard<std::mutex> lock(timeZoneMutex);
    seconds = static_cast<int64_t>(std::mktime(&fields));
    return true;
}

// The tag as the header gives it: trimmed, one leading quote skipped, the
// first run of non-blank characters (capped), a closing quote dropped.
std::string etagOf(std::string value) {
    trimSpaces(value);
    std::size_t start = !value.empty() && value[0] == '"' ? 1 : 0;
    std::size_t end = start;
    while (end < value.size() && end - start < kMaxEtagLength && !isBlank(value[end])) ++end;
    std::string tag = value.substr(start, end - start);
    if (!tag.empty() && tag.back() == '"') tag.pop_back();
    return tag;
}

// Header names are case-insensitive (HTTP/2 sends them in lower case).
bool headerNamed(const std::string& line, const char* name, std::string& rest) {
    const size_t n = std::strlen(name);
    if (line.size() < n || ::strncasecmp(line.c_str(), name, n) != 0) return false;
    rest = line.substr(n);
    return true;
}

// Start of "Content-Range: bytes <start>-<end>/<size>"; -1 when absent or odd.
int64_t contentRangeStart(const platform::HttpRequest& request) {
    const std::optional<std::string> header = request.header("Content-Range");
    if (!header) return -1;
    std::string rest;
    if (!matchPrefix(*header, "bytes ", rest)) return -1;
    const char* text = rest.c_str();
    if (!std::isdigit(static_cast<unsigned char>(*text))) return -1;
    char* end = nullptr;
    const long long start = std::strtoll(text, &end, 10);
    return *end == '-' ? start : -1;
}

}  // namespace

int64_t parseRetryAfter(const std::string& value, int64_t now) {
    size_t begin = value.find_first_not_of(" \t");
    size_t end = value.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) return -1;
    const std::string text = value.substr(begin, end - begin + 1);
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 9) return kMaxRetryAfter;  // far beyond the cap anyway
        return std::min<int64_t>(std::strtoll(text.c_str(), nullptr, 10), kMaxRetryAfter);
    }
    const auto date = time_t(platform::parseHttpDate(text));
    if (date == time_t(-1)) return -1;
    return std::min<int64_t>(std::max<int64_t>(int64_t(date) - now, 0), kMaxRetryAfter);
}

int64_t retryAfterOf(const platform::HttpRequest& request) {
    const long code = request.status();
    if (code != 429 && code != 503) return -1;
    const std::optional<std::string> header = request.header("Retry-After");
    if (!header) return -1;
    return parseRetryAfter(*header, int64_t(std::time(nullptr)));
}

int parseResponseHeaders(const std::string& headers, long status, int64_t& timestamp,
                         std::string& etag, std::string& statusLine) {
    if (status == 404) return -404;
    // Interim answers (100 Continue) and a proxy's answer to CONNECT come
    // first: only the last answer's lines count.
    std::stringbuf in(headers, std::ios::in);
    std::string line;
    std::string rest;
    std::string tag;
    int64_t date = 0;
    bool hasTag = false, hasDate = false;
    while (readLine(in, line) == LineRead::Line) {
        if (matchPrefix(line, "HTTP", rest)) {
            if (status != 200) statusLine = line;
            hasTag = hasDate = false;
        } else if (headerNamed(line, "ETag:", rest)) {
            tag = etagOf(rest);
            hasTag = true;
        } else if (headerNamed(line, "Last-Modified:", rest)) {
            hasDate = localTimeOfHttpDate(rest, date) || hasDate;
        }
    }
    if (status != 200) return -1;
    if (hasTag) etag = tag;
    if (hasDate) timestamp = date;
    return int(hasTag) + int(hasDate);
}

ResumableDownload::ResumableDownload(const std::string& path, const std::string& url,
                                     bool resumable, platform::HttpRequest* handle)
    : url(url),
      path(path),
      stateFileName(resumable ? path + kStateFileSuffix : std::string()),
      m_request(handle) {}

ResumableDownload::~ResumableDownload() {
    m_target.close();
    if (m_state.is_open()) m_state.close();
    if (ownsStateFile && !m_stateDeferred && finished <= 0 && !stateFileName.empty())
        platform::deleteFile(stateFileName);
}

platform::HttpRequest* ResumableDownload::freshRequest() {
    if (!m_request) {
        m_ownedHandle = std::make_unique<platform::HttpRequest>();
        m_request = m_ownedHandle.get();
    }
    if (!m_request->reset()) {
        // Never fetched without verification or the protocol limits.
        extraMessage = "the network library refused a required setting";
        return nullptr;
    }
    return m_request;
}

int ResumableDownload::run(platform::HttpRequest& request) {
    return connections ? connections->perform({&request, lowSpeedTime}) : request.perform();
}

void ResumableDownload::watchStop(platform::HttpRequest& request) {
    if (!keepRunning) return;
    // Asked about once a second even while nothing arrives.
    request.onWatch([this](int64_t) { return keepRunning->load(); });
}

int ResumableDownload::fetchHeaders(int64_t& remoteTimestamp, int64_t& remoteLength,
                                    std::string& remoteEtag) {
    platform::HttpRequest* request = freshRequest();
    if (!request) return kTransferHeadFailed;
    std::string headerText;
    request->setUrl(url);
    request->setHeadOnly();
    request->onHeader([&headerText](const char* data, size_t bytes) {
        headerText.append(data, bytes);
        return bytes;
    });
    request->setLowSpeed(kLowSpeedLimit, lowSpeedTime);
    if (timeoutSeconds > 0) request->setTimeout(timeoutSeconds);
    watchStop(*request);
    if (run(*request) != platform::HttpResult::kOk)
        return request->proxyWantsPassword() ? kTransferProxyPassword : kTransferHeadFailed;

    // The exact 64-bit size; -1 when the answer carried none.
    const int64_t size = request->contentLength();
    const long code = request->status();
    int64_t parsedTimestamp = 0;
    std::string parsedEtag;
    const int parsed =
        parseResponseHeaders(headerText, code, parsedTimestamp, parsedEtag, extraMessage);
    if (parsed == -404) return kTransferNotFound;
    if (parsed < 0) {
        retryAfter = retryAfterOf(*request);
        return kTransferBadStatus;
    }
    remoteTimestamp = parsedTimestamp;
    remoteLength = static_cast<int64_t>(size);
    remoteEtag = parsedEtag;
    return kTransferOk;
}

int ResumableDownload::checkRemote() {
    int64_t remoteTimestamp = 0;
    int64_t remoteLength = 0;
    std::string remoteEtag;
    const int result = fetchHeaders(remoteTimestamp, remoteLength, remoteEtag);
    if (result != kTransferOk) return result;
    if (finished > 0 && !etag.empty()) {
        if (remoteEtag != etag || remoteLength < length) return kTransferRemoteChanged;
        // A record claiming more than the file's size cannot be resumed;
        // it falls through to a fresh start.
        if (finished <= length) return kTransferOk;
    }
    etag = remoteEtag;
    timestamp = remoteTimestamp;
    length = remoteLength;
    finished = 0;
    return kTransferOk;
}

bool ResumableDownload::openTarget(std::ios::openmode mode) {
    m_target.close();
    // Unbuffered: a chunk is handed to the file system by the one write that
    // takes it, so "flushed" needs no second call and no copy.
    m_target.pubsetbuf(nullptr, 0);
    // Never through a link planted at the target's name.
    return platform::openWithoutFollowing(m_target, path, mode | std::ios::binary);
}

void ResumableDownload::openTargetAfresh() {
    clearStateRecord();
    // The target an earlier prepare opened afresh is still empty (only
    // perform writes, and it closes the target when done) and stays in use:
    // opening it again with truncation makes ext4 (auto_da_alloc) write the
    // file back when it is closed, which costs more than a small file.
    if (m_target.is_open() && m_targetAfresh) return;
    m_targetAfresh = openTarget(std::ios::out | std::ios::trunc);
}

int ResumableDownload::prepare() {
    extraMessage.clear();
    if (stateFileName.empty()) return status = kTransferNoStateFile;
    int result = openStateFile();
    if (result != kTransferOk) return status = result;
    m_fresh = !(length > 0 && finished > 0 && !etag.empty() && finished <= length);
    m_freshAdopted = false;
    m_noLength = false;
    if (m_fresh) {
        // Nothing to resume: the GET alone tells the size and tag, which
        // saves a round trip per file. A record without a size cannot vouch
        // for the bytes it counts either.
        etag.clear();
        timestamp = 0;
        length = 0;
        finished = 0;
        openTargetAfresh();
        return kTransferOk;
    }
    result = checkRemote();
    if (result != kTransferOk) return status = result;
    if (maxBytes >= 0 && length > maxBytes) {
        extraMessage = "the server announces " + std::to_string(length) + " bytes, at most " +
                       std::to_string(maxBytes) + " expected";
        return status = kTransferTooLarge;
    }

    if (finished > 0) {
        m_targetAfresh = false;
        using Pos = std::filebuf::pos_type;
        const Pos failed(std::filebuf::off_type(-1));
        if (openTarget(std::ios::in | std::ios::out)) {
            const Pos end = m_target.pubseekoff(0, std::ios::end, std::ios::out);
            if (end != failed && std::streamoff(end) >= finished &&
                m_target.pubseekpos(Pos(finished), std::ios::out) != failed)
                return kTransferOk;
            m_target.close();
        }
        return status = kTransferStateMismatch;
    }
    // Whether this open worked is perform's question.
    openTargetAfresh();
    return kTransferOk;
}

ResumableDownload::BodyVerdict ResumableDownload::judgeStatus() const {
    const long code = m_request->status();
    if (code == 200)
        return m_requestedFrom == 0 ? BodyVerdict::Accepted : BodyVerdict::RestartFromZero;
    if (code == 206 && m_requestedFrom > 0 && contentRangeStart(*m_request) == m_requestedFrom)
        return BodyVerdict::Accepted;
    if (code == 412) return BodyVerdict::RemoteChanged;
    return BodyVerdict::Refused;
}

bool ResumableDownload::adoptFreshAnswer() {
    if (!m_fresh || m_freshAdopted) return true;
    m_freshAdopted = true;
    const int64_t size = m_request->contentLength();
    if (size < 0) {
        m_noLength = true;  // as a header-only answer without a size: 1006
        return false;
    }
    length = static_cast<int64_t>(size);
    std::string statusLine;
    int64_t parsedTimestamp = 0;
    std::string parsedEtag;
    if (parseResponseHeaders(m_responseHeaders, 200, parsedTimestamp, parsedEtag, statusLine) >=
        0) {
        etag = parsedEtag;
        timestamp = parsedTimestamp;
    }
    if (maxBytes >= 0 && length > maxBytes) {
        m_tooLarge = true;
        return false;
    }
    return true;
}

size_t ResumableDownload::onResponseHeader(const char* data, size_t bytes) {
    // A header block starts again after an interim answer (100 Continue).
    if (bytes >= 5 && std::strncmp(data, "HTTP/", 5) == 0) m_responseHeaders.clear();
    m_responseHeaders.append(data, bytes);
    return bytes;
}

size_t ResumableDownload::onBodyData(const char* data, size_t bytes) {
    // Only the answer asked for may reach the target: an error page written
    // there would be counted as file bytes.
    if (m_verdict == BodyVerdict::Unchecked) m_verdict = judgeStatus();
    if (m_verdict != BodyVerdict::Accepted) return 0;
    if (!adoptFreshAnswer()) return 0;
    // Never more than the file can be: neither past the bound the caller
    // knows nor past the size the server announced (an endless body).
    const int64_t after = finished + static_cast<int64_t>(bytes);
    if ((maxBytes >= 0 && after > maxBytes) || (length > 0 && after > length)) {
        m_tooLarge = true;
        return 0;
    }

    // Chunks are gathered and handed to the file system together: HTTP/2
    // delivers a frame (8 KiB from nginx) at a time, and a write and a
    // record per frame would cost more than the transfer. A slow transfer
    // still writes and records what it has every fifth of a second.
    m_pending.append(data, bytes);
    finished += static_cast<int64_t>(bytes);
    if (progressCounter) progressCounter->store(finished, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if ((m_pending.size() >= kGatherBytes || now - m_lastFlush >= kGatherTime) && !flushPending())
        return 0;
    if (progressHook) progressHook(2, 0, progressHookUser);
    return bytes;
}

bool ResumableDownload::flushPending() {
    m_lastFlush = std::chrono::steady_clock::now();
    if (m_pending.empty()) return true;
    const auto size = static_cast<std::streamsize>(m_pending.size());
    std::streamsize written = m_target.sputn(m_pending.data(), size);
    if (written < 0 || m_target.pubsync() != 0) written = 0;
    // A short write (disk full) ends the transfer (HttpResult::kWriteError): neither
    // finished nor the record counts bytes that are not there.
    finished -= static_cast<int64_t>(size - written);
    m_pending.clear();
    if (written != size && progressCounter)
        progressCounter->store(finished, std::memory_order_relaxed);
    // The bytes that complete the file need no record: completion deletes
    // it, and without it an interruption only costs those bytes.
    if (written > 0 && length > 0 && finished != length) writeStateFile();
    return written == size;
}

int ResumableDownload::requestBody(const std::vector<std::string>& headers) {
    platform::HttpRequest* request = freshRequest();
    if (!request) return platform::HttpResult::kFailedInit;
    request->setUrl(url);
    request->onBody([this](const char* data, size_t bytes) { return onBodyData(data, bytes); });
    m_responseHeaders.clear();
    request->onHeader(
        [this](const char* data, size_t bytes) { return onResponseHeader(data, bytes); });
    request->setLowSpeed(kLowSpeedLimit, lowSpeedTime);
    if (timeoutSeconds > 0) request->setTimeout(timeoutSeconds);
    watchStop(*request);
    if (finished > 0) request->setFirstByte(finished);
    if (!headers.empty()) request->setHeaders(headers);
    // A target started afresh is at byte 0 already.
    if (finished > 0) m_target.pubseekpos(std::filebuf::pos_type(finished), std::ios::out);
    m_requestedFrom = finished;
    m_verdict = BodyVerdict::Unchecked;
    m_pending.clear();

    int code = run(*request);
    // What arrived before the end (a stop, a cut) is kept for a resume.
    if (!flushPending() && code == platform::HttpResult::kOk)
        code = platform::HttpResult::kWriteError;
    // An answer without body bytes (or refused by the request before them,
    // as a 200 to a range request is) is judged here.
    if (m_verdict == BodyVerdict::Unchecked && request->status() != 0) m_verdict = judgeStatus();
    // A fresh answer with no body (an empty file) is adopted here.
    if (m_verdict == BodyVerdict::Accepted && code == platform::HttpResult::kOk) adoptFreshAnswer();
    return code;
}

int ResumableDownload::perform() {
    status = kTransferInProgress;
    extraMessage.clear();
    retryAfter = -1;
    m_verdict = BodyVerdict::Unchecked;
    const int prepared = prepare();
    if (prepared != kTransferOk) return prepared;
    if (!m_target.is_open()) return status = kTransferFileError;

    std::vector<std::string> ifMatch;
    // A weak tag never satisfies If-Match: sending it would only earn a 412.
    const bool weak = etag.compare(0, 2, "W/") == 0;
    if (!etag.empty() && !weak) ifMatch.push_back("If-Match: \"" + etag + "\"");

    int result = kTransferOk;
    if (m_fresh || length != finished) {
        result = requestBody(ifMatch);
        if (m_verdict == BodyVerdict::RestartFromZero) {
            // The server ignored the range and offers the whole file.
            finished = 0;
            if (progressCounter) progressCounter->store(0, std::memory_order_relaxed);
            m_targetAfresh = false;  // it holds bytes: truncated below
            openTargetAfresh();
            result = m_target.is_open() ? requestBody(ifMatch) : int(kTransferFileError);
        }
    }
    m_target.close();

    if (m_tooLarge) {
        m_tooLarge = false;
        extraMessage =
            "the body ran past " + std::to_string(length > 0 ? length : maxBytes) + " bytes";
        return status = kTransferTooLarge;
    }
    if (m_noLength) {
        extraMessage = "the answer carries no Content-Length";
        if (finished == 0) platform::deleteFile(path);  // nothing was written into it
        return status = kTransferRemoteChanged;
    }
    if (m_verdict == BodyVerdict::RemoteChanged || m_verdict == BodyVerdict::Refused) {
        const long http = m_request->status();
        extraMessage = "Body request answered with HTTP status " + std::to_string(http);
        retryAfter = retryAfterOf(*m_request);
        result =
            m_verdict == BodyVerdict::RemoteChanged ? kTransferRemoteChanged : kTransferBadStatus;
        // A fresh GET is also the question whether the file exists at all.
        if (m_fresh && http == 404) result = kTransferNotFound;
    }
    // A proxy that wants a password is no fault of the server's: said as such.
    if (result > kTransferOk && result < kTransferInProgress && m_request->proxyWantsPassword()) {
        extraMessage = "the proxy answered the tunnel request with HTTP status 407";
        result = kTransferProxyPassword;
    }
    // A fresh transfer refused before its first byte leaves nothing: the
    // empty target made for it goes too.
    if (result != kTransferOk && m_fresh && finished == 0) platform::deleteFile(path);
    if (result != kTransferOk) return status = result;
    if (length != finished) return status = kTransferRemoteChanged;

    if (m_state.is_open()) m_state.close();
    if (ownsStateFile && !m_stateDeferred) platform::deleteFile(stateFileName);
    m_stateDeferred = false;
    return status = kTransferOk;
}

int ResumableDownload::reset() {
    extraMessage.clear();
    timestamp = 0;
    etag.clear();
    length = 0;
    finished = 0;
    if (m_target.is_open()) m_target.close();
    // The record goes first: it must never count bytes of a deleted target.
    // Emptied rather than kept, so the next prepare starts from byte 0.
    clearStateRecord();
    platform::deleteFile(path);
    status = kTransferInProgress;
    return kTransferOk;
}

int downloadFile(const char* path, const char* url, bool resumable, long timeoutSeconds,
                 const std::atomic<bool>* keepRunning, int64_t maxBytes,
                 SharedConnections* connections) {
    if (!path || !url) return kErrorInvalidInput;
    ResumableDownload download(path, url, resumable, nullptr);
    download.connections = connections;
    download.lowSpeedTime = kLowSpeedTimeSeconds;
    download.timeoutSeconds = timeoutSeconds;
    download.keepRunning = keepRunning;
    if (maxBytes > 0) download.maxBytes = maxBytes;
    int code = download.perform();
    if (code == kTransferRemoteChanged && (!keepRunning || keepRunning->load())) {
        // The bytes on disk belong to a file the server no longer has:
        // retrying with the old tag can only fail again, so start afresh once.
        download.reset();
        code = download.perform();
    }
    if (code == kTransferTooLarge) {
        // Bytes that can never be the file are not kept for a resume.
        removeTransfer(path);
        return kErrorInvalidFile;
    }
    return mapTransferCode(code);
}

void removeTransfer(const std::string& path) {
    platform::deleteFile(path + kStateFileSuffix);
    platform::deleteFile(path);
}

int discardDownload(const std::string& path) {
    ResumableDownload download(path, std::string(), true, nullptr);
    const int result = download.removeStateFile();
    if (result == kTransferOk) download.reset();
    return result;
}

}  // namespace Vexa
