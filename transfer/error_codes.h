#pragma once
// User-facing error codes with their English (log) and Chinese (GBK, shown
// to the user) texts, and the mapping from raw transfer codes.

#include <cstdint>
#include <string>

namespace Vexa {

enum ErrorCode : int {
    kErrorOk = 0,
    kErrorSystem = 1,
    kErrorInvalidInput = 2,
    kErrorOpenFile = 3,
    kErrorIllegalData = 4,
    kErrorIllegalOperation = 5,
    kErrorFileNotFound = 6,
    kErrorFileExists = 7,
    kErrorDiskIo = 8,
    kErrorCompress = 9,
    kErrorNetworkUnavailable = 10,
    kErrorNetwork = 11,
    kErrorInvalidFile = 12,
    kErrorBufferFiles = 13,
    kErrorRemoteMissing = 14,
    kErrorHttpStatus = 15,
    kErrorRemoteChanged = 16,
    kErrorUndefined = 17,
    // A release that is not the maker's, or older than one accepted, or
    // expired, or offered over a weaker transport; never retried.
    kErrorReleaseRefused = 18,
    // A good release not offered to this installation yet (a staged
    // rollout) or halted: it behaves as if it had the newest version.
    kErrorReleaseWithheld = 19,
    // The maker's release, refused because its statement has expired by
    // this computer's clock.
    kErrorReleaseExpired = 20,
    // The maker's release, refused because it was published more than a day
    // after this computer's time: the clock is behind.
    kErrorClockWrong = 21,
    // The server's certificate is not valid yet, or no longer, by this
    // computer's clock (the connection is refused, as for any bad certificate).
    kErrorCertificateNotYetValid = 22,
    kErrorCertificateExpired = 23,
    // The proxy answered the tunnel request with 407: it wants a user name
    // and password in the proxy URL, or refused the ones given. Not the
    // server's fault, so not said as a network failure.
    kErrorProxyPassword = 24,
};

// Whether a code's reason depends on this computer's clock, so that the
// date it shows is worth telling beside the text.
bool concernsClock(int code);

// The error code of a connection refused for its certificate, from the
// verification's result (platform::HttpRequest::certificateResult): a
// certificate not yet valid or expired has its own; anything else is
// kErrorNetwork.
int mapCertificateFailure(long verifyResult);

// The text shown for `code` (column as errorText's: 1 the Chinese); for a
// code whose reason depends on the clock, followed by the date this
// computer shows at `now` (seconds since 1970, local time) and the advice
// to set it right.
std::string shownErrorText(int code, int64_t now, unsigned column = 1);

// Raw results of a transfer (TransferCode). Values 1 to 999 are request
// results (platform::HttpResult, numbered as libcurl's codes).
enum TransferCode : int {
    kTransferOk = 0,
    kTransferInProgress = 1000,     // value of `status` while running; never returned
    kTransferFileError = 1001,      // a file could not be opened, created or deleted
    kTransferStateMismatch = 1002,  // the record or partial file does not fit
    kTransferHeadFailed = 1003,     // the header-only request failed
    kTransferNotFound = 1004,       // status 404
    kTransferBadStatus = 1005,      // any other unaccepted status
    kTransferRemoteChanged = 1006,  // entity tag or length changed
    kTransferNoStateFile = 1007,    // no state file name
    kTransferTooLarge = 1008,  // more bytes than the file can be (maxBytes or the announced size)

    kTransferProxyPassword = 1024,  // the proxy answered CONNECT with 407
};

// Raw transfer code to error code: 0->0, 1001->3, 1002->13, 1003->11,
// 1004->14, 1005->15, 1006->16, 1007->5, 1008->12, 1024->24, other >=1000
// -> 17, below -> 11.
int mapTransferCode(int code);

// Column 0 English, any other column the Chinese (GBK) text. Negative codes
// show their absolute value, codes above 17 the text of 17 (except 18 to 24,
// the release's, the clock's and the proxy's, which have their own). The texts live
// for the whole run.
const char* errorText(int code, unsigned column);

// The English text; usable as the logger's status translator.
const char* errorTextEnglish(int code);
const char* errorTextEnglish(int code, void* user);

}  // namespace Vexa
