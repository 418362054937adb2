// The transfer state file: a seven-line record beside the target that lets
// the next run continue where this one stopped.

#include "transfer/state_file.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "platform/files.h"
#include "transfer/error_codes.h"
#include "transfer/resumable_download.h"
#include "transfer/text_utils.h"

namespace Vexa {

using namespace transfer_internal;

namespace {

// "%llu" and "%u" as the record is read: leading blanks and a sign are taken
// as scanf takes them; anything that does not scan leaves the field alone.
void scanUnsigned64(const std::string& text, int64_t& field) {
    unsigned long long value = 0;
    if (std::sscanf(text.c_str(), "%llu", &value) == 1) field = static_cast<int64_t>(value);
}

void scanLow32(const std::string& text, int64_t& field) {
    unsigned value = 0;
    if (std::sscanf(text.c_str(), "%u", &value) == 1)
        field =
            static_cast<int64_t>((static_cast<uint64_t>(field) & 0xFFFFFFFF00000000ULL) | value);
}

void appendUnsigned(std::string& out, int64_t value) {
    char digits[24];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(value)).ptr;
    out.append(digits, end);
}

}  // namespace

void ResumableDownload::openState(std::ios::openmode mode) {
    if (platform::openWithoutFollowing(*m_state.rdbuf(), stateFileName, mode))
        m_state.clear();
    else
        m_state.setstate(std::ios::failbit);
}

int ResumableDownload::openStateFile() {
    if (stateFileName.empty()) return kTransferNoStateFile;
    if (!m_state.is_open()) {
        // Still nothing recorded since an earlier call found no file.
        if (m_stateDeferred) return kTransferOk;
        if (platform::pathMissing(stateFileName)) {
            // A missing file is a new transfer. It is created with the first
            // record: creating and deleting it around every small file costs
            // more than the transfer (ext4 slows every following creation in
            // the folder while deleted inodes are recent).
            m_stateDeferred = true;
            m_stateSize = 0;
            ownsStateFile = true;
            return kTransferOk;
        }
        m_state.clear();
        openState(std::ios::in | std::ios::out | std::ios::binary);
        if (!m_state.is_open()) {
            m_state.clear();
            return kTransferFileError;
        }
    }
    m_state.clear();
    const std::streamoff size = m_state.rdbuf()->pubseekoff(0, std::ios::end, std::ios::in);
    if (size <= 0) {
        m_stateSize = 0;
        ownsStateFile = true;
        return kTransferOk;
    }
    m_stateSize = static_cast<uint64_t>(size);
    // Seven short lines: a larger record is damaged and is not read through.
    if (size > std::streamoff(kMaxStateFileBytes) || readStateFile() == kTransferStateMismatch) {
        ownsStateFile = false;
        m_state.close();
        m_stateSize = 0;
        return kTransferStateMismatch;
    }
    ownsStateFile = true;
    return kTransferOk;
}

int ResumableDownload::readStateFile() {
    m_state.clear();
    m_state.seekg(0);
    std::streambuf& in = *m_state.rdbuf();
    std::string line;
    std::string value;
    const LineRead first = readLine(in, line);
    if (first == LineRead::End || !matchPrefix(line, kStateFileHeader, value))
        return kTransferStateMismatch;
    if (first == LineRead::TooLong) return kTransferOk;

    while (readLine(in, line) == LineRead::Line) {
        if (matchPrefix(line, "URL:", value)) {
            if (value != url) return kTransferStateMismatch;
        } else if (matchPrefix(line, "Path:", value)) {
            if (value != platform::pathForRecords(path)) return kTransferStateMismatch;
        } else if (matchPrefix(line, "Length:", value)) {
            scanUnsigned64(value, length);
        } else if (matchPrefix(line, "Timestamp:", value)) {
            scanLow32(value, timestamp);
        } else if (matchPrefix(line, "ETag:", value)) {
            etag = value;
        } else if (matchPrefix(line, "Finished:", value)) {
            scanUnsigned64(value, finished);
        }
    }
    return kTransferOk;
}

int ResumableDownload::writeStateFile() {
    if (!m_state.is_open()) {
        if (!m_stateDeferred) return -1;
        m_state.clear();
        openState(std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        if (!m_state.is_open()) {
            m_state.clear();
            return -1;  // tried again with the next record
        }
        m_stateDeferred = false;
        m_stateSize = 0;
    }
    std::string& record = m_record;
    record.clear();
    record.append(kStateFileHeader).append("\nURL:").append(url);
    record.append("\nPath:").append(platform::pathForRecords(path)).append("\nLength:");
    appendUnsigned(record, length);
    record.append("\nTimestamp:");
    appendUnsigned(record, timestamp);
    record.append("\nETag:").append(etag).append("\nFinished:");
    appendUnsigned(record, finished);

    // Emptied before a shorter record is written: an interruption in between
    // leaves a record that knows nothing, never a mix of two.
    if (record.size() < m_stateSize) clearStateRecord();
    m_state.clear();
    m_state.seekp(0);
    m_state.write(record.data(), static_cast<std::streamsize>(record.size()));
    m_state.flush();
    m_stateSize = std::max<uint64_t>(m_stateSize, record.size());
    return 0;
}

int ResumableDownload::removeStateFile() {
    return platform::deleteFile(path + kStateFileSuffix) ? kTransferOk : kTransferFileError;
}

void ResumableDownload::clearStateRecord() {
    if (!m_state.is_open() || m_stateSize == 0) return;
    m_state.clear();
    m_state.flush();
    if (!platform::truncateFile(stateFileName)) {
        // Reopening with truncation gives the same empty, open file.
        m_state.close();
        m_state.clear();
        openState(std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    }
    m_stateSize = 0;
}

}  // namespace Vexa
