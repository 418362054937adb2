#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "transfer/error_codes.h"
#include "update/digest_record.h"
#include "update/file_list.h"
#include "update/md5.h"
#include "update/updater.h"

namespace Vexa {

namespace {

constexpr int32_t kLineCheckLocalFiles = 537;
constexpr int32_t kLineCheckLocalFilesShort = 601;

enum class Outcome { Pending, Folder, Missing, Unreadable, Hashed };

struct Slot {
    std::string path;
    const std::string* item = nullptr;  // as listed, the digest record's key
    Outcome outcome = Outcome::Pending;
    std::string digest;
    bool recordable = false;  // entry goes into the new digest record
    DigestRecord::Entry entry;
};

// Hashes the listed files on as many threads as there are cores while the
// caller consumes the results strictly in list order. Only the digests are
// kept, so memory stays flat whatever the file sizes. With a digest record,
// a file whose identity is unchanged since it was recorded is not read.
class ParallelHasher {
public:
    ParallelHasher(std::vector<Slot>& slots, const DigestRecord* record)
        : slots(slots), record(record), nowSeconds(platform::wallClockNs() / 1000000000) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const size_t workers = std::min<size_t>(cores, slots.size());
        for (size_t i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    }
    ~ParallelHasher() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            next = slots.size();  // nothing more is taken
        }
        for (auto& t : threads) t.join();
    }

    // Blocks until slot i is done; slot i never moves afterwards.
    const Slot& wait(size_t i) {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return slots[i].outcome != Outcome::Pending; });
        return slots[i];
    }

private:
    void work() {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Slots settled before the hashers started (folder entries)
                // are never touched: the consumer reads them without waiting.
                while (next < slots.size() && slots[next].outcome != Outcome::Pending) ++next;
                if (next >= slots.size()) return;
                i = next++;
            }
            Outcome outcome = Outcome::Pending;
            std::string digest;
            bool recordable = false;
            DigestRecord::Entry entry;
            platform::FileIdentity identity;
            if (record && platform::regularFileIdentity(slots[i].path, identity)) {
                if (const DigestRecord::Entry* known =
                        record->find(*slots[i].item, identity, nowSeconds)) {
                    outcome = Outcome::Hashed;
                    digest = known->md5;
                    entry = *known;
                    recordable = true;
                }
            }
            if (outcome == Outcome::Pending) {
                const int64_t start = platform::wallClockNs();
                if (!platform::pathExists(slots[i].path)) {
                    outcome = Outcome::Missing;
                } else if (!md5OfFile(slots[i].path, digest, &entry.identity)) {
                    outcome = Outcome::Unreadable;
                } else {
                    outcome = Outcome::Hashed;
                    entry.md5 = digest;
                    entry.hashedAt = start / 1000000000;
                    recordable = record && DigestRecord::settled(entry.identity, start);
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                slots[i].digest = std::move(digest);
                slots[i].recordable = recordable;
                slots[i].entry = std::move(entry);
                slots[i].outcome = outcome;
            }
            done.notify_all();
        }
    }

    std::vector<Slot>& slots;
    const DigestRecord* record;
    const int64_t nowSeconds;
    std::mutex mutex;
    std::condition_variable done;
    size_t next = 0;
    std::vector<std::thread> threads;
};

}  // namespace

int Updater::checkLocalFiles(const std::string& folder, const std::vector<FileItem*>& input,
                             std::atomic<uint32_t>* counter, std::vector<FileItem*>& output) {
    return checkLocalFilesEach(folder, input, counter, int(output.size()),
                               [&](FileItem* item) { output.push_back(item); });
}

int Updater::checkLocalFilesEach(const std::string& folder, const std::vector<FileItem*>& input,
                                 std::atomic<uint32_t>* counter, int outputSize,
                                 const std::function<void(FileItem*)>& onOutput) {
    int32_t result = 0;
    MethodTrace trace(logger, "Vexa::Updater::checkLocalFiles", kLineCheckLocalFiles, &result,
                      kLevelEntry, "localDir=%s, input list size=%d, output list size=%d",
                      folder.c_str(), int(input.size()), outputSize);

    // Folder entries are settled at once; only files go to the hashers.
    std::vector<Slot> slots(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        slots[i].path = itemLocalPath(folder, input[i]->path);
        slots[i].item = &input[i]->path;
        if (input[i]->md5 == kFolderDigest) slots[i].outcome = Outcome::Folder;
    }
    // Only the installation keeps a digest record: the download folder holds
    // a few fresh files that are hashed anyway.
    const bool recorded = !localDir.empty() && folder == localDir;
    const std::string recordPath = platform::appendPath(folder, kDigestRecordName);
    const DigestRecord previous = recorded ? DigestRecord::load(recordPath) : DigestRecord{};
    DigestRecord next;
    ParallelHasher hasher(slots, recorded ? &previous : nullptr);

    for (size_t i = 0; i < input.size(); ++i) {
        FileItem* item = input[i];
        const Slot& slot = hasher.wait(i);
        switch (slot.outcome) {
            case Outcome::Folder:
            case Outcome::Missing:
                onOutput(item);
                break;
            case Outcome::Unreadable:
                logStatusMessage(logger, kLevelError, "Vexa::Updater::checkLocalFiles",
                                 kLineCheckLocalFiles, kErrorOpenFile, "Failed to open file: %s",
                                 slot.path.c_str());
                onOutput(item);
                break;
            case Outcome::Hashed:
                if (slot.digest != item->md5) {
                    // What a patch from the installed version must start from.
                    if (recorded) item->installedMd5 = slot.digest;
                    logMessage(logger, kLevelCount, "Vexa::Updater::checkLocalFiles",
                               kLineCheckLocalFiles, "File exists but is outdated: %s",
                               slot.path.c_str());
                    onOutput(item);
                } else if (counter) {
                    *counter += uint32_t(item->size);
                }
                break;
            case Outcome::Pending:
                break;
        }
        if (slot.recordable) next.put(item->path, slot.entry);
    }
    // A record is made once there is something to keep, and replaced whole:
    // files no longer listed or changed since drop out of it.
    if (recorded && (!next.empty() || !previous.empty() || platform::pathExists(recordPath)))
        if (!next.save(recordPath))
            logMessage(logger, kLevelWarning, "Vexa::Updater::checkLocalFiles",
                       kLineCheckLocalFiles,
                       "Cannot write the digest record %s (files are hashed "
                       "again next time)",
                       recordPath.c_str());
    return result;
}

int Updater::checkLocalFiles() {
    int32_t traced = 0;
    MethodTrace trace(logger, "Vexa::Updater::checkLocalFiles", kLineCheckLocalFilesShort, &traced,
                      kLevelTaskStep, "Load file list from:%s", fileListUrl.c_str());
    if (!fileListUrl.empty()) {
        items.clear();
        const int r = loadItemListFromURL(fileListUrl, items);
        if (r != 0) {
            traced = r;
            return -r;
        }
        fileListUrl.clear();
    }
    std::vector<FileItem*> all;
    for (FileItem& item : items) all.push_back(&item);

    std::vector<FileItem*> outdated;
    const int32_t record =
        logMessage(logger, kLevelTaskStep, "Vexa::Updater::checkLocalFiles",
                   kLineCheckLocalFilesShort, "Check existing files in dir: %s", localDir.c_str());
    logger->log_stat(record, checkLocalFiles(localDir, all, &doneBytes, outdated));

    const int count = int(std::count_if(outdated.begin(), outdated.end(),
                                        [](const FileItem* i) { return i->md5 != kFolderDigest; }));
    logStatusMessage(logger, kLevelCount, "Vexa::Updater::checkLocalFiles",
                     kLineCheckLocalFilesShort, 0, "%d files need to update.", count);
    return count;
}

}  // namespace Vexa
