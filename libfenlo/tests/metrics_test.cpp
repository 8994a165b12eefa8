#include "metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <regex>
#include <sstream>

using namespace Fenlo;

namespace {

MetricsSources Sources() {
    MetricsSources sources;
    DeviceCounterSnapshot device;
    device.device = "press \"7\"";
    device.accepted = 1000;
    device.delivered = 990;
    device.refused = 2;
    device.dropped[static_cast<size_t>(DropReason::QUOTA)] = 4;
    device.backlogDiskPoints = 6;
    device.inputQueueDepth = 3;
    sources.engine.devices.push_back(device);
    sources.engine.pushLocal = 2;
    sources.engine.pushSelected = 1;
    sources.engine.publishAcknowledgement = {{0.1, 1}, {5, 2, 1}, 2.5};
    sources.channels["logging_broker"] = {"connected to 10.0.0.1:8883",
                                          std::chrono::system_clock::from_time_t(1000)};
    sources.channels["vpn"] = {"inactive", std::chrono::system_clock::from_time_t(2000)};
    sources.process.known = true;
    sources.process.cpuSeconds = 1.5;
    sources.process.threads = 9;
    return sources;
}

std::string Text(const MetricsSources& sources) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, MetricFamilies(sources));
    return out.str();
}

bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// Every family says what it is; every other line is a sample of the text format.
TEST(Metrics, NamesEveryFamilyWithHelpAndTypeInTheTextFormat) {
    const std::string text = Text(Sources());
    const struct {
        const char* name;
        const char* type;
    } families[] = {
        {"fenlo_values_accepted_total", "counter"},
        {"fenlo_values_delivered_total", "counter"},
        {"fenlo_values_refused_total", "counter"},
        {"fenlo_values_dropped_total", "counter"},
        {"fenlo_backlog_points", "gauge"},
        {"fenlo_backlog_bytes", "gauge"},
        {"fenlo_input_queue_values", "gauge"},
        {"fenlo_channel_up", "gauge"},
        {"fenlo_channel_state", "gauge"},
        {"fenlo_channel_last_change_timestamp_seconds", "gauge"},
        {"fenlo_publish_acknowledgement_seconds", "histogram"},
        {"fenlo_pull_apps_running", "gauge"},
        {"fenlo_pull_app_restarts_total", "counter"},
        {"fenlo_push_connections", "gauge"},
        {"process_cpu_seconds_total", "counter"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},
        {"process_start_time_seconds", "gauge"},
        {"process_threads", "gauge"},
        {"process_open_fds", "gauge"},
    };
    for (const auto& family : families) {
        EXPECT_TRUE(
            std::regex_search(text, std::regex(std::string("\n?# HELP ") + family.name + " [^\n]+\n")))
            << family.name;
        EXPECT_TRUE(HasLine(text, std::string("# TYPE ") + family.name + " " + family.type)) << family.name;
    }
    const std::regex sample(
        R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? \S+)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
    for (const char* line : {
             R"(fenlo_values_accepted_total{device="press \"7\""} 1000)",
             R"(fenlo_values_dropped_total{device="press \"7\"",reason="quota"} 4)",
             R"(fenlo_values_dropped_total{device="press \"7\"",reason="full_queue"} 0)",
             R"(fenlo_backlog_points{device="press \"7\"",place="disk"} 6)",
             R"(fenlo_channel_up{channel="logging_broker"} 1)",
             R"(fenlo_channel_state{channel="logging_broker",state="connected"} 1)",
             R"(fenlo_channel_up{channel="vpn"} 0)",
             R"(fenlo_channel_last_change_timestamp_seconds{channel="vpn"} 2000)",
             R"(fenlo_publish_acknowledgement_seconds_bucket{le="0.1"} 5)",
             R"(fenlo_publish_acknowledgement_seconds_bucket{le="+Inf"} 8)",
             R"(fenlo_publish_acknowledgement_seconds_count 8)",
             R"(fenlo_push_connections{kind="selected"} 1)",
             R"(process_threads 9)",
         }) {
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    }
}

TEST(Metrics, ListensOnLoopbackUnlessAnAddressIsNamed) {
    const struct {
        const char* text;
        bool valid;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"9100", true, "127.0.0.1", 9100},
        {" 9100 ", true, "127.0.0.1", 9100},
        {"127.0.0.1:9101", true, "127.0.0.1", 9101},
        {"0.0.0.0:9100", true, "0.0.0.0", 9100},
        {"[::1]:9100", true, "::1", 9100},
        {"", false, "", 0},
        {"0", false, "", 0},
        {"65536", false, "", 0},
        {"localhost:9100", false, "", 0},
        {"9100x", false, "", 0},
        {"1.2.3.4:", false, "", 0},
    };
    for (const auto& c : cases) {
        MetricsListen listen;
        EXPECT_EQ(ParseMetricsListen(c.text, listen), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(listen.address, c.address) << c.text;
            EXPECT_EQ(listen.port, c.port) << c.text;
        }
    }
}

TEST(Metrics, ServesOnlyTheMetricsPath) {
    MetricsHandler handler(std::make_shared<AgentMetrics>([] { return Sources(); }));
    const struct {
        const char* method;
        const char* path;
        uint16_t status;
    } cases[] = {
        {"GET", "/metrics", 200}, {"GET", "/metrics?x=1", 200}, {"GET", "/", 404}, {"POST", "/metrics", 404}};
    for (const auto& c : cases) {
        std::ostringstream body;
        uint16_t status = 200;
        std::string reason = "OK";
        handler.handleRequest(c.method, c.path, body, status, reason);
        EXPECT_EQ(status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(body.str().find("# TYPE fenlo_values_accepted_total counter") != std::string::npos,
                  c.status == 200);
    }
    EXPECT_EQ(handler.contentType(), "text/plain; version=0.0.4; charset=utf-8");
}
