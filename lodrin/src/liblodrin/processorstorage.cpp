#include "liblodrin/processorstorage.h"

#include <deque>
#include <mutex>

#include "logger.h"

namespace Lodrin {

class ProcessorStoragePriv {
public:
    std::mutex mutex;
    DevicePtr device;
    std::shared_ptr<PointQueue> input;
    std::deque<PointPtr> points;
    size_t bytes = 0;
    size_t budget = 0;
    bool running = false;
    DropReporter drops;

    explicit ProcessorStoragePriv(const std::string& deviceId)
        : drops("ProcessorStorage: Memory of device " + deviceId) {}

    void store_(PointPtr point) {
        const size_t size = ProcessorStorage::encodedSize(*point);
        while (!points.empty() && bytes + size > budget) {
            bytes -= ProcessorStorage::encodedSize(*points.front());
            points.pop_front();
            drops.dropped(point->time);
        }
        bytes += size;
        points.push_back(std::move(point));
    }
};

namespace {

class PointSourceImpl : public ProcessorStorage::PointSource {
public:
    PointSourceImpl(std::shared_ptr<ProcessorStoragePriv> d, uint64_t maxPoints)
        : d_(std::move(d)), max_(maxPoints) {}

    void fetch(Message& message) override {
        std::lock_guard<std::mutex> lock(d_->mutex);
        while (!d_->points.empty() && fetched_ < max_) {
            d_->bytes -= ProcessorStorage::encodedSize(*d_->points.front());
            message.points.push_back(*d_->points.front());
            d_->points.pop_front();
            ++fetched_;
        }
    }

    bool atEnd() override {
        std::lock_guard<std::mutex> lock(d_->mutex);
        return d_->points.empty();
    }

private:
    std::shared_ptr<ProcessorStoragePriv> d_;
    uint64_t max_;
    uint64_t fetched_ = 0;
};

}  // namespace

ProcessorStorage::ProcessorStorage(DevicePtr device, std::shared_ptr<PointQueue> input,
                                   std::string /*directory*/, std::string /*separator*/, uint32_t pageSize)
    : d_(std::make_shared<ProcessorStoragePriv>(device->id)) {
    d_->device = std::move(device);
    d_->input = std::move(input);
    d_->budget = static_cast<size_t>(pageSize) * kPagesInMemory;
}

ProcessorStorage::~ProcessorStorage() {
    stop();
}

void ProcessorStorage::start() {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->running = true;
}

void ProcessorStorage::stop() {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->running = false;
}

void ProcessorStorage::process(uint64_t, bool) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (PointPtr point = d_->input->tryPop(); point; point = d_->input->tryPop()) {
        d_->store_(std::move(point));
    }
}

std::shared_ptr<ProcessorStorage::PointSource> ProcessorStorage::getPointSource(uint64_t maxPoints) {
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        if (d_->points.empty()) {
            return nullptr;
        }
    }
    return std::make_shared<PointSourceImpl>(d_, maxPoints);
}

size_t ProcessorStorage::encodedSize(const Point& point) {
    // length 4, header 1, time 8, count 2, CRC 4
    size_t size = 19;
    for (const PointValue& value : point.values) {
        // value header 1, ID 2, payload; str adds its length and characters
        size += 3;
        if (value.type < PointValueTypeNamesCount && PointSizes[value.type] != PointSizeInvalid) {
            size += PointSizes[value.type];
        }
        if (value.type == PVT_STR) {
            size += 2 + value.str.size();
        }
    }
    return size;
}

}  // namespace Lodrin
