// Page files as a crash, a full disk or another program may leave them: the start-up scan and the
// loading of every page recover what they can and never crash, loop or read past the data.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "liblodrin/processorstorage.h"
#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        Fenlo::SetLogOutputMode(-1);
        char pattern[] = "/tmp/pagefile-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        return std::string(made);
    }();
    // The input is split into two page files, so gaps and the second page are reached as well.
    const size_t half = size / 2;
    std::ofstream(dir + "/dev.100", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(half));
    std::ofstream(dir + "/dev.101", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + half), static_cast<std::streamsize>(size - half));
    Lodrin::ProcessorStorage::setPersistentStorage(true);
    {
        auto device = std::make_shared<Lodrin::Device>();
        device->id = "dev";
        auto input = std::make_shared<Lodrin::PointQueue>();
        Lodrin::ProcessorStorage storage(device, input, dir, ".", 4096, 1);
        uint64_t now = 1;
        for (int round = 0; round < 16; ++round) {
            storage.maintain(++now);
            auto source = storage.getPointSource(20);
            if (source) {
                Lodrin::Message message;
                source->fetch(message);
            }
            auto point = std::make_shared<Lodrin::Point>(now);
            point->addValue(Lodrin::PointValue(1, static_cast<uint32_t>(round)), true);
            input->push(point);
            storage.process(now, true);
        }
    }
    std::system(("rm -f " + dir + "/dev.*").c_str());
    return 0;
}
