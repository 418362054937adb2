/*
 * Holds each log and log_stat call as a record in a vector and later replays them into another
 * logger in the same order. Each held record gets its own number from next, and replay maps those
 * numbers to the ones the target hands out, so that each closing reaches the record it closes.
 */
#include "update/deferred_logger.h"

#include <unordered_map>

namespace Vexa {

int32_t DeferredLogger::log(int32_t level, int32_t funCode, int32_t userId, const char* message,
                            int32_t status, const char* methodName, int32_t line) {
    Record r;
    // Numbers start at 1, which leaves 0 free to mean a record that cannot be closed.
    r.ref = ++next;
    r.level = level;
    r.funCode = funCode;
    r.userId = userId;
    r.status = status;
    r.line = line;
    r.message = message ? message : "";
    r.method = methodName ? methodName : "";
    records.push_back(std::move(r));
    // Only a record without status can be closed later, as with any logger.
    return status == kNoStatus ? next : 0;
}

int32_t DeferredLogger::log_stat(int32_t recordId, int32_t status) {
    // 0 is what log returns for a record that already has its status, so there is nothing to close
    // and nothing is held.
    if (recordId == 0) return status;
    Record r;
    r.closing = true;
    r.ref = recordId;
    r.status = status;
    records.push_back(std::move(r));
    return status;
}

void DeferredLogger::replayInto(Logger* target) {
    std::unordered_map<int32_t, int32_t> numbers;
    for (const Record& r : records) {
        if (r.closing) {
            const auto found = numbers.find(r.ref);
            // A closing whose number was not logged through this object before goes to the target
            // as record 0.
            target->log_stat(found == numbers.end() ? 0 : found->second, r.status);
        } else {
            numbers[r.ref] = target->log(r.level, r.funCode, r.userId, r.message.c_str(), r.status,
                                         r.method.c_str(), r.line);
        }
    }
    records.clear();
}

}  // namespace Vexa
