#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pollplan.h"

typedef struct _modbus modbus_t;

// The connection to one Modbus TCP controller, through libmodbus.
namespace PullappModbus {

class Controller {
public:
    enum class Outcome {
        Ok,
        Exception,  // the controller answered with a Modbus exception code; the link is fine
        Lost,       // no answer, a broken answer or a dropped connection; reconnect
    };

    Controller() = default;
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    bool connect(const std::string& host, uint16_t port, int unitId, unsigned timeoutMs, std::string& error);
    void close();
    bool connected() const { return ctx_ != nullptr; }

    // Registers land in `words`, bits in `bits` (one byte per bit), each resized to the request.
    Outcome read(const ReadRequest& request, std::vector<uint16_t>& words, std::vector<uint8_t>& bits,
                 int& exceptionCode, std::string& error);

private:
    modbus_t* ctx_ = nullptr;
};

}  // namespace PullappModbus
