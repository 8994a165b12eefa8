#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "liblodrin/device.h"
#include "liblodrin/message.h"
#include "liblodrin/processorbase.h"

namespace Lodrin {

class ProcessorStoragePriv;

// The end of a device chain: keeps the historical points until the transmission side reads them.
// Points are held in memory, oldest first, within a budget of two pages of their encoded size; a
// point that does not fit pushes out the oldest, with a log line.
class ProcessorStorage {
public:
    // Hands the oldest unread points to the transmission side; what it fetches counts as transmitted.
    class PointSource {
    public:
        virtual ~PointSource() = default;
        // Appends points to the message, at most the source's maximum in all.
        virtual void fetch(Message& message) = 0;
        virtual bool atEnd() = 0;
    };

    ProcessorStorage(DevicePtr device, std::shared_ptr<PointQueue> input, std::string directory,
                     std::string separator, uint32_t pageSize);
    ~ProcessorStorage();

    void start();
    void stop();
    // Stores every queued point; neither argument is looked at.
    void process(uint64_t now, bool enabled);
    // A source over the oldest unread points, or empty when there are none.
    std::shared_ptr<PointSource> getPointSource(uint64_t maxPoints);

    // Bytes a point takes in the record format: length, header, time, count, values and CRC.
    static size_t encodedSize(const Point& point);

    static constexpr uint32_t kPageSize = 1048576;
    static constexpr uint32_t kPagesInMemory = 2;

private:
    std::shared_ptr<ProcessorStoragePriv> d_;
};

}  // namespace Lodrin
