#pragma once
// Holds records back and writes them later into another logger, in the
// order they were made: a transfer lane logs its item here so that the
// task can write each item's records together, in list order, however the
// lanes' work interleaves.

#include <cstdint>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace Vexa {

class DeferredLogger : public Logger {
public:
    int32_t log(int32_t level, int32_t funCode, int32_t userId, const char* message, int32_t status,
                const char* methodName, int32_t line) override;
    int32_t log_stat(int32_t recordId, int32_t status) override;

    // Writes every held record into target (its record numbers mapped to
    // target's), then forgets them. One thread at a time.
    void replayInto(Logger* target);
    bool empty() const { return records.empty(); }

private:
    struct Record {
        bool closing = false;  // a log_stat of the record numbered ref
        int32_t ref = 0;       // own number (log) or the closed one (log_stat)
        int32_t level = 0, funCode = 0, userId = 0, status = 0, line = 0;
        std::string message;
        std::string method;
    };
    std::vector<Record> records;
    int32_t next = 0;
};

}  // namespace Vexa
