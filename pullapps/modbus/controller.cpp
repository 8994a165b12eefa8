/*
 * Wraps one libmodbus TCP context, held in ctx_ from a successful connect() until close().
 * connect() must succeed before read() can reach a controller; without a context, read() reports
 * Lost. read() picks the libmodbus call from the request's table and sorts the result into Ok,
 * Exception or Lost. Lost leaves ctx_ in place, so connected() stays true until the caller closes
 * or connects again.
 */
#include "controller.h"

#include <modbus/modbus.h>

#include <cerrno>

namespace PullappModbus {
namespace {

std::string modbusError(const std::string& text, int error) {
    return text + ": " + modbus_strerror(error) + " (" + std::to_string(error) + ")";
}

}  // namespace

Controller::~Controller() {
    close();
}

bool Controller::connect(const std::string& host, uint16_t port, int unitId, unsigned timeoutMs,
                         std::string& error) {
    // Drops an earlier context first, so reconnecting leaks nothing and a failed attempt leaves
    // the object unconnected.
    close();
    const std::string where = host + ":" + std::to_string(port);
    modbus_t* ctx = modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str());
    if (!ctx) {
        error = modbusError("Could not set up a connection to " + where, errno);
        return false;
    }
    // libmodbus uses the response time-out for the connect as well.
    modbus_set_response_timeout(ctx, timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    // With recovery off, libmodbus does not reconnect by itself, and the caller decides when to
    // try again.
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
    if (modbus_set_slave(ctx, unitId) != 0) {
        error = modbusError("Could not use unit ID " + std::to_string(unitId), errno);
        modbus_free(ctx);
        return false;
    }
    if (modbus_connect(ctx) != 0) {
        error = modbusError("Could not connect to " + where, errno);
        modbus_free(ctx);
        return false;
    }
    // Stored only after the connect succeeded; the error paths above free ctx themselves.
    ctx_ = ctx;
    return true;
}

void Controller::close() {
    if (ctx_) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
}

Controller::Outcome Controller::read(const ReadRequest& request, std::vector<uint16_t>& words,
                                     std::vector<uint8_t>& bits, int& exceptionCode, std::string& error) {
    if (!ctx_) {
        error = "not connected";
        return Outcome::Lost;
    }
    int rc = -1;
    switch (request.table) {
        case Table::HoldingRegister:
            words.resize(request.count);
            rc = modbus_read_registers(ctx_, request.start, request.count, words.data());
            break;
        case Table::InputRegister:
            words.resize(request.count);
            rc = modbus_read_input_registers(ctx_, request.start, request.count, words.data());
            break;
        case Table::Coil:
            bits.resize(request.count);
            rc = modbus_read_bits(ctx_, request.start, request.count, bits.data());
            break;
        case Table::DiscreteInput:
            bits.resize(request.count);
            rc = modbus_read_input_bits(ctx_, request.start, request.count, bits.data());
            break;
    }
    if (rc == request.count) {
        return Outcome::Ok;
    }
    // Saved before the message is built, because the string work below may change errno.
    const int code = errno;
    const std::string what = std::string("Reading ") + tableName(request.table) + ":" +
                             std::to_string(request.start) + " (" + std::to_string(request.count) + ")";
    if (rc >= 0) {
        error = what + ": the controller returned " + std::to_string(rc) + " values";
        return Outcome::Lost;
    }
    // libmodbus reports exception n as MODBUS_ENOBASE + n, so exception 2 arrives as
    // MODBUS_ENOBASE + 2 and the subtraction gives 2. Codes past EMBXGTAR are libmodbus's own
    // errors, such as a bad CRC, and count as Lost like system errors.
    if (code > MODBUS_ENOBASE && code <= EMBXGTAR) {
        exceptionCode = code - MODBUS_ENOBASE;
        error = modbusError(what + " failed with exception " + std::to_string(exceptionCode), code);
        return Outcome::Exception;
    }
    error = modbusError(what + " failed", code);
    return Outcome::Lost;
}

}  // namespace PullappModbus
