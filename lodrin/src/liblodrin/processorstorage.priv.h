#pragma once

// Internals of ProcessorStorage: the record format, pages, page files and the page manager. Only the
// storage and its tests include this.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblodrin/processorstorage.h"
#include "liblodrin/storagepool.h"

namespace Lodrin {

// CRC-32 of IEEE 802.3 and zlib.
uint32_t storageCrc32(const uint8_t* data, size_t size);

class ProcessorStoragePriv {
public:
    static constexpr uint32_t kMinimumPointSize = 13;
    static constexpr uint32_t kMaximumLength = 1u << 24;
    static constexpr uint8_t kStatusUnread = 3;
    static constexpr uint32_t kFileHeaderSize = 16;
    static constexpr uint64_t kMaximumFileData = 10485760;
    static constexpr uint64_t kFirstIndex = 100;
    static const char kMagic[8];
    static const uint8_t kEndMarker[4];

    // A position in a page buffer with the failure state of the record format.
    struct Cursor {
        uint8_t* buf = nullptr;
        uint32_t len_ = 0;
        uint32_t offset_ = 0;
        bool fail_ = false;
        bool eof_ = false;
        std::string error_;

        void fail(const std::string& reason) {
            fail_ = true;
            error_ = reason;
        }
        void reset() {
            fail_ = false;
            eof_ = false;
            error_.clear();
        }
    };

    struct DataBasePage;

    struct DataBaseWriter : Cursor {
        static constexpr uint32_t kAllSealed = UINT32_MAX;
        // Appends one record; false when it failed (fail_) or the page is full (eof_). With seal
        // false the record's CRC waits: the next unsealed write sums it, when its stores have left
        // the store buffer (summing a record right after its small stores stalls its wide loads), or
        // seal(), which must run before anyone else sees the page.
        bool writePoint(const Point& point, bool seal = true);
        // Writes the CRC of the record appended unsealed last.
        void seal();
        // The path for any point: checks every value and writes strings; writePoint tries a faster
        // one first for points of numbers.
        bool writeExactPoint(const Point& point, bool seal);
        // Writes the fields before the values of the record at start, the writer's position, which
        // holds them for length bytes, then its CRC (unsealed: the CRC of the unsealed record before
        // it), and moves past it.
        void finishRecord(uint8_t* start, uint32_t length, uint64_t time, uint16_t count, bool seal);
        // Where the record without its CRC starts, or kAllSealed.
        uint32_t unsealed_ = kAllSealed;
        // Set while the page's buffer holds only its first bytes: the writer grows it as records come.
        DataBasePage* growing = nullptr;
    };

    struct DataBaseReader : Cursor {
        // Reads the record at the position into an empty point; with markRead its status becomes read.
        // A refused record leaves the position and the buffer as they were.
        bool readPoint(Point& point, bool markRead);
    };

    // Bytes a record of the point takes, CRC included; kMaximumLength and more when it cannot be one.
    static uint64_t recordBytes(const Point& point);

    // Bytes a new page starts with in memory. Most devices log little, so a page grows to its full
    // size only as records arrive, in place; bytes beyond the buffer are unwritten space (0xFF) all
    // the same.
    static constexpr uint32_t kInitialBuffer = 16384;

    struct DataBasePage {
        // A page of size bytes, all of them in memory, or with growing set only the first
        // kInitialBuffer of them until records need more.
        explicit DataBasePage(uint32_t size, bool growing = false);
        ~DataBasePage();
        DataBasePage(const DataBasePage&) = delete;
        DataBasePage& operator=(const DataBasePage&) = delete;

        bool closedForWriting() const { return writer.fail_ || writer.eof_; }
        bool exhausted() const { return closedForWriting() && reader.offset_ >= writer.offset_; }
        // Records between the reader and the writer.
        uint64_t unreadPoints() const;
        // Unread records not yet handed out: what dropping the page loses.
        uint64_t pendingPoints();
        // Steady milliseconds of the last acknowledged read; 0 before the first.
        uint64_t readAt = 0;
        // Makes the first bytes of the page addressable in the buffer.
        void reserve(uint32_t bytes);
        // The page's size; the buffer may hold only its start (see kInitialBuffer).
        uint32_t size() const { return writer.len_; }

        // Brings the page's file up to date with the buffer: new records, the end marker of a closed
        // page and the status of records read. A plain write that reaches the system's cache, not the
        // disk; false when a write failed (logged once until one succeeds). Called with the mutex held.
        bool writeOut();
        // Marks the records in [from, to) read and moves the reader past them (and on to skipTo, past
        // records that cannot be read); their status reaches the file when their records are in it.
        // Called with the mutex held.
        void markRead(uint32_t from, uint32_t to, uint32_t skipTo = 0);

        std::mutex mutex;
        std::vector<uint8_t> buffer;
        DataBaseReader reader;
        DataBaseWriter writer;
        // Persistent pages only: the page file, how much of the page it holds (data before fileData,
        // the status of records before fileRead, the end marker), and whether it was written since the
        // last sync. All under the mutex.
        std::string file;
        uint32_t fileData = 0;
        uint32_t fileRead = 0;
        bool fileClosed = false;
        bool fileDirty = false;
        bool fileNew = false;
        bool fileFailing = false;
        int fd = -1;
        // The end of the points handed out (taken); those before it are on their way to the broker.
        uint32_t taken = 0;
    };
    using PagePtr = std::shared_ptr<DataBasePage>;

    struct DataBasePageFile {
        uint64_t index = 0;
        std::string path;
        PagePtr page;
        bool irreparable = false;
        // The page is closed and its end marker in the file: a released page needs no loading to know
        // that new points go to a new page.
        bool closedSynced = false;
        // Written since the last sync, also after the page was released from memory.
        bool dirty = false;
        // Bytes of the file, for the disk quota.
        uint64_t fileSize = 0;
        // Unread points of the page when it was released from memory; unknown (0) for files found at start.
        uint64_t releasedUnread = 0;
        // Asked for by the reader: once loaded it stays in memory until read, rather than be released
        // again by the next flush before the transmission comes for it.
        bool wanted = false;
    };
    using EntryPtr = std::shared_ptr<DataBasePageFile>;

    // The pages of one device and, in persistent mode, their files.
    class DataBase {
    public:
        DataBase(const std::string& directory, const std::string& prefix, uint32_t pageFileSize,
                 uint64_t flushInterval, bool persistent);

        // The page new points go to; empty when there is none, with loading set while the newest page
        // file is still being loaded (the caller tries again next round). A new memory page holds at
        // least minBytes.
        PagePtr writePage(bool* loading = nullptr, uint64_t minBytes = 0);
        PagePtr readPage();
        EntryPtr loadedEnd(std::deque<EntryPtr>& list, bool back, bool& loading);
        void maintain(uint64_t now);
        // When the pass after one at now is due: at once for pages to load or remove, soon while page
        // files fail to be written, at the sync deadline while something waits for its sync; else
        // StoragePool::kNever.
        uint64_t nextPass(uint64_t now);
        // Whether anything written since the last sync waits for one.
        bool unsynced();
        // Writes every loaded page out, syncs every file written since the last sync and the directory.
        void syncAll();
        // Drops the oldest pages, all but keep, until the page files with extra more bytes fit the
        // quota and leave the free-space floor, saying how many unread points each took along.
        void enforceLimits(uint64_t extra, size_t keep);
        // Memory mode: drops the oldest pages until the pages with extra more bytes fit the budget.
        void enforceBudget(uint64_t extra);
        // Persistent mode: pages whose records could not reach their files (a full disk) live only in
        // memory; past the memory budget the oldest of them go, all but the newest page.
        void enforceUnwritten();
        // Free bytes of the directory's file system, read at most once a second.
        bool freeSpace(uint64_t& bytes);
        // Memory mode: whether new points wait rather than push unread ones out (see writePage).
        bool mustHold(uint64_t extra);
        uint64_t memoryInUse();
        ProcessorStorage::Backlog backlog();
        void countDropped(Fenlo::DropReason reason, uint64_t points) {
            if (counters && points != 0) {
                counters->dropped(reason, points);
            }
        }

        // Checks the records of a loaded page and places its reader and writer; damage closes the page.
        static void scanPage(DataBasePage& page, const std::string& path);
        // Reads a page file; empty when it cannot be used.
        static PagePtr loadFile(const std::string& path);

        std::mutex mutex;
        std::string directory;
        std::string prefix;
        uint32_t pageFileSize;
        // In persistent mode the sync cadence: what a power loss can take at most.
        uint64_t flushInterval;
        bool persistent;
        uint64_t lastSync = 0;
        bool directoryDirty = false;
        // Limits of the page files: their total bytes and the free space left on their file system.
        uint64_t quota = 0;
        uint64_t freeFloor = 0;
        // Bytes of pages memory mode keeps.
        uint64_t memoryBudget = ProcessorStorage::kMemoryBudget;
        // Set by writePage when memory is full while points are being delivered: the new points wait
        // in the queue, and the producers wait with them, instead of pushing unread points out.
        bool holding = false;
        // The last acknowledged read of a page since freed (see readAt).
        uint64_t lastReadAt = 0;
        std::deque<EntryPtr> files;
        std::deque<EntryPtr> memory;
        // Set before the storage thread starts.
        DeviceCountersPtr counters;
        std::vector<EntryPtr> loadQueue;
        std::vector<EntryPtr> removalQueue;

    private:
        std::deque<EntryPtr>& active() { return persistent ? files : memory; }
        void scanDirectory_();
        // Writes the entry's page out and, with sync, syncs its file when it was written; releases a
        // closed page nobody reads from memory.
        void flush_(DataBasePageFile& entry, bool sync);
        void syncDirectory_();
    };

    ProcessorStoragePriv(const std::string& directory, const std::string& prefix, uint32_t pageFileSize,
                         uint64_t flushInterval, bool persistent)
        : db(directory, prefix, pageFileSize, flushInterval, persistent) {}

    // A device ID as a file-name prefix: characters outside [A-Za-z0-9_-] and a leading dot are
    // written %XX, so no ID can name a path elsewhere.
    static std::string fileNamePrefix(const std::string& deviceId, const std::string& separator);
    // Counts bytes given to (negative) or taken from page files into the shared free-space reading of
    // the directory until its file system is asked again.
    static void adjustFreeSpace(const std::string& directory, int64_t delta);
    // How often a file system was asked for its free space.
    static uint64_t freeSpaceReads();
    // Forgets the page file write failure last reported, so the next one is reported again.
    static void resetWriteFailures();
    // The free-space floor kept on a file system of the given size when none is set.
    static uint64_t automaticFreeFloor(uint64_t fileSystemBytes) {
        return std::min<uint64_t>(ProcessorStorage::kFreeSpaceFloor, fileSystemBytes / 10);
    }

    std::shared_ptr<PointQueue> input;
    // Points taken from the input in one go by process; kept to reuse its memory, and made with the
    // first points, since an empty deque takes a block and a gateway has thousands of quiet devices.
    std::unique_ptr<std::deque<PointPtr>> batch;
    DataBase db;
    // The maintenance passes, run by the pool when there is work; set while started.
    std::shared_ptr<StoragePool> pool;
    std::mutex jobMutex;
    std::unique_ptr<StoragePool::Job> job;
    // Asks for a pass when started.
    void wake() {
        std::lock_guard<std::mutex> lock(jobMutex);
        if (job) {
            job->wake();
        }
    }
};

}  // namespace Lodrin
