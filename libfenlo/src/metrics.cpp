/*
 * Turns the agent's counters, channel states and process figures into Prometheus metric families
 * and serves them as text. MetricFamilies runs four builders one after the other, and each appends
 * finished families to the same vector, so their call order is the order of the output. A request
 * reaches them through the Collectable that MetricsHandler holds, which is asked again for each
 * scrape. ParseMetricsListen stands apart and checks the configured listening address.
 */
#include "metrics.h"

#include <prometheus/text_serializer.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <limits>

#include "stringhelpers.h"

namespace Fenlo {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(const std::string& name, const std::string& help, MetricType type) {
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

// Stores the value in the member that matches the family's type, since the serializer reads only
// that one. Everything but a counter goes to the gauge, so a histogram cannot be added here;
// EngineFamilies fills its own.
void Add(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (family.type == MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
}

// A Prometheus sample is a double, which holds whole numbers exactly up to 2^53; larger counts are
// rounded.
double Number(uint64_t value) {
    return static_cast<double>(value);
}

// Connected, or the platform answering.
bool ChannelUp(const std::string& text) {
    // Compares only the first nine characters, so "connected" may be followed by further detail,
    // while "connecting" and "disconnected" do not match. "answering" must be the whole text.
    return text.compare(0, 9, "connected") == 0 || text == "answering";
}

// The state without what it names (the peer, the library's reason): its first word.
std::string ChannelState(const std::string& text) {
    // Without a space, find gives npos and the whole text is taken. Leaving out the rest keeps the
    // label to a few values; a peer or reason in it would start a new time series for each
    // variant.
    std::string word = text.substr(0, text.find(' '));
    if (!word.empty() && word.back() == ':') {
        word.pop_back();
    }
    // The words that say too little alone get a fuller name: "unable: timeout" is cut to
    // "unable:", loses its colon and becomes "unreachable". Other words pass through unchanged,
    // and an empty text stays empty.
    return word == "no"       ? "no_answer"
           : word == "not"    ? "not_registered"
           : word == "unable" ? "unreachable"
                              : word;
}

// Fills all seven families side by side in one pass over the devices, because the samples of one
// family have to stand together under a single heading. Without devices the families are still
// appended, with no samples.
void DeviceFamilies(const std::vector<DeviceCounterSnapshot>& devices, std::vector<MetricFamily>& out) {
    MetricFamily accepted =
        Family("fenlo_values_accepted_total",
               "Values the device's input queues took from push connections and pull applications.",
               MetricType::Counter);
    MetricFamily delivered =
        Family("fenlo_values_delivered_total", "Values in historical points the logging broker acknowledged.",
               MetricType::Counter);
    MetricFamily refused =
        Family("fenlo_values_refused_total",
               "Pushed values not taken: malformed, too long or for no variable of the device.",
               MetricType::Counter);
    MetricFamily dropped =
        Family("fenlo_values_dropped_total",
               "Values, points or alarm transitions let go, by reason, as the drop notices count them.",
               MetricType::Counter);
    MetricFamily backlogPoints =
        Family("fenlo_backlog_points",
               "Points stored and not yet acknowledged by the broker, in memory and in page files.",
               MetricType::Gauge);
    MetricFamily backlogBytes =
        Family("fenlo_backlog_bytes", "Bytes of the points of fenlo_backlog_points.", MetricType::Gauge);
    MetricFamily depth =
        Family("fenlo_input_queue_values", "Values waiting in the device's input queues.", MetricType::Gauge);
    for (const DeviceCounterSnapshot& device : devices) {
        const ClientMetric::Label label{"device", device.device};
        Add(accepted, Number(device.accepted), {label});
        Add(delivered, Number(device.delivered), {label});
        Add(refused, Number(device.refused), {label});
        // The index into dropped is the DropReason value, so the cast back gives the matching
        // name. Reasons with a zero count are reported too, so each series exists before its first
        // drop.
        for (size_t reason = 0; reason < kDropReasons; ++reason) {
            Add(dropped, Number(device.dropped[reason]),
                {label, {"reason", DropReasonName(static_cast<DropReason>(reason))}});
        }
        Add(backlogPoints, Number(device.backlogMemoryPoints), {label, {"place", "memory"}});
        Add(backlogPoints, Number(device.backlogDiskPoints), {label, {"place", "disk"}});
        Add(backlogBytes, Number(device.backlogMemoryBytes), {label, {"place", "memory"}});
        Add(backlogBytes, Number(device.backlogDiskBytes), {label, {"place", "disk"}});
        Add(depth, Number(device.inputQueueDepth), {label});
    }
    // The order of this list is the order of the families in the output. They are moved from here
    // and must not be used afterwards.
    for (MetricFamily* family :
         {&accepted, &delivered, &refused, &dropped, &backlogPoints, &backlogBytes, &depth}) {
        out.push_back(std::move(*family));
    }
}

void ChannelFamilies(const std::map<std::string, OperatorStatus>& channels, std::vector<MetricFamily>& out) {
    MetricFamily up =
        Family("fenlo_channel_up", "1 while the channel is connected (the platform API: answering).",
               MetricType::Gauge);
    MetricFamily state = Family("fenlo_channel_state",
                                "The channel's state, as the console's status names it.", MetricType::Gauge);
    MetricFamily changed =
        Family("fenlo_channel_last_change_timestamp_seconds",
               "When the channel's state last changed, in seconds since the epoch.", MetricType::Gauge);
    // The fixed list sets the order and limits which keys are reported; another key in the map is
    // ignored. A channel missing from the map gets no sample, which differs from an "up" value of
    // 0.
    for (const char* channel : {"platform_api", "command_channel", "logging_broker", "vpn"}) {
        const auto found = channels.find(channel);
        if (found == channels.end()) {
            continue;
        }
        const ClientMetric::Label label{"channel", channel};
        Add(up, ChannelUp(found->second.text) ? 1 : 0, {label});
        // The state is carried by the label and the value is always 1. When the state changes, the
        // sample with the old label is no longer reported; it does not go to 0.
        Add(state, 1, {label, {"state", ChannelState(found->second.text)}});
        // A duration in double keeps the fractions of a second.
        Add(changed, std::chrono::duration<double>(found->second.since.time_since_epoch()).count(), {label});
    }
    for (MetricFamily* family : {&up, &state, &changed}) {
        out.push_back(std::move(*family));
    }
}

void EngineFamilies(const LoggingEngineCounters& engine, std::vector<MetricFamily>& out) {
    MetricFamily acknowledgement =
        Family("fenlo_publish_acknowledgement_seconds",
               "Time from a historical or alarm publish to the logging broker's acknowledgement.",
               MetricType::Histogram);
    // The source counts each bucket by itself, while Prometheus wants running totals. With bounds
    // {0.1, 0.5} and counts {3, 2, 1} the buckets become 3, 5 and 6, the last with an infinite
    // upper bound.
    ClientMetric histogram;
    const TimeHistogram& times = engine.publishAcknowledgement;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < times.counts.size(); ++i) {
        cumulative += times.counts[i];
        ClientMetric::Bucket bucket;
        bucket.cumulative_count = cumulative;
        bucket.upper_bound =
            i < times.bounds.size() ? times.bounds[i] : std::numeric_limits<double>::infinity();
        histogram.histogram.bucket.push_back(bucket);
    }
    // A histogram needs its infinite bucket even when there are no counts; it then holds 0, in
    // line with the sample count below.
    if (histogram.histogram.bucket.empty()) {
        ClientMetric::Bucket bucket;
        bucket.upper_bound = std::numeric_limits<double>::infinity();
        histogram.histogram.bucket.push_back(bucket);
    }
    // The running total after the last bucket is the number of all observations, so the count and
    // the infinite bucket agree.
    histogram.histogram.sample_count = cumulative;
    histogram.histogram.sample_sum = times.sum;
    acknowledgement.metric.push_back(std::move(histogram));
    out.push_back(std::move(acknowledgement));

    MetricFamily running =
        Family("fenlo_pull_apps_running", "Pull applications with a running process.", MetricType::Gauge);
    Add(running, Number(engine.pullAppsRunning));
    out.push_back(std::move(running));
    MetricFamily restarts =
        Family("fenlo_pull_app_restarts_total",
               "Pull applications started again after they exited by themselves.", MetricType::Counter);
    Add(restarts, Number(engine.pullAppRestarts));
    out.push_back(std::move(restarts));
    MetricFamily push =
        Family("fenlo_push_connections",
               "Open push connections: from 127.0.0.1 (local), from elsewhere (network), and of "
               "either those that selected a device (selected).",
               MetricType::Gauge);
    Add(push, Number(engine.pushLocal), {{"kind", "local"}});
    Add(push, Number(engine.pushNetwork), {{"kind", "network"}});
    // Selected connections are already counted as local or network, so the three kinds must not be
    // summed: 2 local and 1 network, one of them selected, are 3 connections.
    Add(push, Number(engine.pushSelected), {{"kind", "selected"}});
    out.push_back(std::move(push));
}

void ProcessFamilies(const ProcessFigures& process, std::vector<MetricFamily>& out) {
    // Unknown figures leave the families out altogether, so zeros are not mistaken for
    // measurements.
    if (!process.known) {
        return;
    }
    // The names follow the convention of Prometheus client libraries and so lack the "fenlo_"
    // prefix. Integer fields go through Number because brace initialization rejects narrowing them
    // to double.
    const struct {
        const char* name;
        const char* help;
        MetricType type;
        double value;
    } rows[] = {
        {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
         process.cpuSeconds},
        {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
         process.residentBytes},
        {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
         process.virtualBytes},
        {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
         MetricType::Gauge, process.startTime},
        {"process_threads", "Number of OS threads in the process.", MetricType::Gauge,
         Number(process.threads)},
        {"process_open_fds", "Number of open file descriptors (handles on Windows).", MetricType::Gauge,
         Number(process.openDescriptors)},
    };
    for (const auto& row : rows) {
        MetricFamily family = Family(row.name, row.help, row.type);
        Add(family, row.value);
        out.push_back(std::move(family));
    }
    // With 0 the family is omitted, as a maximum of 0 would mislead anyone comparing it with the
    // open descriptors.
    if (process.maxDescriptors != 0) {
        MetricFamily family =
            Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
        Add(family, Number(process.maxDescriptors));
        out.push_back(std::move(family));
    }
}

}  // namespace

bool ParseMetricsListen(const std::string& text, MetricsListen& out) {
    const std::string trimmed = Trim(text);
    std::string address = "127.0.0.1";
    std::string port = trimmed;
    // Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:9100" gives
    // "::1" and 9100, while "9100" alone keeps the loopback address.
    const size_t colon = trimmed.rfind(':');
    if (colon != std::string::npos) {
        address = trimmed.substr(0, colon);
        port = trimmed.substr(colon + 1);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        }
        boost::system::error_code ec;
        // Accepts numeric addresses only, with no name lookup, so "localhost:9100" is refused, as
        // is ":9100" with its empty address. Passing ec makes a bad address an ordinary false
        // rather than an exception.
        boost::asio::ip::make_address(address, ec);
        if (ec) {
            return false;
        }
    }
    uint64_t number = 0;
    // The range is checked before the cast to 16 bits, where 65536 would turn into 0.
    if (!ParseDecimal(port, number) || number == 0 || number > 65535) {
        return false;
    }
    // Written only after every check has passed, so a refused text leaves the caller's settings as
    // they were.
    out.address = address;
    out.port = static_cast<uint16_t>(number);
    return true;
}

std::vector<MetricFamily> MetricFamilies(const MetricsSources& sources) {
    std::vector<MetricFamily> families;
    DeviceFamilies(sources.engine.devices, families);
    ChannelFamilies(sources.channels, families);
    EngineFamilies(sources.engine, families);
    ProcessFamilies(sources.process, families);
    return families;
}

void MetricsHandler::handleRequest(const std::string& method, const std::string& path, std::ostream& body,
                                   uint16_t& status, std::string& reason) {
    // Nine characters cover "/metrics?", so a query string is accepted and ignored, but
    // "/metricsx" is not.
    if (method == "GET" && (path == "/metrics" || path.compare(0, 9, "/metrics?") == 0)) {
        // Status and reason are left as the caller set them; only the 404 below changes them.
        prometheus::TextSerializer().Serialize(body, metrics_->Collect());
        return;
    }
    body << "File not found";
    status = 404;
    reason = "NOT FOUND";
}

}  // namespace Fenlo
