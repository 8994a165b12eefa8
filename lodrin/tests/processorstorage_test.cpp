#include "liblodrin/processorstorage.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/crc.hpp>
#include <boost/filesystem.hpp>

#include "enginetestutil.h"
#include "liblodrin/processorstorage.priv.h"
#include "liblodrin/storagepool.h"
#include "tempdir.h"

using namespace Lodrin;
using namespace EngineTest;
using FenloTest::TempDir;
namespace fs = boost::filesystem;

namespace {

using Priv = ProcessorStoragePriv;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

PointPtr point(uint64_t time, std::vector<PointValue> values) {
    auto p = std::make_shared<Point>(time);
    for (auto& v : values) {
        p->addValue(v, true);
    }
    return p;
}

PointPtr seq(uint64_t n) {
    return point(n, {PointValue(1, static_cast<uint32_t>(n))});
}

DevicePtr device(const std::string& id = "dev") {
    auto d = std::make_shared<Device>();
    d->id = id;
    return d;
}

// Persistent or memory storage for one test, with the mode put back afterwards.
struct Storage {
    Storage(const std::string& dir, bool persistent, uint32_t pageSize = ProcessorStorage::kPageSize,
            uint64_t flush = 1000, const std::string& id = "dev", std::shared_ptr<StoragePool> pool = nullptr)
        : input(std::make_shared<PointQueue>()) {
        ProcessorStorage::setPersistentStorage(persistent);
        storage = std::make_unique<ProcessorStorage>(device(id), input, dir, ".", pageSize, flush, pool);
        ProcessorStorage::setPersistentStorage(false);
    }
    void put(PointPtr p) {
        input->push(std::move(p));
        storage->process(0, true);
    }
    // Reads everything unread, loading pages as needed; the times of the points in order.
    std::vector<uint64_t> readAll(uint64_t now = 1) {
        std::vector<uint64_t> times;
        for (int guard = 0; guard < 100000; ++guard) {
            auto source = storage->getPointSource(20);
            if (!source) {
                // The storage thread runs ten passes to each look of the transmission.
                storage->maintain(now);
                storage->maintain(now);
                source = storage->getPointSource(20);
                if (!source) {
                    break;
                }
            }
            Message m;
            source->fetch(m);
            for (const Point& p : m.points) {
                times.push_back(p.time);
            }
            if (m.points.empty() && !source->atEnd()) {
                break;
            }
        }
        return times;
    }
    // Reads up to count of the oldest unread points, as the transmission side does; their times.
    std::vector<uint64_t> readSome(uint64_t count) {
        std::vector<uint64_t> times;
        while (times.size() < count) {
            auto source = storage->getPointSource(std::min<uint64_t>(20, count - times.size()));
            if (!source) {
                break;
            }
            Message m;
            source->fetch(m);
            if (m.points.empty() && !source->atEnd()) {
                break;
            }
            for (const Point& p : m.points) {
                times.push_back(p.time);
            }
        }
        return times;
    }
    std::shared_ptr<PointQueue> input;
    std::unique_ptr<ProcessorStorage> storage;
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t i = from; i <= to; ++i) {
        out.push_back(i);
    }
    return out;
}

// One record as the writer makes it.
std::string record(PointPtr p) {
    Priv::DataBasePage page(4096);
    EXPECT_TRUE(page.writer.writePoint(*p));
    return std::string(page.buffer.begin(), page.buffer.begin() + page.writer.offset_);
}

std::string fileOf(const std::string& data, const std::string& magic = "VORNSTDB", size_t size = 0) {
    std::string content = magic + std::string(8, '\0') + data;
    if (size > content.size()) {
        content += std::string(size - content.size(), '\xFF');
    }
    return content;
}

}  // namespace

TEST(ProcessorStorage, EncodesARecordByteForByte) {
    Priv::DataBasePage page(4096);
    ASSERT_TRUE(page.writer.writePoint(*point(1000, {PointValue(7, true)})));
    const std::string expected(
        "\x0E\x00\x00\x00\x83\xE8\x03\x00\x00\x00\x00\x00\x00\x01\x00\x85\x07\x00"
        "\x35\x8F\xFF\x97",
        22);
    EXPECT_EQ(std::string(page.buffer.begin(), page.buffer.begin() + 22), expected);
    EXPECT_EQ(page.writer.offset_, 22u);
    EXPECT_EQ(page.buffer[22], 0xFF);

    Point read;
    ASSERT_TRUE(page.reader.readPoint(read, true));
    EXPECT_EQ(page.buffer[4], 0x80);
    EXPECT_EQ(read.time, 1000u);
    EXPECT_TRUE(*read.values.begin() == PointValue(7, true));
    // The CRC still matches with the status cleared.
    page.reader.offset_ = 0;
    Point again;
    EXPECT_TRUE(page.reader.readPoint(again, false));
}

// The fast CRC must give Boost.CRC's check values at every length and alignment the records have.
TEST(ProcessorStorage, ComputesTheStandardCrc32) {
    const std::string check = "123456789";
    EXPECT_EQ(storageCrc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    std::mt19937 random(7);
    std::vector<uint8_t> data(1100);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>(random());
    }
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t size = 0; size + offset <= data.size(); size += size < 300 ? 1 : 97) {
            boost::crc_32_type expected;
            expected.process_bytes(data.data() + offset, size);
            ASSERT_EQ(storageCrc32(data.data() + offset, size), expected.checksum())
                << "size " << size << " offset " << offset;
        }
    }
}

TEST(ProcessorStorage, RoundTripsEveryValueType) {
    const std::vector<PointValue> values = {PointValue(1, false),
                                            PointValue(2, "abc"),
                                            PointValue(3, 1.5f),
                                            PointValue(4, -2.25),
                                            PointValue(5, int8_t(-8)),
                                            PointValue(6, int16_t(-16)),
                                            PointValue(7, int32_t(-32)),
                                            PointValue(8, int64_t(-64)),
                                            PointValue(9, uint8_t(8)),
                                            PointValue(10, uint16_t(65535)),
                                            PointValue(11, uint32_t(4000000000u)),
                                            PointValue(12, uint64_t(18446744073709551615u)),
                                            PointValue(13, std::string())};
    Priv::DataBasePage page(4096);
    ASSERT_TRUE(page.writer.writePoint(*point(42, values)));
    Point read;
    ASSERT_TRUE(page.reader.readPoint(read, true));
    ASSERT_EQ(read.values.size(), values.size());
    auto it = read.values.begin();
    for (const PointValue& v : values) {
        EXPECT_TRUE(*it == v) << v.id << " " << it->toText();
        // Bytes of the payload beyond the type's stay zero, as they are in a value built from its type.
        EXPECT_EQ(it->payload.u64, v.payload.u64) << v.id;
        ++it;
    }
    // A str of 3 characters takes 11 + 3 + 2 + 3 bytes.
    EXPECT_EQ(record(point(1, {PointValue(2, "abc")})).substr(0, 4), std::string("\x13\x00\x00\x00", 4));
}

// The record format written out field by field, as a second opinion on the writer's faster stores.
std::string expectedRecord(const Point& p) {
    std::string values;
    auto le = [](uint64_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return out;
    };
    for (const PointValue& v : p.values) {
        const bool set = v.type == PVT_BOOL && v.payload.b;
        values += static_cast<char>(0x80 | (v.type << 2) | (set ? 1 : 0));
        values += le(v.id, 2);
        const int size = PointSizes[v.type];
        values += le(size == 4   ? v.payload.u32
                     : size == 2 ? v.payload.u16
                     : size == 1 ? v.payload.u8
                                 : v.payload.u64,
                     size);
        if (v.type == PVT_STR) {
            values += le(v.str.size(), 2) + v.str;
        }
    }
    std::string out = le(11 + values.size(), 4) + "\x83" + le(p.time, 8) + le(p.values.size(), 2) + values;
    return out + le(storageCrc32(reinterpret_cast<const uint8_t*>(out.data()), out.size()), 4);
}

// Every kind of point, written one after the other and in one sealed batch, gives the exact bytes,
// and whatever a record's stores spill past it is unwritten space again.
TEST(ProcessorStorage, WritesExactRecordsAndLeavesUnwrittenSpaceBehind) {
    const std::vector<PointPtr> points = {
        point(1, {PointValue(7, true)}),
        point(2, {PointValue(1, 2.5), PointValue(2, false)}),
        point(3, {PointValue(1, int8_t(-1)), PointValue(2, uint8_t(200))}),
        point(4, {PointValue(1, uint16_t(513)), PointValue(9, 1.25f), PointValue(10, int64_t(-5))}),
        // A string after numbers: the one-pass write gives way to the exact one.
        point(5, {PointValue(1, int32_t(-7)), PointValue(2, uint32_t(9)), PointValue(3, "xy")}),
        point(6, {PointValue(4, std::string()), PointValue(5, true)}),
        point(7, {PointValue(65535, uint64_t(1) << 63)}),
    };
    for (const bool seal : {true, false}) {
        Priv::DataBasePage page(4096, true);
        std::string expected;
        for (const PointPtr& p : points) {
            ASSERT_TRUE(page.writer.writePoint(*p, seal));
            expected += expectedRecord(*p);
            EXPECT_TRUE(std::all_of(page.buffer.begin() + page.writer.offset_, page.buffer.end(),
                                    [](uint8_t b) { return b == 0xFF; }))
                << "after point " << p->time << (seal ? "" : " unsealed");
        }
        page.writer.seal();
        EXPECT_EQ(std::string(page.buffer.begin(), page.buffer.begin() + page.writer.offset_), expected);

        // A value of a type without payload, after one already stored, is refused with nothing left.
        PointValue undefined(2, int32_t(1));
        undefined.type = 2;
        const uint32_t end = page.writer.offset_;
        EXPECT_FALSE(page.writer.writePoint(*point(8, {PointValue(1, 4.5), undefined}), seal));
        EXPECT_EQ(page.writer.error_, "assertion: pv.type < PointValueTypeNamesCount");
        EXPECT_EQ(page.writer.offset_, end);
        EXPECT_TRUE(
            std::all_of(page.buffer.begin() + end, page.buffer.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST(ProcessorStorage, RefusesAPointWithMoreValuesThanTheRecordCanCount) {
    std::vector<PointValue> values;
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        values.emplace_back(static_cast<uint16_t>(id), uint8_t(1));
    }
    Priv::DataBasePage page(1 << 20, true);
    EXPECT_FALSE(page.writer.writePoint(*point(1, values), true));
    EXPECT_EQ(page.writer.error_, "assertion: point.values.size() < (1 << 16)");
    EXPECT_EQ(page.writer.offset_, 0u);
    page.writer.reset();
    values.pop_back();
    EXPECT_TRUE(page.writer.writePoint(*point(1, values), true));
    EXPECT_EQ(page.writer.offset_, 15 + 0xFFFF * 4 + 4);
}

TEST(ProcessorStorage, RefusesRecordsItCannotTrust) {
    const std::string good = record(point(5, {PointValue(3, int32_t(9))}));
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"short length", 0, 12, "assertion: MINIMUM_POINT_SIZE <= length"},
        {"header without bit 7", 4, 0x03, "assertion: 0x80 == (pointHeader & 0x80)"},
        {"value header without bit 7", 15, 0x28, "assertion: 1 == ((header >> 7) & 0x01)"},
        {"value type without size", 15, 0x80 | (2 << 2), "assertion: 0xFF != PointSizes[pv.type]"},
        {"value type beyond the table", 15, 0x80 | (20 << 2),
         "assertion: pv.type < PointValueTypeNamesCount"},
        {"flipped time bit", 6, 0x01, "assertion: crc_value == crc.checksum()"},
        {"flipped CRC bit", 22, 0x00, "assertion: crc_value == crc.checksum()"},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        bytes[c.at] = static_cast<char>(c.value);
        Priv::DataBasePage page(static_cast<uint32_t>(bytes.size() + 8));
        std::copy(bytes.begin(), bytes.end(), page.buffer.begin());
        Point p;
        EXPECT_FALSE(page.reader.readPoint(p, true)) << c.name;
        EXPECT_EQ(page.reader.error_, c.reason) << c.name;
        EXPECT_EQ(page.reader.offset_, 0u) << c.name;
        EXPECT_EQ(page.buffer[4], static_cast<uint8_t>(bytes[4])) << c.name << ": status untouched";
    }
}

TEST(ProcessorStorage, RefusesARecordWithTwoValuesOfOneId) {
    std::string bytes = record(point(5, {PointValue(3, int32_t(9)), PointValue(4, int32_t(8))}));
    bytes[23] = 3;  // the second value's ID
    const uint32_t crc = storageCrc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) {
        bytes[bytes.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    }
    Priv::DataBasePage page(static_cast<uint32_t>(bytes.size() + 8));
    std::copy(bytes.begin(), bytes.end(), page.buffer.begin());
    Point p;
    EXPECT_FALSE(page.reader.readPoint(p, true));
    EXPECT_EQ(page.reader.error_, "assertion: ret.second");
    EXPECT_EQ(page.reader.offset_, 0u);
}

// New pages hold only their first bytes in memory and grow as records come; their files are the
// same byte for byte as those of pages held whole: records, status bytes and unwritten space.
TEST(ProcessorStorage, WritesGrowingPagesToFilesByteForByte) {
    TempDir dir;
    Storage s(dir.str(), true, ProcessorStorage::kPageSize, 1000);
    const size_t size = record(seq(1)).size();
    const uint64_t count = 3 * Priv::kInitialBuffer / size;  // well past the first buffer
    std::string records;
    for (uint64_t i = 1; i <= count; ++i) {
        s.put(seq(i));
        records += record(seq(i));
    }
    s.storage->maintain(1000);
    s.storage->maintain(2000);
    EXPECT_EQ(readFile(dir.file("dev.100")), fileOf(records, "VORNSTDB", ProcessorStorage::kPageSize));

    auto source = s.storage->getPointSource(count / 2);
    Message m;
    source->fetch(m);
    ASSERT_EQ(m.points.size(), count / 2);
    s.storage->maintain(3000);
    for (uint64_t i = 0; i < count / 2; ++i) {
        records[i * size + 4] = '\x80';
    }
    EXPECT_EQ(readFile(dir.file("dev.100")), fileOf(records, "VORNSTDB", ProcessorStorage::kPageSize));
    EXPECT_EQ(s.readAll(3001), range(count / 2 + 1, count));
}

// A page grows in place: records already written never move, and the new bytes are unwritten space.
TEST(ProcessorStorage, GrowsAPageInPlace) {
    Priv::DataBasePage page(ProcessorStorage::kPageSize, true);
    ASSERT_EQ(page.buffer.size(), Priv::kInitialBuffer);
    const uint8_t* const start = page.buffer.data();
    page.reserve(Priv::kInitialBuffer + 1);
    page.reserve(ProcessorStorage::kPageSize);
    EXPECT_EQ(page.buffer.data(), start);
    EXPECT_EQ(page.writer.buf, start);
    ASSERT_EQ(page.buffer.size(), ProcessorStorage::kPageSize);
    EXPECT_EQ(page.writer.growing, nullptr);
    EXPECT_TRUE(std::all_of(page.buffer.begin(), page.buffer.end(), [](uint8_t b) { return b == 0xFF; }));
}

// A round's points are written as one batch, each record summed by the write after it and the last
// by seal(), also when the batch fills pages.
TEST(ProcessorStorage, SumsEveryRecordOfABatchThatSpansPages) {
    TempDir dir;
    // 112 bytes of data hold four 23-byte records.
    Storage s(dir.str(), true, 128, 1000);
    for (uint64_t i = 1; i <= 10; ++i) {
        s.input->push(seq(i));
    }
    s.storage->process(0, true);
    s.storage->maintain(1000);
    s.storage->maintain(2000);
    std::string pages[3];
    for (uint64_t i = 1; i <= 10; ++i) {
        pages[(i - 1) / 4] += record(seq(i));
    }
    EXPECT_EQ(readFile(dir.file("dev.100")), fileOf(pages[0] + "\xFF\xFF\xFF\xEF", "VORNSTDB", 128));
    EXPECT_EQ(readFile(dir.file("dev.101")), fileOf(pages[1] + "\xFF\xFF\xFF\xEF", "VORNSTDB", 128));
    EXPECT_EQ(readFile(dir.file("dev.102")), fileOf(pages[2], "VORNSTDB", 128));
    EXPECT_EQ(s.readAll(3000), range(1, 10));
}

TEST(ProcessorStorage, HandsOutPointsOldestFirstUpToTheMaximum) {
    TempDir dir;
    Storage s(dir.str(), false);
    for (uint64_t i = 1; i <= 45; ++i) {
        s.put(seq(i));
    }
    auto source = s.storage->getPointSource(20);
    ASSERT_TRUE(source);
    Message m;
    source->fetch(m);
    EXPECT_EQ(m.points.size(), 20u);
    source->fetch(m);  // already holds 20
    EXPECT_EQ(m.points.size(), 20u);
    EXPECT_EQ(m.points.front().time, 1u);
    EXPECT_FALSE(source->atEnd());  // the page is still open
    EXPECT_EQ(s.readAll(), range(21, 45));
}

TEST(ProcessorStorage, GivesNoSourceWhileNothingIsUnreadAndOneForWhatComesNext) {
    for (bool persistent : {false, true}) {
        TempDir dir;
        Storage s(dir.str(), persistent);
        EXPECT_FALSE(s.storage->getPointSource(20)) << persistent;
        s.put(seq(1));
        s.put(seq(2));
        auto source = s.storage->getPointSource(20);
        ASSERT_TRUE(source) << persistent;
        Message m;
        source->take(m);
        EXPECT_EQ(m.points.size(), 2u) << persistent;
        // Taken but not acknowledged: still unread, so handed out again.
        EXPECT_TRUE(s.storage->getPointSource(20)) << persistent;
        source->acknowledge();
        EXPECT_FALSE(s.storage->getPointSource(20)) << persistent;
        s.put(seq(3));
        EXPECT_EQ(s.readAll(), range(3, 3)) << persistent;
        EXPECT_FALSE(s.storage->getPointSource(20)) << persistent;
    }
}

TEST(ProcessorStorage, DropsTheOldestPageInMemoryWhenAThirdIsNeededAndSaysSo) {
    TempDir dir;
    // 112 bytes of data hold four 23-byte records; the budget holds two such pages.
    ProcessorStorage::setMemoryBudget(2 * 112);
    Storage s(dir.str(), false, 128);
    ProcessorStorage::setMemoryBudget(ProcessorStorage::kMemoryBudget);
    LogCapture log;
    for (uint64_t i = 1; i <= 9; ++i) {
        s.put(seq(i));
    }
    EXPECT_TRUE(log.contains("ProcessorStorage: Memory limit reached, dropped page " + dir.file("dev.100") +
                             " of device dev with 4 unread points"));
    EXPECT_EQ(s.readAll(), range(5, 9));
    EXPECT_TRUE(fs::is_empty(dir.str()));
}

// Memory mode holds what is unread and little more: pages read to their end are given back.
TEST(ProcessorStorage, GivesMemoryBackAsPointsAreRead) {
    TempDir dir;
    Storage s(dir.str(), false);
    const uint64_t perPage = ProcessorStorage::kMemoryPageSize / record(seq(1)).size();
    const uint64_t count = 6 * perPage;
    for (uint64_t i = 1; i <= count; ++i) {
        s.input->push(seq(i));
        if (i % 100 == 0) {
            s.storage->process(0, true);
        }
    }
    s.storage->process(0, true);
    EXPECT_GE(s.storage->memoryInUse(), 6u * ProcessorStorage::kMemoryPageSize);
    EXPECT_LE(s.storage->memoryInUse(), 7u * ProcessorStorage::kMemoryPageSize);
    std::vector<uint64_t> read;
    for (uint64_t left = 5; left > 0; --left) {
        const std::vector<uint64_t> some = s.readSome(perPage);
        read.insert(read.end(), some.begin(), some.end());
        s.storage->maintain(1);
        // The unread pages, the one partly read and the one written.
        EXPECT_LE(s.storage->memoryInUse(), (left + 2) * ProcessorStorage::kMemoryPageSize);
    }
    const std::vector<uint64_t> rest = s.readAll();
    read.insert(read.end(), rest.begin(), rest.end());
    EXPECT_EQ(read, range(1, count));
    s.storage->maintain(1);
    EXPECT_LE(s.storage->memoryInUse(), ProcessorStorage::kMemoryPageSize);
}

// Without reads the pages of a device never pass its budget; the oldest go first, each counted in a
// notice, and exactly the newest points remain.
TEST(ProcessorStorage, KeepsMemoryPagesWithinTheBudget) {
    struct Case {
        uint64_t budget;  // 112-byte pages of four 23-byte records
        uint64_t pages;   // kept at most
    };
    for (const Case c : {Case{112, 1}, Case{2 * 112, 2}, Case{5 * 112, 5}, Case{1000, 8}}) {
        SCOPED_TRACE(c.budget);
        TempDir dir;
        ProcessorStorage::setMemoryBudget(c.budget);
        Storage s(dir.str(), false, 128);
        ProcessorStorage::setMemoryBudget(ProcessorStorage::kMemoryBudget);
        LogCapture log;
        for (uint64_t i = 1; i <= 60; ++i) {
            s.put(seq(i));
            ASSERT_LE(s.storage->memoryInUse(), c.budget) << "after point " << i;
        }
        uint64_t dropped = 0;
        const std::string text = log.text();
        const std::string marker = " of device dev with ";
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            dropped += std::stoull(text.substr(at + marker.size()));
        }
        EXPECT_NE(text.find("ProcessorStorage: Memory limit reached, dropped page " + dir.file("dev.100") +
                            " of device dev with 4 unread points"),
                  std::string::npos)
            << text;
        const std::vector<uint64_t> read = s.readAll();
        EXPECT_EQ(read, range(dropped + 1, 60));
        EXPECT_GE(read.size(), 4 * (c.pages - 1));
    }
}

// Below the budget nothing unread is lost, whatever the pace of writing and reading.
TEST(ProcessorStorage, LosesNothingUnreadBelowTheMemoryBudget) {
    const uint64_t budget = 4 * ProcessorStorage::kMemoryPageSize;
    // Unread points stay below what a budget of four pages holds beside the page written and the one
    // read: 23-byte records.
    const uint64_t mostUnread = (budget - 2 * ProcessorStorage::kMemoryPageSize) / 23;
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TempDir dir;
        ProcessorStorage::setMemoryBudget(budget);
        Storage s(dir.str(), false);
        ProcessorStorage::setMemoryBudget(ProcessorStorage::kMemoryBudget);
        LogCapture log;
        std::mt19937 random(seed);
        std::vector<uint64_t> read;
        uint64_t written = 0;
        for (int round = 0; round < 200; ++round) {
            const uint64_t unread = written - read.size();
            const uint64_t add = std::min<uint64_t>(random() % 600, mostUnread - unread);
            for (uint64_t i = 0; i < add; ++i) {
                s.input->push(seq(++written));
            }
            s.storage->process(0, true);
            const std::vector<uint64_t> some = s.readSome(random() % 700);
            read.insert(read.end(), some.begin(), some.end());
            // Pages read to their end are freed by the storage thread.
            s.storage->maintain(1);
            ASSERT_LE(s.storage->memoryInUse(), budget);
        }
        const std::vector<uint64_t> rest = s.readAll();
        read.insert(read.end(), rest.begin(), rest.end());
        EXPECT_GT(written, 20000u);
        EXPECT_EQ(read, range(1, written));
        EXPECT_FALSE(log.contains("dropped")) << log.text();
    }
}

// A point too large for a memory page gets a page of its own size, up to the page size.
TEST(ProcessorStorage, StoresAPointLargerThanAMemoryPage) {
    TempDir dir;
    Storage s(dir.str(), false);
    LogCapture log;
    s.put(seq(1));
    s.put(point(2, {PointValue(2, std::string(3 * ProcessorStorage::kMemoryPageSize / 2, 'x'))}));
    s.put(seq(3));
    EXPECT_EQ(s.readAll(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(log.contains("Dropping")) << log.text();
}

TEST(ProcessorStorage, ReadsTheMemoryBudgetSetting) {
    struct Case {
        const char* text;
        uint64_t budget;
    };
    for (const Case c :
         {Case{"", ProcessorStorage::kMemoryBudget}, Case{"8", 8ull << 20},
          Case{"0", ProcessorStorage::kMemoryBudget}, Case{"2x", ProcessorStorage::kMemoryBudget}}) {
        SCOPED_TRACE(c.text);
        ProcessorStorage::setMemoryBudget(ProcessorStorage::kMemoryBudget);
        ProcessorStorage::applySettings(
            [&c](const std::string& key) { return key == "storage_memory" ? c.text : std::string(); });
        EXPECT_EQ(ProcessorStorage::memoryBudget(), c.budget);
    }
    ProcessorStorage::setMemoryBudget(ProcessorStorage::kMemoryBudget);
}

// Slow delivery is not loss: while the transmission acknowledges points, a full memory keeps new points
// in its queue (and, through the queues before it, the pushing clients wait). Once nothing was read for
// the hold limit (no broker), the oldest page goes as before, with its line.
TEST(ProcessorStorage, HoldsNewPointsWhileTheFullMemoryIsReadAndDropsOnlyOnceReadingStops) {
    TempDir dir;
    ProcessorStorage::setMemoryBudget(2 * 112);
    Storage s(dir.str(), false, 128);
    ProcessorStorage::setMemoryBudget(ProcessorStorage::kMemoryBudget);
    LogCapture log;
    for (uint64_t i = 1; i <= 8; ++i) {
        s.put(seq(i));
    }
    {
        Message m;
        s.storage->getPointSource(1)->fetch(m);
        ASSERT_EQ(m.points.size(), 1u);
    }
    s.put(seq(9));
    s.put(seq(10));
    EXPECT_EQ(s.input->size(), 2u);
    EXPECT_EQ(s.readAll(), range(2, 8));
    s.storage->process(0, true);
    EXPECT_TRUE(s.input->empty());
    EXPECT_EQ(s.readAll(), range(9, 10));
    EXPECT_FALSE(log.contains("Memory limit reached")) << log.text();

    LogCapture later;
    ProcessorStorage::setHoldLimit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (uint64_t i = 11; i <= 18; ++i) {
        s.put(seq(i));
    }
    ProcessorStorage::setHoldLimit(0);
    EXPECT_TRUE(s.input->empty());
    EXPECT_TRUE(later.contains(" with 2 unread points")) << later.text();
    EXPECT_EQ(s.readAll(), range(13, 18));
}

// Each round's records and each acknowledged status reach the file at once; the flush interval only
// paces the syncs.
TEST(ProcessorStorage, MirrorsPagesIntoOwnerOnlyFilesEveryRound) {
    TempDir dir;
    {
        Storage s(dir.str(), true, 4096, 1000);
        for (uint64_t i = 1; i <= 10; ++i) {
            s.put(seq(i));
        }
        ASSERT_TRUE(fs::exists(dir.file("dev.100")));
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("dev.100").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 4096);
        std::string records;
        for (uint64_t i = 1; i <= 10; ++i) {
            records += record(seq(i));
        }
        EXPECT_EQ(readFile(dir.file("dev.100")), fileOf(records, "VORNSTDB", 4096));
        // Four are read; their status is in the file with the acknowledgement.
        auto source = s.storage->getPointSource(4);
        Message m;
        source->fetch(m);
        EXPECT_EQ(readFile(dir.file("dev.100"))[16 + 3 * record(seq(1)).size() + 4], '\x80');
    }
    Storage again(dir.str(), true, 4096, 1000);
    EXPECT_EQ(again.readAll(), range(5, 10));
}

namespace {

// Runs body in a child that ends without any clean-up, as a killed agent would.
void crashAfter(const std::function<void()>& body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Fenlo::SetLogOutputMode(-1);
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
}

}  // namespace

// Accepted points survive an orderly stop (also those still queued) and a crash after their round,
// with the default flush interval far away.
TEST(ProcessorStorage, KeepsEveryAcceptedPointAcrossAStopAndACrash) {
    {
        TempDir dir;
        {
            Storage s(dir.str(), true, 4096, ProcessorStorage::kFlushInterval);
            for (uint64_t i = 1; i <= 300; ++i) {
                s.put(seq(i));
            }
            s.input->push(seq(301));  // queued, no round yet
            s.storage->stop();
        }
        Storage again(dir.str(), true, 4096);
        EXPECT_EQ(again.readAll(), range(1, 301)) << "orderly stop";
    }
    {
        TempDir dir;
        crashAfter([&] {
            Storage s(dir.str(), true, 4096, ProcessorStorage::kFlushInterval);
            for (uint64_t i = 1; i <= 300; ++i) {
                s.put(seq(i));
            }
        });
        Storage again(dir.str(), true, 4096);
        EXPECT_EQ(again.readAll(), range(1, 300)) << "crash";
    }
}

// Taken points count as read only when acknowledged: a crash before that hands them out again.
TEST(ProcessorStorage, MarksPointsReadOnlyWhenAcknowledged) {
    TempDir dir;
    crashAfter([&] {
        Storage s(dir.str(), true, 4096, ProcessorStorage::kFlushInterval);
        for (uint64_t i = 1; i <= 10; ++i) {
            s.put(seq(i));
        }
        auto first = s.storage->getPointSource(4);
        Message m1;
        first->take(m1);
        first->acknowledge();
        auto second = s.storage->getPointSource(3);
        Message m2;
        second->take(m2);
        if (m1.points.size() != 4 || m2.points.size() != 3 || m2.points.front().time != 5) {
            ::_exit(3);
        }
    });
    Storage again(dir.str(), true, 4096);
    EXPECT_EQ(again.readAll(), range(5, 10));
}

// Maintenance never drops from memory a closed page a point source holds: what the source marks read
// would be lost, and its points sent again.
TEST(ProcessorStorage, KeepsAPageAPointSourceHoldsInMemory) {
    TempDir dir;
    // 112 bytes of data hold four 23-byte records.
    Storage s(dir.str(), true, 128, 1000);
    for (uint64_t i = 1; i <= 10; ++i) {
        s.put(seq(i));
    }
    auto source = s.storage->getPointSource(20);
    ASSERT_TRUE(source);
    s.storage->maintain(1000);
    s.storage->maintain(2000);
    Message m;
    source->fetch(m);
    ASSERT_EQ(m.points.size(), 4u);
    EXPECT_EQ(s.readAll(3000), range(5, 10));
}

// A closed newest page released after its flush does not stop new points: they start the next page.
TEST(ProcessorStorage, StartsANewPageAfterTheNewestWasReleased) {
    TempDir dir;
    Priv::DataBase db(dir.str(), "dev.", 128, 1000, true);
    {
        Priv::PagePtr page = db.writePage();
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->writer.writePoint(*seq(1)));
        page->writer.eof_ = true;
    }
    db.maintain(1);
    db.maintain(2000);
    ASSERT_FALSE(db.files.back()->page) << "released";
    LogCapture log;
    Priv::PagePtr next = db.writePage();
    ASSERT_TRUE(next);
    EXPECT_EQ(db.files.back()->index, 101u);
}

// While the newest page file is read in at start, points wait for the next round without an error.
TEST(ProcessorStorage, LetsPointsWaitQuietlyWhileTheNewestPageLoads) {
    TempDir dir;
    writeFile(dir.file("dev.100"), fileOf(record(seq(1)), "VORNSTDB", 512));
    Storage s(dir.str(), true, 512);
    LogCapture log;
    s.put(seq(2));
    s.storage->maintain(1);
    s.put(seq(3));
    EXPECT_FALSE(log.contains("[   err]")) << log.text();
    EXPECT_EQ(s.readAll(2), range(1, 3));
}

// The page files of a device never pass the quota: the oldest pages go first, each with a notice
// that counts its unread points, and exactly the newest points remain.
TEST(ProcessorStorage, DropsTheOldestPagesAtTheDiskQuota) {
    TempDir dir;
    ProcessorStorage::setDiskLimits(3 * 128, 0);
    Storage s(dir.str(), true, 128, 1000);
    ProcessorStorage::setDiskLimits(ProcessorStorage::kDiskQuota, ProcessorStorage::kFreeSpaceFloor);
    LogCapture log;
    auto usage = [&] {
        uint64_t total = 0;
        for (fs::directory_iterator it(dir.str()), end; it != end; ++it) {
            total += fs::file_size(it->path());
        }
        return total;
    };
    for (uint64_t i = 1; i <= 30; ++i) {
        s.put(seq(i));
        s.storage->maintain(i);
        ASSERT_LE(usage(), 3u * 128) << "after point " << i;
    }
    uint64_t dropped = 0;
    const std::string text = log.text();
    const std::string marker = " of device dev with ";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        dropped += std::stoull(text.substr(at + marker.size()));
    }
    EXPECT_TRUE(log.contains("ProcessorStorage: Disk limit reached, dropped page " + dir.file("dev.100") +
                             " of device dev with 4 unread points"))
        << text;
    const std::vector<uint64_t> read = s.readAll(100);
    EXPECT_EQ(read, range(dropped + 1, 30));
}

TEST(ProcessorStorage, RecoversDamagedPageFilesByTheirRules) {
    const std::string r1 = record(seq(1));
    const std::string r2 = record(seq(2));
    const std::string r3 = record(seq(3));
    std::string read2 = r2;
    read2[4] = static_cast<char>(0x80);
    std::string badCrc = r2;
    badCrc[10] ^= 0x10;
    const std::string end("\xFF\xFF\xFF\xEF", 4);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        std::string logged;
        std::vector<uint64_t> read;
        uint64_t nextIndex;  // where new points go
    };
    const std::vector<Case> cases = {
        {"an intact open page", {{"dev.100", fileOf(r1 + r2, "VORNSTDB", 512)}}, "", {1, 2}, 100},
        {"a closed page", {{"dev.100", fileOf(r1 + end, "VORNSTDB", 512)}}, "", {1}, 101},
        {"a file cut inside a record",
         {{"dev.100", fileOf(r1 + r2.substr(0, 9))}},
         "invalid length at position 42",
         {1},
         101},
        {"a file cut after a record", {{"dev.100", fileOf(r1 + r2)}}, "", {1, 2}, 101},
        {"a torn last record",
         {{"dev.100", fileOf(r1 + r2.substr(0, 12) + std::string(11, '\xFF'), "VORNSTDB", 512)}},
         "invalid CRC at position 42",
         {1},
         101},
        {"a flipped bit in the second record",
         {{"dev.100", fileOf(r1 + badCrc + r3, "VORNSTDB", 512)}},
         "Warning: File corruption in stored data: ",
         {1},
         101},
        {"read records after unread ones",
         {{"dev.100", fileOf(r1 + read2 + r3, "VORNSTDB", 512)}},
         "Warning: gap in stored data (points transmitted out of order?): ",
         {3},
         100},
        {"a wrong magic",
         {{"dev.100", fileOf(r1, "VORNSTDX", 512)}},
         "Ignoring file with invalid magic number: ",
         {},
         101},
        {"a header from a future version",
         {{"dev.100", std::string("VORNSTDB\x02\x00\x00\x00\x00\x00\x00\x01", 16) + r1 + end}},
         "",
         {1},
         101},
        {"an empty file", {{"dev.100", ""}}, "Ignoring file with unreadable magic number: ", {}, 101},
        {"a header alone", {{"dev.100", fileOf("")}}, "Ignoring empty file: ", {}, 101},
        {"an index that is not a number",
         {{"dev.abc", fileOf(r1)}},
         "Ignoring file with invalid index: ",
         {},
         100},
        {"index 0", {{"dev.0", fileOf(r1)}}, "Ignoring file with invalid index: ", {}, 100},
        {"a missing file",
         {{"dev.100", fileOf(r1 + end)}, {"dev.102", fileOf(r2 + end)}},
         "follows index 100",
         {1, 2},
         103},
        {"another device's file", {{"devx.100", fileOf(r1 + end)}}, "", {}, 100},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) {
            writeFile(dir.file(f.first), f.second);
        }
        LogCapture log;
        Storage s(dir.str(), true, 512);
        s.put(seq(50));  // the newest page may need loading first
        s.storage->maintain(2);
        s.put(seq(51));
        s.storage->maintain(5000);
        s.storage->maintain(10000);
        const std::vector<uint64_t> read = s.readAll(10001);
        const bool nextFile = fs::exists(dir.file("dev." + std::to_string(c.nextIndex)));
        const std::string lines = log.text();
        std::vector<uint64_t> expected = c.read;
        expected.push_back(50);
        expected.push_back(51);
        EXPECT_EQ(read, expected) << c.name;
        EXPECT_TRUE(nextFile) << c.name;
        if (c.logged.empty()) {
            EXPECT_EQ(lines.find("Warning"), std::string::npos) << c.name << "\n" << lines;
            EXPECT_EQ(lines.find("Ignoring"), std::string::npos) << c.name << "\n" << lines;
        } else {
            EXPECT_NE(lines.find(c.logged), std::string::npos) << c.name << "\n" << lines;
        }
    }
}

TEST(ProcessorStorage, KeepsRunningInMemoryWhenItsFileCannotBeWritten) {
    // Each round writes its points through, into a file created with the page: the obstacles are in
    // place before the first, and taken away again after the case.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> obstruct;
        std::function<void()> clear;
        std::string logged;
    };
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const std::vector<Case> cases = {
        {"directory gone", [](const std::string& directory) { fs::remove_all(directory); }, [] {},
         ": No such file or directory (2)"},
        {"file size limit",
         [](const std::string&) {
             ::signal(SIGXFSZ, SIG_IGN);
             struct rlimit small = {1000, RLIM_INFINITY};
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [&saved] {
             ::setrlimit(RLIMIT_FSIZE, &saved);
             ::signal(SIGXFSZ, SIG_DFL);
         },
         ": File too large (27)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Priv::resetWriteFailures();
        Storage s(dir.str(), true, 4096, 1000);
        LogCapture log;
        c.obstruct(dir.str());
        for (uint64_t i = 1; i <= 3; ++i) {
            s.put(seq(i));
        }
        s.storage->maintain(1000);
        s.storage->maintain(2000);
        s.put(seq(4));
        const std::vector<uint64_t> read = s.readAll(2001);
        c.clear();
        const std::string lines = log.text();
        EXPECT_NE(lines.find(dir.file("dev.100") + c.logged), std::string::npos) << c.name << "\n" << lines;
        EXPECT_EQ(read, range(1, 4)) << c.name;
    }
}

TEST(ProcessorStorage, NamesPageFilesSoNoDeviceIdLeavesTheDirectory) {
    EXPECT_EQ(Priv::fileNamePrefix("plc-7_a.b", "."), "plc-7_a.b.");
    EXPECT_EQ(Priv::fileNamePrefix("../x/y", "."), "%2E.%2Fx%2Fy.");
    EXPECT_EQ(Priv::fileNamePrefix(std::string("a\0b", 3), "."), "a%00b.");
}

// A writer killed at random moments: every point it had on disk one flush interval before the kill
// is read back once and in order, and nothing else.
TEST(ProcessorStorage, LosesNothingFlushedWhenTheWriterIsKilled) {
    std::mt19937 random(12345);
    for (int run = 0; run < 30; ++run) {
        TempDir dir;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            Fenlo::SetLogOutputMode(-1);
            Storage s(dir.str(), true, 1024, 2);
            uint64_t now = 1;
            for (uint32_t i = 1;; ++i) {
                s.put(seq(i));
                now += 2;
                s.storage->maintain(now);
                // Everything put before this pass is in the file now.
                if (::write(fds[1], &i, sizeof(i)) != sizeof(i)) {
                    ::_exit(1);
                }
            }
        }
        ::close(fds[1]);
        uint32_t flushed = 0;
        uint32_t n = 0;
        const int reports = 1 + static_cast<int>(random() % 400);
        for (int i = 0; i < reports && ::read(fds[0], &n, sizeof(n)) == sizeof(n); ++i) {
            flushed = n;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status));

        Fenlo::SetLogOutputMode(-1);
        Storage s(dir.str(), true, 1024, 2);
        const std::vector<uint64_t> times = s.readAll();
        Fenlo::SetLogOutputMode(Fenlo::LogToConsole);
        // Flushed means one maintenance pass after the point was put.
        const uint64_t mustHave = flushed > 1 ? flushed - 1 : 0;
        ASSERT_GE(times.size(), mustHave) << "run " << run;
        EXPECT_EQ(times, range(1, times.size())) << "run " << run;
    }
}

namespace {

// Points put one by one across many page files, with a maintenance pass after each as the storage
// thread makes them.
void fillPages(Storage& s, uint64_t from, uint64_t to, uint64_t& now) {
    for (uint64_t i = from; i <= to; ++i) {
        s.put(seq(i));
        s.storage->maintain(now++);
    }
}

}  // namespace

// A backlog of many closed page files, released from memory once flushed, is delivered whole and in
// order while the storage keeps running, and again after a restart: a page read in for the reader
// stays in memory until it is read, whatever the passes between the reader's looks.
TEST(ProcessorStorage, DeliversABacklogOfManyPageFilesWhileRunningAndAfterARestart) {
    TempDir dir;
    uint64_t now = 1;
    {
        // 496 bytes of data hold 21 records: 300 points make 15 page files.
        Storage s(dir.str(), true, 512, 1);
        fillPages(s, 1, 150, now);
        EXPECT_EQ(s.readAll(now), range(1, 150));
        fillPages(s, 151, 300, now);
        EXPECT_GE(std::distance(fs::directory_iterator(dir.str()), fs::directory_iterator()), 7);
        s.storage->stop();
    }
    Storage again(dir.str(), true, 512, 1);
    uint64_t later = 1;
    fillPages(again, 301, 320, later);
    EXPECT_EQ(again.readAll(later), range(151, 320));
}

// A disk that takes no page file: one err line for the whole problem, the pages that cannot be
// written bounded by the memory budget with the oldest dropped and counted, and writing resumed by
// itself once the disk takes files again, with every point not counted as dropped delivered.
TEST(ProcessorStorage, BoundsPagesThatCannotBeWrittenAndResumesWhenTheDiskTakesThemAgain) {
    TempDir dir;
    Priv::resetWriteFailures();
    ProcessorStorage::setMemoryBudget(3 * 496);
    Storage s(dir.str(), true, 512, 1);
    ProcessorStorage::setMemoryBudget(ProcessorStorage::kMemoryBudget);
    LogCapture log;
    uint64_t now = 1;
    // The directory taken away and given back: as root, the one obstacle to every write that leaves
    // this process's own output alone.
    fs::remove_all(dir.str());
    fillPages(s, 1, 400, now);
    EXPECT_LE(s.storage->memoryInUse(), 4u * 496);
    fs::create_directory(dir.str());
    fillPages(s, 401, 420, now);
    const std::vector<uint64_t> read = s.readAll(now);
    const std::string text = log.text();
    size_t errors = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        errors += line.rfind("[   err]", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(errors, 1u) << text;
    EXPECT_TRUE(log.contains("ProcessorStorage: Page files are written again")) << text;
    uint64_t dropped = 0;
    const std::string marker = " of device dev with ";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        dropped += std::stoull(text.substr(at + marker.size()));
    }
    EXPECT_GT(dropped, 0u);
    ASSERT_EQ(read.size() + dropped, 420u) << text;
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
    EXPECT_EQ(read.back(), 420u);
}

// Without a set floor a file system keeps a tenth of itself free, at most the usual 64 MiB; the room
// left is said, and at err when it is less than a page for each device.
TEST(ProcessorStorage, FitsTheFreeSpaceFloorToSmallFileSystemsAndSaysWhatRoomIsLeft) {
    EXPECT_EQ(Priv::automaticFreeFloor(24ull << 20), (24ull << 20) / 10);
    EXPECT_EQ(Priv::automaticFreeFloor(100ull << 30), ProcessorStorage::kFreeSpaceFloor);
    TempDir dir;
    ProcessorStorage::setPersistentStorage(true);
    ProcessorStorage::setDiskLimits(ProcessorStorage::kDiskQuota, ProcessorStorage::kFreeSpaceFloorAuto);
    LogCapture log;
    ProcessorStorage::describeDiskRoom(dir.str(), 1);
    ProcessorStorage::describeDiskRoom(dir.str(), 1);
    ProcessorStorage::describeDiskRoom(dir.str(), 100000000);
    ProcessorStorage::setPersistentStorage(false);
    ProcessorStorage::setDiskLimits(ProcessorStorage::kDiskQuota, ProcessorStorage::kFreeSpaceFloor);
    const std::string text = log.text();
    EXPECT_NE(text.find("ProcessorStorage: Page files of 1 devices may take 256.0 MiB each (quota 256.0 MiB, "
                        "free-space floor 64.0 MiB of a file system"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Page files of 1 devices"), text.rfind("Page files of 1 devices")) << "said once";
    EXPECT_NE(text.find("that is less than one page"), std::string::npos) << text;
}

// Memory mode leaves page files of an earlier persistent run alone until a page takes their name, then
// removes each once, saying so.
TEST(ProcessorStorage, RemovesALeftoverPageFileInMemoryModeWhenAPageTakesItsName) {
    TempDir dir;
    writeFile(dir.file("dev.100"), fileOf(record(seq(1)), "VORNSTDB", 512));
    writeFile(dir.file("dev.900"), fileOf(record(seq(1)), "VORNSTDB", 512));
    Storage s(dir.str(), false, 128);
    LogCapture log;
    for (uint64_t i = 1; i <= 5; ++i) {
        s.put(seq(i));
    }
    EXPECT_EQ(s.readAll(), range(1, 5));
    s.storage->maintain(1);
    EXPECT_FALSE(fs::exists(dir.file("dev.100")));
    EXPECT_TRUE(fs::exists(dir.file("dev.900")));
    EXPECT_TRUE(log.contains("ProcessorStorage: Removed page file " + dir.file("dev.100") +
                             " left from persistent storage"))
        << log.text();
}

namespace {

size_t storageProcessThreads() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Steady milliseconds of a pool, moved by the test.
struct StoragePassClock {
    std::atomic<uint64_t> now{1000};
    void advance(StoragePool& pool, uint64_t by) {
        now += by;
        pool.poke();
        pool.waitIdle();
    }
};

}  // namespace

// A gateway's devices share the pool's few threads, and each device's points still come out in order.
TEST(ProcessorStorage, RunsThousandsOfDevicesOnThePoolsThreadsWithEachOnesPointsInOrder) {
    TempDir dir;
    auto pool = std::make_shared<StoragePool>(2);
    // The pool's two threads and at most one a sanitizer starts for itself meanwhile; a thread per
    // device would be 2,000.
    const size_t before = storageProcessThreads() + 1;
    std::vector<std::unique_ptr<Storage>> devices;
    for (int i = 0; i < 2000; ++i) {
        devices.push_back(std::make_unique<Storage>(dir.str(), false, ProcessorStorage::kPageSize, 1000,
                                                    "d" + std::to_string(i), pool));
        devices.back()->storage->start();
    }
    EXPECT_LE(storageProcessThreads(), before + 2);
    for (auto& s : devices) {
        for (uint64_t i = 1; i <= 3; ++i) {
            s->put(seq(i));
        }
    }
    for (auto& s : devices) {
        ASSERT_EQ(s->readSome(4), range(1, 3));
    }
    pool->waitIdle();
    devices.clear();
    EXPECT_LE(storageProcessThreads(), before + 2);
}

// Persistent mode passes when points were written, at their sync, and every 10 ms only while the
// disk refuses the page files; writing resumes by itself when it takes them again.
TEST(ProcessorStorage, PassesOnlyForWorkAndRetriesPageFilesTheDiskRefused) {
    TempDir dir;
    Priv::resetWriteFailures();
    StoragePassClock clock;
    auto pool = std::make_shared<StoragePool>(1, [&clock] { return clock.now.load(); });
    Storage s(dir.str(), true, 512, 1000, "dev", pool);
    s.storage->start();
    pool->waitIdle();
    const uint64_t started = pool->passes();
    clock.advance(*pool, 60000);
    EXPECT_EQ(pool->passes(), started) << "nothing to do";

    // The directory taken away: as root, the one obstacle to every write.
    fs::remove_all(dir.str());
    LogCapture log;
    for (uint64_t i = 1; i <= 40; ++i) {
        s.put(seq(i));
    }
    pool->waitIdle();
    const uint64_t failing = pool->passes();
    EXPECT_GT(failing, started);
    clock.advance(*pool, ProcessorStorage::kMaintenanceInterval);
    EXPECT_EQ(pool->passes(), failing + 1) << "a retry";
    fs::create_directory(dir.str());
    clock.advance(*pool, ProcessorStorage::kMaintenanceInterval);
    EXPECT_EQ(pool->passes(), failing + 2) << "the retry that writes";
    EXPECT_TRUE(log.contains("ProcessorStorage: Page files are written again")) << log.text();
    EXPECT_TRUE(fs::exists(dir.file("dev.101")));
    clock.advance(*pool, ProcessorStorage::kMaintenanceInterval);
    EXPECT_EQ(pool->passes(), failing + 2) << "no more retries";
    clock.advance(*pool, 1000 - 1 - ProcessorStorage::kMaintenanceInterval);
    EXPECT_EQ(pool->passes(), failing + 2) << "before the sync is due";
    clock.advance(*pool, 1);
    EXPECT_EQ(pool->passes(), failing + 3) << "the sync";
    clock.advance(*pool, 60000);
    EXPECT_EQ(pool->passes(), failing + 3) << "synced";
    s.storage->stop();
    EXPECT_EQ(s.readAll(), range(1, 40));
}
