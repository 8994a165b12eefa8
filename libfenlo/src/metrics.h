#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "devicewebsrvhandler.h"
#include "loggingcounters.h"
#include "processfigures.h"
#include "statusboard.h"

namespace Fenlo {

// Where GET /metrics is served: "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPV6]:PORT".
struct MetricsListen {
    std::string address;
    uint16_t port = 0;
};
// False for a text that is none of those, or port 0.
bool ParseMetricsListen(const std::string& text, MetricsListen& out);

// What one scrape reports.
struct MetricsSources {
    LoggingEngineCounters engine;
    // The channels' states by key ("platform_api", "command_channel", "logging_broker", "vpn").
    std::map<std::string, OperatorStatus> channels;
    ProcessFigures process;
};

// The families of one scrape in the Prometheus data model.
std::vector<prometheus::MetricFamily> MetricFamilies(const MetricsSources& sources);

// The agent's metrics, gathered anew on every Collect.
class AgentMetrics : public prometheus::Collectable {
public:
    explicit AgentMetrics(std::function<MetricsSources()> gather) : gather_(std::move(gather)) {}
    std::vector<prometheus::MetricFamily> Collect() const override { return MetricFamilies(gather_()); }

private:
    std::function<MetricsSources()> gather_;
};

// Serves GET /metrics in the Prometheus text format; nothing else.
class MetricsHandler : public DeviceWebServerHandler {
public:
    explicit MetricsHandler(std::shared_ptr<prometheus::Collectable> metrics)
        : metrics_(std::move(metrics)) {}
    void handleRequest(const std::string& method, const std::string& path, std::ostream& body,
                       uint16_t& status, std::string& reason) override;
    std::string contentType() const override { return "text/plain; version=0.0.4; charset=utf-8"; }

private:
    std::shared_ptr<prometheus::Collectable> metrics_;
};

}  // namespace Fenlo
