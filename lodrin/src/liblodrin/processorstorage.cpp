#include "liblodrin/processorstorage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <boost/endian/conversion.hpp>
#include <boost/filesystem.hpp>

#include "liblodrin/clock.h"
#include "liblodrin/crc32.h"
#include "liblodrin/processorstorage.priv.h"
#include "logger.h"
#include "stringhelpers.h"

// The platform's file calls: open, pread, pwrite, fsync and statvfs.
#include "storagefile.h"

namespace fs = boost::filesystem;

namespace Lodrin {

namespace {

std::atomic<bool> g_persistentStorage{false};
std::atomic<uint64_t> g_flushInterval{ProcessorStorage::kFlushInterval};
std::atomic<uint64_t> g_diskQuota{ProcessorStorage::kDiskQuota};
std::atomic<uint64_t> g_freeSpaceFloor{ProcessorStorage::kFreeSpaceFloorAuto};
std::atomic<uint64_t> g_memoryBudget{ProcessorStorage::kMemoryBudget};
std::atomic<uint64_t> g_holdLimit{ProcessorStorage::kHoldLimit};
std::atomic<uint64_t> g_freeSpaceReads{0};

uint64_t steadyNow() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

using Priv = ProcessorStoragePriv;

// The free-space floor a storage in directory keeps: an explicit one as it is, the automatic one
// from the size of its file system.
uint64_t resolvedFreeFloor(const std::string& directory, uint64_t floor);

std::string systemError(int error) {
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

// Little-endian fields through Boost.Endian: one load or store each, where a byte loop may stay a loop.
void put16(uint8_t* p, uint16_t v) {
    boost::endian::store_little_u16(p, v);
}
void put32(uint8_t* p, uint32_t v) {
    boost::endian::store_little_u32(p, v);
}
void put64(uint8_t* p, uint64_t v) {
    boost::endian::store_little_u64(p, v);
}
uint16_t get16(const uint8_t* p) {
    return boost::endian::load_little_u16(p);
}
uint32_t get32(const uint8_t* p) {
    return boost::endian::load_little_u32(p);
}
uint64_t get64(const uint8_t* p) {
    return boost::endian::load_little_u64(p);
}

// CRC of a record with its status bits taken as unread, so marking it read never changes it.
uint32_t recordCrc(const uint8_t* record, uint32_t length) {
    if ((record[4] & Priv::kStatusUnread) == Priv::kStatusUnread) {
        return crc32Update(0, record, 4 + length);
    }
    const uint8_t header = static_cast<uint8_t>(record[4] | Priv::kStatusUnread);
    uint32_t crc = crc32Update(0, record, 4);
    crc = crc32Update(crc, &header, 1);
    return crc32Update(crc, record + 5, length - 1);
}

// Writes the CRC of a record not read yet, and returns its size.
uint32_t sealRecord(uint8_t* record) {
    const uint32_t length = get32(record);
    put32(record + 4 + length, crc32Update(0, record, 4 + length));
    return length + 8;
}

uint32_t valueSize(const PointValue& v) {
    uint32_t size = 3 + PointSizes[v.type];
    if (v.type == PVT_STR) {
        size += 2 + static_cast<uint32_t>(v.str.size());
    }
    return size;
}

// Moves all bytes at an offset through pread or pwrite, resuming after interruptions and short
// transfers; false with errno set on failure (`atEnd` when nothing more moves).
template <typename Transfer, typename Byte>
bool transferAll(Transfer transfer, int fd, Byte* data, size_t size, off_t offset, int atEnd) {
    while (size > 0) {
        const ssize_t n = transfer(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = atEnd;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t size, off_t offset) {
    return transferAll(StorageFile::Pwrite, fd, data, size, offset, EIO);
}

bool readAll(int fd, uint8_t* data, size_t size, off_t offset) {
    return transferAll(StorageFile::Pread, fd, data, size, offset, ENODATA);
}

// A fresh page file: the header and the whole page, so its unwritten space reads as such. A page
// that has not grown to its full size yet gets its missing tail from unwritten bytes.
bool writeFresh(int fd, const Priv::DataBasePage& page) {
    static const std::vector<uint8_t> unwritten(65536, 0xFF);
    uint8_t header[Priv::kFileHeaderSize] = {};
    std::memcpy(header, Priv::kMagic, sizeof(Priv::kMagic));
    if (!writeAll(fd, header, sizeof(header), 0) ||
        !writeAll(fd, page.buffer.data(), page.buffer.size(), Priv::kFileHeaderSize)) {
        return false;
    }
    for (uint64_t o = page.buffer.size(); o < page.size();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(unwritten.size(), page.size() - o));
        if (!writeAll(fd, unwritten.data(), n, static_cast<off_t>(Priv::kFileHeaderSize + o))) {
            return false;
        }
        o += n;
    }
    return true;
}

// An open page file, closed on every path.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Page files fail together when their disk is full: one err line says so, not one per page, device
// and round. The same failure again is reported again only once writing worked for a minute.
std::mutex g_writeFailureMutex;
int g_writeFailure = 0;
uint64_t g_writeFailureToldAt = 0;
int g_writeFailureToldError = 0;
std::atomic<bool> g_writeFailing{false};
constexpr uint64_t kWriteFailureRepeat = 60000;

void reportWriteFailure(const std::string& line, int error) {
    std::lock_guard<std::mutex> lock(g_writeFailureMutex);
    const uint64_t now = steadyNow();
    const bool again = g_writeFailure == error ||
                       (g_writeFailureToldError == error && now < g_writeFailureToldAt + kWriteFailureRepeat);
    g_writeFailure = error;
    g_writeFailing = true;
    if (again) {
        FENLO_LOG_DEBUG(line);
        return;
    }
    g_writeFailureToldAt = now;
    g_writeFailureToldError = error;
    Fenlo::LogErr(line);
}

void reportWriteSuccess() {
    if (!g_writeFailing.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_writeFailureMutex);
    if (g_writeFailure != 0) {
        Fenlo::LogNotice("ProcessorStorage: Page files are written again");
    }
    g_writeFailure = 0;
    g_writeFailing = false;
}

}  // namespace

void Priv::resetWriteFailures() {
    std::lock_guard<std::mutex> lock(g_writeFailureMutex);
    g_writeFailure = 0;
    g_writeFailureToldAt = 0;
    g_writeFailureToldError = 0;
    g_writeFailing = false;
}

const char Priv::kMagic[8] = {'V', 'O', 'R', 'N', 'S', 'T', 'D', 'B'};
const uint8_t Priv::kEndMarker[4] = {0xFF, 0xFF, 0xFF, 0xEF};

// Every record is checked when written, read and loaded, so the CRC is most of a stored point's cost.
// ISA-L's folding CRC (carry-less multiply where the CPU has it) gives the check values of zlib and
// Boost.CRC at several times their speed on records of a few dozen bytes (bench/storage_bench.cpp).
uint32_t storageCrc32(const uint8_t* data, size_t size) {
    return crc32Update(0, data, size);
}

// Record format -----------------------------------------------------------------------------------

namespace {

// Bytes of a value in a record by type when it has no string; 0 for strings and types without payload.
constexpr auto kPlainValueBytes = [] {
    std::array<uint8_t, PointValueTypeNamesCount> bytes{};
    for (size_t t = 0; t < bytes.size(); ++t) {
        bytes[t] =
            t == PVT_STR || PointSizes[t] == PointSizeInvalid ? 0 : static_cast<uint8_t>(3 + PointSizes[t]);
    }
    return bytes;
}();

// Bytes a plain record of count values may touch: at most 11 per value, the fields before them, the
// CRC, and 4 bytes the last value may spill beyond it.
constexpr uint64_t plainWorst(uint64_t count) {
    return 15 + 11 * count + 4 + 4;
}

// Most points are a few numbers on a page with room to spare (plainWorst). Their values are written in
// one pass, each with whole-word stores, whose spill past the value the next value, the CRC or the
// unwritten bytes put back at the end cover. Returns the end of the last value, or null, with the page
// as it was, when a value needs the exact path (a string, an unknown type).
inline uint8_t* putPlainValues(uint8_t* const values, const PointValues& pointValues) {
    uint8_t* p = values;
    for (const PointValue& v : pointValues) {
        const uint32_t type = v.type;
        const uint8_t bytes = type < PointValueTypeNamesCount ? kPlainValueBytes[type] : 0;
        if (bytes == 0) {
            if (p != values) {
                std::memset(values, 0xFF, static_cast<size_t>(p - values) + 8);
            }
            return nullptr;
        }
        p[0] = static_cast<uint8_t>(0x80 | (type << 2) | (type == PVT_BOOL && v.payload.b ? 1 : 0));
        put16(p + 1, v.id);
        put64(p + 3, v.payload.u64);  // the payload's bytes first, as stored on this host
        p += bytes;
    }
    put32(p + 4, 0xFFFFFFFF);
    return p;
}

constexpr bool kLittleEndian = boost::endian::order::native == boost::endian::order::little;

}  // namespace

// Inline: both write paths end here, and the plain one is the hot path of the storage. The fields come
// in as values: the record's byte stores could alias the point and the writer, so reading them here
// would mean reloading them.
inline void Priv::DataBaseWriter::finishRecord(uint8_t* start, uint32_t length, uint64_t time, uint16_t count,
                                               bool seal) {
    put32(start, length);
    start[4] = 0x80 | kStatusUnread;
    put64(start + 5, time);
    put16(start + 13, count);
    const uint32_t offset = static_cast<uint32_t>(start - buf);
    if (seal) {
        sealRecord(start);
    } else {
        if (unsealed_ != kAllSealed) {
            sealRecord(buf + unsealed_);
        }
        unsealed_ = offset;
    }
    offset_ = offset + length + 8;
}

bool Priv::DataBaseWriter::writePoint(const Point& point, bool seal) {
    const uint64_t count = point.values.size();
    if (kLittleEndian && !fail_ && !eof_ && count > 0 && count <= 0xFFFF &&
        offset_ + plainWorst(count) + 8 < len_) {
        if (growing != nullptr) {
            growing->reserve(static_cast<uint32_t>(offset_ + plainWorst(count)));
        }
        const uint64_t time = point.time;
        uint8_t* const start = buf + offset_;
        if (const uint8_t* end = putPlainValues(start + 15, point.values)) {
            finishRecord(start, static_cast<uint32_t>(end - start) - 4, time, static_cast<uint16_t>(count),
                         seal);
            return true;
        }
    }
    return writeExactPoint(point, seal);
}

bool Priv::DataBaseWriter::writeExactPoint(const Point& point, bool seal) {
    if (fail_ || eof_) {
        return false;
    }
    if (point.values.empty()) {
        fail("assertion: !point.values.empty()");
        return false;
    }
    // The record counts its values in 16 bits; a wrapped count would misread every value after it.
    if (point.values.size() > 0xFFFF) {
        fail("assertion: point.values.size() < (1 << 16)");
        return false;
    }
    uint64_t length = 11;
    for (const PointValue& v : point.values) {
        if (v.type >= PointValueTypeNamesCount || PointSizes[v.type] == PointSizeInvalid) {
            fail("assertion: pv.type < PointValueTypeNamesCount");
            return false;
        }
        if (v.type == PVT_STR && v.str.size() >= (1u << 16)) {
            fail("assertion: v.length() < (1 << 16)");
            return false;
        }
        length += valueSize(v);
    }
    if (length >= kMaximumLength) {
        fail("assertion: length < (1 << 24)");
        return false;
    }
    if (static_cast<uint64_t>(offset_) + length + 8 >= len_) {
        eof_ = true;
        return false;
    }
    if (growing != nullptr) {
        growing->reserve(offset_ + static_cast<uint32_t>(length) + 8);
    }
    uint8_t* start = buf + offset_;
    uint8_t* p = start + 15;
    for (const PointValue& v : point.values) {
        uint8_t header = static_cast<uint8_t>(0x80 | (v.type << 2));
        if (v.type == PVT_BOOL && v.payload.b) {
            header |= 1;
        }
        *p++ = header;
        put16(p, v.id);
        p += 2;
        switch (PointSizes[v.type]) {
            case 1:
                *p = v.payload.u8;
                break;
            case 2:
                put16(p, v.payload.u16);
                break;
            case 4:
                put32(p, v.payload.u32);
                break;
            case 8:
                put64(p, v.payload.u64);
                break;
            default:
                break;
        }
        p += PointSizes[v.type];
        if (v.type == PVT_STR) {
            put16(p, static_cast<uint16_t>(v.str.size()));
            std::memcpy(p + 2, v.str.data(), v.str.size());
            p += 2 + v.str.size();
        }
    }
    finishRecord(start, static_cast<uint32_t>(length), point.time, static_cast<uint16_t>(point.values.size()),
                 seal);
    return true;
}

void Priv::DataBaseWriter::seal() {
    for (uint32_t o = unsealed_; o < offset_;) {
        o += sealRecord(buf + o);
    }
    unsealed_ = kAllSealed;
}

namespace {

// Per value header byte: its payload's size, or PointSizeInvalid when bit 7 is clear or the type has no
// size, so one load checks a header.
constexpr auto kHeaderPayloadSizes = [] {
    std::array<uint8_t, 256> sizes{};
    for (size_t h = 0; h < sizes.size(); ++h) {
        const size_t type = (h >> 2) & 0x1F;
        sizes[h] = (h & 0x80) != 0 && type < PointValueTypeNamesCount ? PointSizes[type] : PointSizeInvalid;
    }
    return sizes;
}();

// The payload's bytes of an 8-byte load, by payload size.
constexpr uint64_t kPayloadMasks[9] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0, UINT64_MAX};

// Why a value header whose payload size is PointSizeInvalid is refused.
const char* headerRefusal(uint8_t valueHeader) {
    if ((valueHeader & 0x80) == 0) {
        return "assertion: 1 == ((header >> 7) & 0x01)";
    }
    if (((valueHeader >> 2) & 0x1F) >= PointValueTypeNamesCount) {
        return "assertion: pv.type < PointValueTypeNamesCount";
    }
    return "assertion: 0xFF != PointSizes[pv.type]";
}

// Fills a value whose ID is set from its header and the payload at p, which it passes; the refusal's
// reason, or null. The record's CRC follows end, so an 8-byte load from before end - 4 stays in it.
inline const char* decodeValue(PointValue& v, uint8_t valueHeader, const uint8_t*& p, const uint8_t* end) {
    v.type = (valueHeader >> 2) & 0x1F;
    const uint8_t size = PointSizes[v.type];
    if (kLittleEndian && end + 4 - p >= 8) {
        v.payload.u64 = get64(p) & kPayloadMasks[size];
    } else {
        switch (size) {
            case 1:
                v.payload.u8 = *p;
                break;
            case 2:
                v.payload.u16 = get16(p);
                break;
            case 4:
                v.payload.u32 = get32(p);
                break;
            case 8:
                v.payload.u64 = get64(p);
                break;
            default:
                break;
        }
    }
    p += size;
    if (v.type == PVT_BOOL) {
        v.payload.u64 = 0;
        v.payload.b = (valueHeader & 1) != 0;
    } else if (v.type == PVT_STR) {
        if (end - p < 2) {
            return "assertion: this->offset_ + length <= this->len_";
        }
        const uint16_t n = get16(p);
        p += 2;
        if (end - p < n) {
            return "assertion: this->offset_ + length <= this->len_";
        }
        v.str.assign(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return nullptr;
}

// A value out of ID order, put in its place; refused when its ID is already there.
const char* insertValue(Point& point, uint16_t id, uint8_t valueHeader, const uint8_t*& p,
                        const uint8_t* end) {
    PointValue v;
    v.id = id;
    if (const char* refusal = decodeValue(v, valueHeader, p, end)) {
        return refusal;
    }
    return point.values.insert(std::move(v)).second ? nullptr : "assertion: ret.second";
}

}  // namespace

bool Priv::DataBaseReader::readPoint(Point& point, bool markRead) {
    if (fail_ || eof_) {
        return false;
    }
    const uint32_t start = offset_;
    auto refuse = [&](const char* reason) {
        offset_ = start;
        fail(reason);
        return false;
    };
    if (static_cast<uint64_t>(start) + 4 > len_) {
        eof_ = true;
        return false;
    }
    const uint8_t* record = buf + start;
    const uint32_t length = get32(record);
    if (length < kMinimumPointSize) {
        return refuse("assertion: MINIMUM_POINT_SIZE <= length");
    }
    if (length >= kMaximumLength) {
        return refuse("assertion: length < (1 << 24)");
    }
    if (static_cast<uint64_t>(start) + 4 + length + 4 > len_) {
        eof_ = true;
        return false;
    }
    const uint8_t header = record[4];
    if ((header & 0x80) == 0) {
        return refuse("assertion: 0x80 == (pointHeader & 0x80)");
    }
    const uint8_t* end = record + 4 + length;
    const uint8_t* p = record + 5;
    point.time = get64(p);
    const uint16_t count = get16(p + 8);
    p += 10;
    // Every value takes at least 3 bytes, so a damaged count cannot reserve much.
    point.values.reserve(std::min<size_t>(count, static_cast<size_t>(end - p) / 3));
    for (uint16_t i = 0; i < count; ++i) {
        if (p + 3 > end) {
            return refuse("assertion: this->offset_ == offsetStart + 4 + length");
        }
        const uint8_t valueHeader = *p;
        const uint8_t size = kHeaderPayloadSizes[valueHeader];
        if (size == PointSizeInvalid) {
            return refuse(headerRefusal(valueHeader));
        }
        const uint16_t id = get16(p + 1);
        p += 3;
        if (p + size > end) {
            return refuse("assertion: this->offset_ == offsetStart + 4 + length");
        }
        // Records hold their values in ID order, so each is decoded in its place at the end; only a
        // record written otherwise goes through an ordered insert.
        PointValue* last = point.values.appendAfterLast(id);
        const char* refusal = last != nullptr ? decodeValue(*last, valueHeader, p, end)
                                              : insertValue(point, id, valueHeader, p, end);
        if (refusal != nullptr) {
            return refuse(refusal);
        }
    }
    if (p != end) {
        return refuse("assertion: this->offset_ == offsetStart + 4 + length");
    }
    if (get32(end) != recordCrc(record, length)) {
        return refuse("assertion: crc_value == crc.checksum()");
    }
    if (markRead) {
        buf[start + 4] = static_cast<uint8_t>(header & ~kStatusUnread);
    }
    offset_ = start + 4 + length + 4;
    return true;
}

Priv::DataBasePage::DataBasePage(uint32_t size, bool growing) {
    // A growing page takes its whole size of address space at once, so growing never moves it; the
    // system gives it memory only where the buffer is filled.
    if (growing) {
        buffer.reserve(size);
    }
    buffer.resize(growing ? std::min(size, kInitialBuffer) : size, 0xFF);
    reader.buf = writer.buf = buffer.data();
    reader.len_ = writer.len_ = size;
    if (buffer.size() < size) {
        writer.growing = this;
    }
}

Priv::DataBasePage::~DataBasePage() {
    if (fd >= 0) {
        ::close(fd);
    }
}

void Priv::DataBasePage::reserve(uint32_t bytes) {
    if (bytes <= buffer.size()) {
        return;
    }
    // Doubling keeps the fills few; the page never grows beyond its size.
    const size_t grown = std::min<size_t>(std::max<size_t>(bytes, buffer.size() * 2), size());
    buffer.resize(grown, 0xFF);
    reader.buf = writer.buf = buffer.data();
    if (buffer.size() >= size()) {
        writer.growing = nullptr;
    }
}

uint64_t Priv::DataBasePage::pendingPoints() {
    const uint32_t r = reader.offset_;
    reader.offset_ = std::max(r, std::min(taken, writer.offset_));
    const uint64_t count = unreadPoints();
    reader.offset_ = r;
    return count;
}

uint64_t Priv::recordBytes(const Point& point) {
    uint64_t bytes = 11 + 8;
    for (const PointValue& v : point.values) {
        bytes +=
            v.type < PointValueTypeNamesCount && PointSizes[v.type] != PointSizeInvalid ? valueSize(v) : 0;
    }
    return bytes;
}

uint64_t Priv::DataBasePage::unreadPoints() const {
    uint64_t count = 0;
    for (uint64_t o = reader.offset_; o + 4 <= writer.offset_; o += get32(&buffer[o]) + 8ull) {
        ++count;
    }
    return count;
}

// Page manager -------------------------------------------------------------------------------------

Priv::DataBase::DataBase(const std::string& directory, const std::string& prefix, uint32_t pageFileSize,
                         uint64_t flushInterval, bool persistent)
    : directory(directory),
      prefix(prefix),
      pageFileSize(pageFileSize),
      flushInterval(flushInterval),
      persistent(persistent) {
    scanDirectory_();
}

void Priv::DataBase::scanDirectory_() {
    boost::system::error_code ec;
    const fs::path canonical = fs::canonical(directory, ec);
    if (ec) {
        Fenlo::LogErr("Cannot access directory " + directory + ": " + ec.message() + " (" +
                      std::to_string(ec.value()) + ")");
        return;
    }
    directory = canonical.string();
    std::vector<EntryPtr> found;
    for (fs::directory_iterator it(canonical, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (fs::is_directory(it->status()) || name.size() <= prefix.size() ||
            name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string path = it->path().string();
        const std::string rest = name.substr(prefix.size());
        uint64_t index = 0;
        bool valid = rest.size() <= 19;
        for (char c : rest) {
            valid = valid && c >= '0' && c <= '9';
            index = index * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!valid || index == 0) {
            Fenlo::LogErr("Ignoring file with invalid index: " + path);
            continue;
        }
        File file(StorageFile::Open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.ok()) {
            Fenlo::LogErr("Ignoring unreadable file: " + path + ": " + systemError(errno));
            continue;
        }
        uint8_t head[kFileHeaderSize + 5];
        if (!readAll(file.fd(), head, kFileHeaderSize, 0)) {
            Fenlo::LogErr("Ignoring file with unreadable magic number: " + path);
            continue;
        }
        if (!readAll(file.fd(), head + kFileHeaderSize, 5, kFileHeaderSize)) {
            Fenlo::LogErr("Ignoring empty file: " + path);
            continue;
        }
        if (std::memcmp(head, kMagic, sizeof(kMagic)) != 0) {
            Fenlo::LogErr("Ignoring file with invalid magic number: " + path);
            continue;
        }
        struct stat st {};
        auto entry = std::make_shared<DataBasePageFile>();
        entry->index = index;
        entry->path = path;
        entry->fileSize = ::fstat(file.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        found.push_back(entry);
    }
    std::sort(found.begin(), found.end(),
              [](const EntryPtr& a, const EntryPtr& b) { return a->index < b->index; });
    for (size_t i = 0; i < found.size(); ++i) {
        if (i > 0 && found[i]->index != found[i - 1]->index + 1) {
            Fenlo::LogNotice("Warning: gap in stored data (missing files?): " + found[i]->path +
                             " follows index " + std::to_string(found[i - 1]->index));
        }
        files.push_back(found[i]);
    }
}

// The entry at one end of `list` whose page can be used now. Irreparable entries are dropped; an
// entry whose page is not loaded yet is queued for loading and null comes back with `loading` set.
Priv::EntryPtr Priv::DataBase::loadedEnd(std::deque<EntryPtr>& list, bool back, bool& loading) {
    loading = false;
    while (!list.empty()) {
        EntryPtr entry = back ? list.back() : list.front();
        if (entry->irreparable) {
            Fenlo::LogErr("File is irreparable");
            if (back) {
                list.pop_back();
            } else {
                list.pop_front();
            }
            continue;
        }
        if (!entry->page) {
            if (std::find(loadQueue.begin(), loadQueue.end(), entry) == loadQueue.end()) {
                loadQueue.push_back(entry);
            }
            entry->wanted = entry->wanted || !back;
            loading = true;
            return nullptr;
        }
        return entry;
    }
    return nullptr;
}

Priv::PagePtr Priv::DataBase::writePage(bool* loadingOut, uint64_t minBytes) {
    auto& list = active();
    holding = false;
    uint64_t index = kFirstIndex;
    bool loading = false;
    // A closed page released after its flush takes no new points: it need not be loaded to know.
    const bool lastReleased =
        !list.empty() && !list.back()->page && list.back()->closedSynced && !list.back()->irreparable;
    const EntryPtr last = lastReleased ? nullptr : loadedEnd(list, true, loading);
    if (loadingOut != nullptr) {
        *loadingOut = loading;
    }
    if (loading) {
        return nullptr;
    }
    if (lastReleased) {
        index = list.back()->index + 1;
    } else if (last) {
        {
            std::lock_guard<std::mutex> lock(last->page->mutex);
            if (!last->page->closedForWriting()) {
                return last->page;
            }
        }
        index = last->index + 1;
    }
    auto pathOf = [this](uint64_t i) {
        return (fs::path(directory) / (prefix + std::to_string(i))).string();
    };
    if (persistent) {
        // A file the start-up scan ignored keeps its name; a new page never writes into it.
        boost::system::error_code ec;
        while (fs::exists(pathOf(index), ec)) {
            ++index;
        }
        // Room for the new page's file is made before it exists, so the files never pass the quota.
        enforceLimits(pageFileSize, 0);
        adjustFreeSpace(directory, -static_cast<int64_t>(pageFileSize));
    }
    uint32_t size = pageFileSize - kFileHeaderSize;
    if (!persistent) {
        // Small pages, so memory is given back as points are read; a record must stay below a
        // page's end.
        size = static_cast<uint32_t>(
            std::min<uint64_t>(size, std::max<uint64_t>(ProcessorStorage::kMemoryPageSize, minBytes + 1)));
        if (mustHold(size)) {
            holding = true;
            return nullptr;
        }
        enforceBudget(size);
    }
    auto entry = std::make_shared<DataBasePageFile>();
    entry->index = index;
    entry->path = pathOf(index);
    entry->page = std::make_shared<DataBasePage>(size, true);
    if (persistent) {
        entry->page->file = entry->path;
        entry->fileSize = pageFileSize;
    }
    list.push_back(entry);
    return entry->page;
}

Priv::PagePtr Priv::DataBase::readPage() {
    auto& list = active();
    bool loading = false;
    while (const EntryPtr first = loadedEnd(list, false, loading)) {
        bool exhausted = false;
        {
            std::lock_guard<std::mutex> lock(first->page->mutex);
            exhausted = first->page->exhausted();
        }
        if (!exhausted) {
            // A backlog of page files drains without a pause between them: the next one is read in
            // while this one is being read.
            if (persistent && list.size() > 1 && !list[1]->page && !list[1]->irreparable) {
                const EntryPtr& next = list[1];
                if (std::find(loadQueue.begin(), loadQueue.end(), next) == loadQueue.end()) {
                    loadQueue.push_back(next);
                }
                next->wanted = true;
            }
            return first->page;
        }
        lastReadAt = std::max(lastReadAt, first->page->readAt);
        removalQueue.push_back(first);
        list.pop_front();
    }
    return nullptr;
}

bool Priv::DataBasePage::writeOut() {
    const uint32_t w = writer.offset_;
    const uint32_t r = reader.offset_;
    const bool closed = closedForWriting();
    bool ok = true;
    const bool addData = fileData < w;
    // A page that closed after its last write still needs its end marker, or a restart would take it
    // for open and never finish reading it.
    const bool addMarker = closed && !fileClosed && (addData || fileData > 0);
    if (file.empty() || (!addData && !addMarker && !(fileRead < r && r <= fileData))) {
        return true;
    }
    auto failed = [&](const std::string& line) {
        const int error = errno;
        if (!fileFailing) {
            reportWriteFailure(line, error);
        }
        fileFailing = true;
        ok = false;
    };
    // Kept open while the page is in memory: a round's write is then one system call.
    if (fd < 0) {
        fd = StorageFile::Open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            failed("Unable to open file for writing: " + file + ": " + systemError(errno));
            return false;
        }
    }
    if (addData || addMarker) {
        // Only a page with nothing in its file yet may find it empty, and then writes it whole.
        struct stat st {};
        bool written = false;
        if (fileData == 0 && ::fstat(fd, &st) != 0) {
            failed("Unable to write file: " + file + ": " + systemError(errno));
        } else {
            const bool fresh = fileData == 0 && st.st_size == 0;
            written = !addData ? true
                      : fresh
                          ? writeFresh(fd, *this)
                          : writeAll(fd, buffer.data() + fileData, w - fileData, kFileHeaderSize + fileData);
            if (written && closed) {
                written = writeAll(fd, kEndMarker, sizeof(kEndMarker), kFileHeaderSize + w);
                fileClosed = written;
            }
            if (!written) {
                failed("Unable to write file: " + file + ": " + systemError(errno));
            }
            // A failed write keeps the page in memory and its data unwritten, to be tried again.
            if (written) {
                fileNew = fileNew || fresh;
                fileData = w;
                fileDirty = true;
                reportWriteSuccess();
            }
        }
    }
    if (fileRead < r && r <= fileData) {
        // The status bytes of [fileRead, r) go out in one write from the first to the last: the bytes
        // between them are in the file already and unchanged, so the file ends up as with one write
        // per record, for one system call instead of thousands.
        uint64_t last = fileRead;
        for (uint64_t o = fileRead; o < r; o += get32(&buffer[o]) + 8ull) {
            last = o;
        }
        const uint64_t first = fileRead + 4;
        if (writeAll(fd, &buffer[first], last + 4 + 1 - first, static_cast<off_t>(kFileHeaderSize + first))) {
            fileRead = r;
            fileDirty = true;
        } else {
            failed("Unable to write file: " + file + ": " + systemError(errno));
        }
    }
    if (ok) {
        fileFailing = false;
    }
    return ok;
}

void Priv::DataBasePage::markRead(uint32_t from, uint32_t to, uint32_t skipTo) {
    for (uint64_t o = std::max(from, reader.offset_); o + 4 < to; o += get32(&buffer[o]) + 8ull) {
        buffer[o + 4] = static_cast<uint8_t>(buffer[o + 4] & ~kStatusUnread);
    }
    reader.offset_ = std::max({reader.offset_, to, skipTo});
    writeOut();
}

namespace {

bool syncPath(const std::string& path, bool directory) {
    File file(StorageFile::Open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC));
    if (!file.ok() || StorageFile::Fsync(file.fd()) != 0) {
        if (errno != ENOENT) {
            const int error = errno;
            reportWriteFailure("Unable to sync: " + path + ": " + systemError(error), error);
        }
        return false;
    }
    return true;
}

}  // namespace

void Priv::DataBase::flush_(DataBasePageFile& entry, bool sync) {
    if (entry.page) {
        DataBasePage& page = *entry.page;
        std::unique_lock<std::mutex> lock(page.mutex);
        page.writeOut();
        // A new file is in the directory for good only once the directory is synced.
        directoryDirty = directoryDirty || page.fileNew;
        page.fileNew = false;
        entry.dirty = entry.dirty || page.fileDirty;
        page.fileDirty = false;
        entry.closedSynced = page.fileClosed;
        // A closed page that nothing was read from is in its file whole: it is loaded again when its
        // turn comes. Not while a point source or the writer holds it: what they do would be lost.
        const bool release = page.fileClosed && page.fileData == page.writer.offset_ &&
                             page.reader.offset_ == 0 && entry.page.use_count() == 1 && !entry.wanted;
        if (release) {
            entry.releasedUnread = page.unreadPoints();
        }
        lock.unlock();
        if (release) {
            entry.page.reset();
        }
    }
    if (sync && entry.dirty && syncPath(entry.path, false)) {
        entry.dirty = false;
    }
}

void Priv::DataBase::syncDirectory_() {
    if (directoryDirty && syncPath(directory, true)) {
        directoryDirty = false;
    }
}

void Priv::DataBase::syncAll() {
    if (!persistent) {
        return;
    }
    for (const EntryPtr& entry : files) {
        flush_(*entry, true);
    }
    for (const EntryPtr& entry : removalQueue) {
        boost::system::error_code ec;
        if (fs::exists(entry->path, ec) && !fs::remove(entry->path, ec)) {
            Fenlo::LogErr("Cannot remove file: " + entry->path);
        }
        directoryDirty = true;
    }
    removalQueue.clear();
    syncDirectory_();
}

void Priv::DataBase::enforceLimits(uint64_t extra, size_t keep) {
    if (!persistent || (quota == 0 && freeFloor == 0)) {
        return;
    }
    auto over = [&] {
        uint64_t total = extra;
        for (const EntryPtr& entry : files) {
            total += entry->fileSize;
        }
        if (quota != 0 && total > quota) {
            return true;
        }
        uint64_t free = 0;
        return freeFloor != 0 && freeSpace(free) && free < freeFloor + extra;
    };
    while (files.size() > keep && over()) {
        const EntryPtr oldest = files.front();
        // What the dropped file gave back counts before the file system is asked again.
        adjustFreeSpace(directory, static_cast<int64_t>(oldest->fileSize));
        uint64_t unread = 0;
        if (!oldest->page) {
            oldest->page = loadFile(oldest->path);
        }
        if (oldest->page) {
            std::lock_guard<std::mutex> lock(oldest->page->mutex);
            // Points already on their way to the broker are not counted as dropped.
            DataBasePage& page = *oldest->page;
            const uint32_t reader = page.reader.offset_;
            page.reader.offset_ = std::max(reader, std::min(page.taken, page.writer.offset_));
            unread = page.unreadPoints();
            page.reader.offset_ = reader;
            // A source still holding it marks nothing in a file that is gone.
            oldest->page->file.clear();
        }
        Fenlo::LogNotice("ProcessorStorage: Disk limit reached, dropped page " + oldest->path +
                         " of device " + prefix.substr(0, prefix.size() - 1) + " with " +
                         std::to_string(unread) + " unread points");
        countDropped(Fenlo::DropReason::QUOTA, unread);
        files.pop_front();
        boost::system::error_code ec;
        fs::remove(oldest->path, ec);
        directoryDirty = true;
    }
}

namespace {

// The free space of the storage directories, read at most once a second for all devices together:
// the pages of thousands of devices share one file system.
struct FreeSpace {
    uint64_t at = 0;
    uint64_t bytes = 0;
    bool known = false;
};
std::mutex g_freeSpaceMutex;
std::map<std::string, FreeSpace> g_freeSpace;

}  // namespace

void Priv::adjustFreeSpace(const std::string& directory, int64_t delta) {
    std::lock_guard<std::mutex> lock(g_freeSpaceMutex);
    FreeSpace& space = g_freeSpace[directory];
    space.bytes = delta < 0 ? space.bytes - std::min<uint64_t>(space.bytes, static_cast<uint64_t>(-delta))
                            : space.bytes + static_cast<uint64_t>(delta);
}

uint64_t Priv::freeSpaceReads() {
    return g_freeSpaceReads.load();
}

bool Priv::DataBase::freeSpace(uint64_t& bytes) {
    const uint64_t now = steadyNow();
    std::lock_guard<std::mutex> lock(g_freeSpaceMutex);
    FreeSpace& space = g_freeSpace[directory];
    if (!space.known || now >= space.at + 1000) {
        struct statvfs fsStat {};
        space.known = StorageFile::Statvfs(directory.c_str(), &fsStat) == 0;
        space.bytes = static_cast<uint64_t>(fsStat.f_bavail) * fsStat.f_frsize;
        space.at = now;
        ++g_freeSpaceReads;
    }
    bytes = space.bytes;
    return space.known;
}

void Priv::DataBase::enforceUnwritten() {
    auto unwritten = [](DataBasePageFile& entry) {
        std::lock_guard<std::mutex> lock(entry.page->mutex);
        return entry.page->fileData < entry.page->writer.offset_ ? uint64_t(entry.page->buffer.size()) : 0;
    };
    uint64_t held = 0;
    for (const EntryPtr& entry : files) {
        held += entry->page ? unwritten(*entry) : 0;
    }
    for (size_t i = 0; held > memoryBudget && i + 1 < files.size();) {
        const EntryPtr entry = files[i];
        const uint64_t bytes = entry->page ? unwritten(*entry) : 0;
        if (bytes == 0) {
            ++i;
            continue;
        }
        uint64_t unread = 0;
        {
            std::lock_guard<std::mutex> lock(entry->page->mutex);
            unread = entry->page->pendingPoints();
            entry->page->file.clear();
            if (entry->page->fd >= 0) {
                ::close(entry->page->fd);
                entry->page->fd = -1;
            }
        }
        Fenlo::LogNotice("ProcessorStorage: Page files cannot be written, dropped page " + entry->path +
                         " of device " + prefix.substr(0, prefix.size() - 1) + " with " +
                         std::to_string(unread) + " unread points");
        countDropped(Fenlo::DropReason::UNWRITABLE, unread);
        boost::system::error_code ec;
        fs::remove(entry->path, ec);
        directoryDirty = true;
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
        held -= bytes;
    }
}

void Priv::DataBase::enforceBudget(uint64_t extra) {
    uint64_t held = extra;
    for (const EntryPtr& entry : memory) {
        held += entry->page->size();
    }
    while (!memory.empty() && held > memoryBudget) {
        const EntryPtr oldest = memory.front();
        uint64_t unread = 0;
        {
            std::lock_guard<std::mutex> lock(oldest->page->mutex);
            unread = oldest->page->pendingPoints();
        }
        if (unread > 0) {
            Fenlo::LogNotice("ProcessorStorage: Memory limit reached, dropped page " + oldest->path +
                             " of device " + prefix.substr(0, prefix.size() - 1) + " with " +
                             std::to_string(unread) + " unread points");
            countDropped(Fenlo::DropReason::MEMORY_LIMIT, unread);
        }
        held -= oldest->page->size();
        memory.pop_front();
    }
}

// While the transmission takes points, a full memory is only slow delivery: new points wait in the
// queue, and the producers with them, rather than push unread ones out. A reader gone for the hold
// limit (no broker) no longer holds up the newest points, and the oldest go as before.
bool Priv::DataBase::mustHold(uint64_t extra) {
    uint64_t held = extra;
    uint64_t readAt = lastReadAt;
    for (const EntryPtr& entry : memory) {
        held += entry->page->size();
        std::lock_guard<std::mutex> lock(entry->page->mutex);
        readAt = std::max(readAt, entry->page->readAt);
    }
    if (held <= memoryBudget || memory.empty() || readAt == 0 || steadyNow() >= readAt + g_holdLimit.load()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(memory.front()->page->mutex);
    return memory.front()->page->pendingPoints() > 0;
}

uint64_t Priv::DataBase::memoryInUse() {
    uint64_t bytes = 0;
    for (const auto* list : {&files, &memory}) {
        for (const EntryPtr& entry : *list) {
            if (entry->page) {
                std::lock_guard<std::mutex> lock(entry->page->mutex);
                bytes += entry->page->buffer.size();
            }
        }
    }
    for (const EntryPtr& entry : removalQueue) {
        if (entry->page) {
            std::lock_guard<std::mutex> lock(entry->page->mutex);
            bytes += entry->page->buffer.size();
        }
    }
    return bytes;
}

ProcessorStorage::Backlog Priv::DataBase::backlog() {
    ProcessorStorage::Backlog out;
    for (const EntryPtr& entry : active()) {
        if (entry->irreparable) {
            continue;
        }
        uint64_t points = entry->releasedUnread;
        uint64_t bytes = entry->fileSize;
        if (entry->page) {
            std::lock_guard<std::mutex> lock(entry->page->mutex);
            const DataBasePage& page = *entry->page;
            points = page.unreadPoints();
            bytes = page.writer.offset_ > page.reader.offset_ ? page.writer.offset_ - page.reader.offset_ : 0;
            out.memoryPoints += points;
            out.memoryBytes += bytes;
        }
        if (persistent) {
            out.diskPoints += points;
            out.diskBytes += entry->page ? std::min(bytes, entry->fileSize) : bytes;
        }
    }
    return out;
}

void Priv::DataBase::maintain(uint64_t now) {
    if (persistent) {
        if (lastSync == 0) {
            lastSync = now;
        }
        const bool sync = now >= lastSync + flushInterval;
        for (const EntryPtr& entry : files) {
            flush_(*entry, sync);
        }
        // The newest page takes the new points; it is never dropped here.
        enforceLimits(0, 1);
        enforceUnwritten();
        if (sync) {
            syncDirectory_();
            lastSync = now;
        }
    }
    for (const EntryPtr& entry : loadQueue) {
        entry->page = loadFile(entry->path);
        if (!entry->page) {
            Fenlo::LogErr("File cannot be loaded: " + entry->path);
            entry->irreparable = true;
            continue;
        }
        DataBasePage& page = *entry->page;
        page.file = entry->path;
        page.fileRead = page.reader.offset_;
        page.fileData = page.writer.offset_;
        page.fileClosed = page.closedForWriting();
        entry->closedSynced = page.fileClosed;
        // Only the newest page takes new points; an older one that lost its end marker in a crash
        // counts as closed, so reading moves on past it.
        if (entry != files.back()) {
            page.writer.eof_ = true;
        }
    }
    loadQueue.clear();
    for (const EntryPtr& entry : removalQueue) {
        // Memory pages have no file; one of the same name, found at start, is left from an earlier
        // persistent run and goes with the page that took its name.
        if (!persistent) {
            auto leftover = std::find_if(files.begin(), files.end(),
                                         [&entry](const EntryPtr& f) { return f->index == entry->index; });
            if (leftover != files.end()) {
                boost::system::error_code ec;
                if (fs::remove((*leftover)->path, ec)) {
                    Fenlo::LogNotice("ProcessorStorage: Removed page file " + (*leftover)->path +
                                     " left from persistent storage");
                } else if (ec) {
                    Fenlo::LogErr("Cannot remove file: " + (*leftover)->path);
                }
                files.erase(leftover);
            }
            continue;
        }
        boost::system::error_code ec;
        if (fs::exists(entry->path, ec) && !fs::remove(entry->path, ec)) {
            Fenlo::LogErr("Cannot remove file: " + entry->path);
        }
        directoryDirty = true;
    }
    removalQueue.clear();
}

bool Priv::DataBase::unsynced() {
    bool dirty = directoryDirty;
    for (const EntryPtr& entry : files) {
        dirty = dirty || entry->dirty;
        if (entry->page && !dirty) {
            std::lock_guard<std::mutex> lock(entry->page->mutex);
            dirty = entry->page->fileDirty;
        }
    }
    return dirty;
}

uint64_t Priv::DataBase::nextPass(uint64_t now) {
    if (!loadQueue.empty() || !removalQueue.empty()) {
        return now;
    }
    if (!persistent) {
        return StoragePool::kNever;
    }
    for (const EntryPtr& entry : files) {
        if (!entry->page) {
            continue;
        }
        std::lock_guard<std::mutex> lock(entry->page->mutex);
        const DataBasePage& page = *entry->page;
        // Left unwritten by this pass: the disk refused it, and the next try comes soon.
        const bool unwritten = page.fileData < page.writer.offset_ ||
                               (page.closedForWriting() && !page.fileClosed && page.fileData > 0);
        if (!page.file.empty() && (page.fileFailing || unwritten)) {
            return now + ProcessorStorage::kMaintenanceInterval;
        }
    }
    return unsynced() ? lastSync + flushInterval : StoragePool::kNever;
}

Priv::PagePtr Priv::DataBase::loadFile(const std::string& path) {
    File file(StorageFile::Open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.ok() || ::fstat(file.fd(), &st) != 0) {
        Fenlo::LogErr("Unable to open file for reading: " + path + ": " + systemError(errno));
        return nullptr;
    }
    if (st.st_size < static_cast<off_t>(kFileHeaderSize) ||
        static_cast<uint64_t>(st.st_size) - kFileHeaderSize > kMaximumFileData) {
        Fenlo::LogErr("Unable to open file for reading: " + path + ": file too large");
        return nullptr;
    }
    auto page = std::make_shared<DataBasePage>(static_cast<uint32_t>(st.st_size - kFileHeaderSize));
    if (!page->buffer.empty() &&
        !readAll(file.fd(), page->buffer.data(), page->buffer.size(), kFileHeaderSize)) {
        Fenlo::LogErr("Unable to read file: " + path + ": " + systemError(errno));
    }
    scanPage(*page, path);
    return page;
}

void Priv::DataBase::scanPage(DataBasePage& page, const std::string& path) {
    const uint64_t size = page.buffer.size();
    bool readSet = false;
    uint32_t readStart = 0;
    uint32_t writeStart = 0;
    bool readerEof = false, writerEof = false;
    std::string damage;
    uint64_t p = 0;
    for (;;) {
        if (p + 5 > size) {
            writeStart = static_cast<uint32_t>(p);
            writerEof = true;
            if (!readSet) {
                readStart = writeStart;
                readSet = readerEof = true;
            }
            break;
        }
        const uint32_t length = get32(&page.buffer[p]);
        if (length >= 0xFF000000u) {
            writeStart = static_cast<uint32_t>(p);
            if (!readSet) {
                readStart = writeStart;
                readSet = true;
            }
            break;
        }
        if ((length >> 24) == 0xEF) {
            writeStart = static_cast<uint32_t>(p);
            writerEof = true;
            if (!readSet) {
                readStart = writeStart;
                readSet = readerEof = true;
            }
            break;
        }
        if (p + length + 8 > size) {
            damage = "invalid length";
        } else {
            DataBaseReader check;
            check.buf = page.buffer.data();
            check.len_ = static_cast<uint32_t>(size);
            check.offset_ = static_cast<uint32_t>(p);
            Point point;
            if (!check.readPoint(point, false)) {
                damage = "invalid CRC";
            }
        }
        if (!damage.empty()) {
            Fenlo::LogErr("Warning: File corruption in stored data: " + path + ": " + damage +
                          " at position " + std::to_string(p + kFileHeaderSize));
            writeStart = static_cast<uint32_t>(p);
            if (!readSet) {
                readStart = writeStart;
                readSet = true;
                page.reader.fail(damage);
            }
            page.writer.fail(damage);
            break;
        }
        const bool unread = (page.buffer[p + 4] & kStatusUnread) == kStatusUnread;
        if (unread && !readSet) {
            readStart = static_cast<uint32_t>(p);
            readSet = true;
        } else if (!unread && readSet) {
            Fenlo::LogNotice("Warning: gap in stored data (points transmitted out of order?): " + path);
            readSet = false;
        }
        p += length + 8;
    }
    page.reader.offset_ = readStart;
    page.writer.offset_ = writeStart;
    page.reader.eof_ = page.reader.eof_ || readerEof;
    page.writer.eof_ = page.writer.eof_ || writerEof;
}

// Storage ------------------------------------------------------------------------------------------

namespace {

class PointSourceImpl : public ProcessorStorage::PointSource {
public:
    PointSourceImpl(Priv::PagePtr page, uint64_t maxPoints) : page_(std::move(page)), max_(maxPoints) {}

    void fetch(Message& message) override {
        take(message);
        acknowledge();
    }

    void take(Message& message) override {
        std::lock_guard<std::mutex> lock(page_->mutex);
        // Reads on a copy of the reader: the page's own moves only when what was taken is acknowledged.
        Priv::DataBaseReader reader = page_->reader;
        reader.reset();
        reader.offset_ = std::max(reader.offset_, end_);
        const uint32_t w = page_->writer.offset_;
        while (reader.offset_ < w && message.points.size() < max_) {
            // Read in place: a point is a vector of values, and moving it in would be one more step.
            message.points.emplace_back();
            if (!reader.readPoint(message.points.back(), false)) {
                message.points.pop_back();
                // Records before the writer were checked when written or loaded; should one still not
                // read, skip the rest of the page rather than stall the device's transmission.
                Fenlo::LogErr("Could not read point: " + reader.error_ + "; skipping the rest of the page");
                if (reader.offset_ <= page_->reader.offset_) {
                    page_->reader.offset_ = w;
                } else {
                    skipTo_ = w;
                }
                break;
            }
        }
        end_ = std::max(end_, reader.offset_);
        page_->taken = std::max(page_->taken, end_);
    }

    void acknowledge() override {
        std::lock_guard<std::mutex> lock(page_->mutex);
        if (end_ > page_->reader.offset_ || skipTo_ > page_->reader.offset_) {
            page_->markRead(page_->reader.offset_, end_, skipTo_);
            page_->readAt = steadyNow();
        }
    }

    bool atEnd() override {
        std::lock_guard<std::mutex> lock(page_->mutex);
        return page_->exhausted();
    }

private:
    Priv::PagePtr page_;
    uint64_t max_;
    // Where the points taken through this source end, and where reading goes on after them when an
    // unreadable record followed.
    uint32_t end_ = 0;
    uint32_t skipTo_ = 0;
};

}  // namespace

std::string Priv::fileNamePrefix(const std::string& deviceId, const std::string& separator) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < deviceId.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(deviceId[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + separator;
}

ProcessorStorage::ProcessorStorage(DevicePtr device, std::shared_ptr<PointQueue> input, std::string directory,
                                   std::string separator, uint32_t pageSize, uint64_t flushInterval,
                                   std::shared_ptr<StoragePool> pool)
    : d_(std::make_unique<ProcessorStoragePriv>(
          directory, ProcessorStoragePriv::fileNamePrefix(device->id, separator),
          std::max<uint32_t>(pageSize, 64), flushInterval != 0 ? flushInterval : g_flushInterval.load(),
          persistentStorage())) {
    d_->input = std::move(input);
    d_->pool = std::move(pool);
    d_->db.quota = g_diskQuota;
    d_->db.freeFloor = resolvedFreeFloor(d_->db.directory, g_freeSpaceFloor);
    d_->db.memoryBudget = g_memoryBudget;
}

ProcessorStorage::~ProcessorStorage() {
    stop();
}

void ProcessorStorage::setPersistentStorage(bool persistent) {
    g_persistentStorage = persistent;
}

bool ProcessorStorage::persistentStorage() {
    return g_persistentStorage;
}

void ProcessorStorage::setFlushInterval(uint64_t milliseconds) {
    g_flushInterval = milliseconds != 0 ? milliseconds : kFlushInterval;
}

void ProcessorStorage::setMemoryBudget(uint64_t bytes) {
    g_memoryBudget = bytes;
}

uint64_t ProcessorStorage::memoryBudget() {
    return g_memoryBudget;
}

uint64_t ProcessorStorage::flushInterval() {
    return g_flushInterval;
}

void ProcessorStorage::setHoldLimit(uint64_t milliseconds) {
    g_holdLimit = milliseconds != 0 ? milliseconds : kHoldLimit;
}

void ProcessorStorage::setDiskLimits(uint64_t quota, uint64_t freeFloor) {
    g_diskQuota = quota;
    g_freeSpaceFloor = freeFloor;
}

void ProcessorStorage::applySettings(const std::function<std::string(const std::string&)>& get) {
    auto number = [&get](const char* key, uint64_t limit, uint64_t& out) {
        const std::string text = get(key);
        if (text.empty()) {
            return false;
        }
        uint64_t value = 0;
        const bool valid = Fenlo::ParseDecimal(text, value);
        if (!valid || value > limit) {
            Fenlo::LogNotice(std::string("Ignoring ") + key + "=" + text);
            return false;
        }
        out = value;
        return true;
    };
    uint64_t value = 0;
    if (number("storage_flush_interval", 86400, value) && value > 0) {
        g_flushInterval = value * 1000;
    }
    if (number("storage_quota", 1ull << 30, value)) {
        g_diskQuota = value << 20;
    }
    if (number("storage_free_floor", 1ull << 30, value)) {
        g_freeSpaceFloor = value << 20;
    }
    // Memory mode needs room for a page at least.
    if (number("storage_memory", 1ull << 20, value)) {
        if (value == 0) {
            Fenlo::LogNotice("Ignoring storage_memory=0");
        } else {
            g_memoryBudget = value << 20;
        }
    }
    if (number("storage_threads", 64, value)) {
        StoragePool::setSharedThreads(static_cast<size_t>(value));
    }
}

namespace {

uint64_t resolvedFreeFloor(const std::string& directory, uint64_t floor) {
    if (floor != ProcessorStorage::kFreeSpaceFloorAuto) {
        return floor;
    }
    struct statvfs fsStat {};
    if (StorageFile::Statvfs(directory.c_str(), &fsStat) != 0) {
        return ProcessorStorage::kFreeSpaceFloor;
    }
    return Priv::automaticFreeFloor(static_cast<uint64_t>(fsStat.f_blocks) * fsStat.f_frsize);
}

std::string mebibytes(uint64_t bytes) {
    const uint64_t tenths = (bytes * 10 + (1u << 19)) >> 20;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

std::mutex g_roomMutex;
std::string g_roomSaid;

}  // namespace

void ProcessorStorage::describeDiskRoom(const std::string& directory, size_t devices) {
    if (!persistentStorage() || devices == 0) {
        return;
    }
    struct statvfs fsStat {};
    if (StorageFile::Statvfs(directory.c_str(), &fsStat) != 0) {
        return;
    }
    const uint64_t size = static_cast<uint64_t>(fsStat.f_blocks) * fsStat.f_frsize;
    const uint64_t quota = g_diskQuota;
    const uint64_t floorSet = g_freeSpaceFloor;
    const uint64_t floor = floorSet == kFreeSpaceFloorAuto ? Priv::automaticFreeFloor(size) : floorSet;
    // The whole file system less the floor, as if every other file made room: what the page files
    // can ever have. What is free now is said beside it.
    const uint64_t free = static_cast<uint64_t>(fsStat.f_bavail) * fsStat.f_frsize;
    uint64_t each = (size > floor ? size - floor : 0) / devices;
    if (quota != 0) {
        each = std::min(each, quota);
    }
    const std::string room = "ProcessorStorage: Page files of " + std::to_string(devices) +
                             " devices may take " + mebibytes(each) + " each (quota " +
                             (quota == 0 ? std::string("none") : mebibytes(quota)) + ", free-space floor " +
                             mebibytes(floor) + " of a file system of " + mebibytes(size);
    const std::string text = room + " with " + mebibytes(free) + " free)";
    const bool tooSmall = each < kPageSize;
    {
        // What is free changes all the time; said again only when the room itself changed.
        std::lock_guard<std::mutex> lock(g_roomMutex);
        if (room == g_roomSaid) {
            return;
        }
        g_roomSaid = room;
    }
    if (tooSmall) {
        Fenlo::LogErr(text + "; that is less than one page of " + mebibytes(kPageSize) +
                      " per device, so an outage keeps only the newest points: raise storage_quota, lower "
                      "storage_free_floor or give the data directory more room");
    } else {
        Fenlo::LogNotice(text);
    }
}

void ProcessorStorage::start() {
    stop();
    if (!d_->pool) {
        d_->pool = StoragePool::shared();
    }
    auto job = d_->pool->add([this](uint64_t now) {
        std::lock_guard<std::mutex> lock(d_->db.mutex);
        d_->db.maintain(now);
        // With nothing left to sync the next interval starts with the next write, not on a grid a
        // pass would have to keep waking for.
        if (d_->db.persistent && !d_->db.unsynced()) {
            d_->db.lastSync = 0;
        }
        return d_->db.nextPass(now);
    });
    // The first pass loads nothing yet but starts the sync cadence, as the first round did.
    job->wake();
    std::lock_guard<std::mutex> lock(d_->jobMutex);
    d_->job = std::move(job);
}

void ProcessorStorage::stop() {
    std::unique_ptr<StoragePool::Job> job;
    {
        std::lock_guard<std::mutex> lock(d_->jobMutex);
        job = std::move(d_->job);
    }
    if (job) {
        job->cancel();
    }
    // Whatever was accepted survives the stop: queued points are stored, and every file is synced.
    if (d_->db.persistent) {
        process(0, true);
        std::lock_guard<std::mutex> lock(d_->db.mutex);
        d_->db.syncAll();
    }
}

void ProcessorStorage::maintain(uint64_t now) {
    std::lock_guard<std::mutex> lock(d_->db.mutex);
    d_->db.maintain(now);
}

uint64_t ProcessorStorage::memoryInUse() {
    std::lock_guard<std::mutex> lock(d_->db.mutex);
    return d_->db.memoryInUse();
}

void ProcessorStorage::countDropsInto(DeviceCountersPtr counters) {
    std::lock_guard<std::mutex> lock(d_->db.mutex);
    d_->db.counters = std::move(counters);
}

ProcessorStorage::Backlog ProcessorStorage::backlog() {
    std::lock_guard<std::mutex> lock(d_->db.mutex);
    return d_->db.backlog();
}

void ProcessorStorage::process(uint64_t, bool) {
    if (d_->input->empty()) {
        return;
    }
    Priv::PagePtr page;
    bool loading = false;
    {
        std::lock_guard<std::mutex> lock(d_->db.mutex);
        page = d_->db.writePage(&loading);
    }
    if (!page) {
        // The newest page file is still being read in, or memory is full while points are being
        // delivered: the points wait for the next round.
        if (d_->db.holding) {
            return;
        }
        if (loading) {
            FENLO_LOG_DEBUG("Write page is loading");
            d_->wake();
        } else {
            Fenlo::LogErr("Could not load writePage");
        }
        return;
    }
    std::unique_lock<std::mutex> lock(page->mutex);
    // One lock of the queue for all that is there, not one per point.
    if (!d_->batch) {
        d_->batch = std::make_unique<std::deque<PointPtr>>();
    }
    std::deque<PointPtr>& points = *d_->batch;
    d_->input->popAll(points);
    // The batch's CRCs are written together at the end, always before the page's lock is let go; in
    // persistent mode the records reach the page file (the system's cache) before the round ends.
    for (; !points.empty(); points.pop_front()) {
        const PointPtr& point = points.front();
        if (!point) {
            continue;
        }
        if (page->writer.writePoint(*point, false)) {
            continue;
        }
        if (page->writer.fail_) {
            Fenlo::LogErr("Could not write point: " + page->writer.error_);
            page->writer.reset();
            continue;
        }
        page->writer.seal();
        page->writeOut();
        lock.unlock();
        {
            std::lock_guard<std::mutex> dbLock(d_->db.mutex);
            page = d_->db.writePage(&loading, Priv::recordBytes(*point));
        }
        if (!page) {
            if (!loading && !d_->db.holding) {
                Fenlo::LogErr("Could not load writePage");
            }
            if (loading) {
                d_->wake();
            }
            // This point and the rest stay queued for the next round, as if never taken.
            d_->input->pushFront(points);
            points.clear();
            return;
        }
        lock = std::unique_lock<std::mutex>(page->mutex);
        if (!page->writer.writePoint(*point, false)) {
            Fenlo::LogErr("Dropping invalid point due to double page write failure");
            d_->db.countDropped(Fenlo::DropReason::UNWRITABLE, 1);
            if (page->writer.fail_) {
                page->writer.reset();
            }
        }
    }
    page->writer.seal();
    page->writeOut();
    lock.unlock();
    // What was written waits for its sync, the quota, or a retry when the write failed.
    if (d_->db.persistent) {
        d_->wake();
    }
}

bool ProcessorStorage::hasUnread() {
    if (!d_->input->empty()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(d_->db.mutex);
    for (const Priv::EntryPtr& entry : d_->db.persistent ? d_->db.files : d_->db.memory) {
        if (entry->irreparable) {
            continue;
        }
        if (!entry->page) {
            return true;
        }
        std::lock_guard<std::mutex> pageLock(entry->page->mutex);
        if (entry->page->reader.offset_ < entry->page->writer.offset_) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<ProcessorStorage::PointSource> ProcessorStorage::getPointSource(uint64_t maxPoints) {
    Priv::PagePtr page;
    bool pass = false;
    {
        std::lock_guard<std::mutex> lock(d_->db.mutex);
        page = d_->db.readPage();
        pass = !d_->db.removalQueue.empty() || !d_->db.loadQueue.empty();
    }
    if (page) {
        // The newest page read to its end gives no source: the transmission asks for every device
        // many times a second, and most have nothing new.
        std::lock_guard<std::mutex> lock(page->mutex);
        if (page->reader.offset_ >= page->writer.offset_) {
            page.reset();
        }
    }
    // Pages read to their end are freed, and wanted ones loaded, by a pass.
    if (pass) {
        d_->wake();
    }
    if (!page) {
        return nullptr;
    }
    return std::make_shared<PointSourceImpl>(page, maxPoints);
}

}  // namespace Lodrin
