/*
 * Answers the agent's web requests: GET / gives an HTML page, GET /status.json gives live figures
 * as JSON, two fixed paths give script libraries from disk, and the rest gets a 404. handleRequest
 * picks the answer, describeDevice and liveUpdate fetch the data from the Application, and
 * DevicePage and DeviceStatusJson only turn that data into text. The page carries its own script,
 * which sends back the cursor of the last answer so that the next one holds only newer samples.
 * The handler keeps no state between requests, as the cursor lives in the browser. The JSON member
 * names must stay the same in DeviceStatusJson and in the page script.
 */
#include "devicewebsrvhandler.h"

#include <json/json.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "apiclient.h"
#include "application.h"
#include "logger.h"
#include "statusboard.h"
#include "stringhelpers.h"

namespace Fenlo {

namespace {

// The library files the page loads, by the path it asks for, below the script directory.
const std::map<std::string, std::string>& Scripts() {
    // Only these two exact paths lead to a file. A request path is a key here and is not joined to
    // the directory, so "/js/../x" simply finds nothing. The map is built on the first call, which
    // C++ guards against concurrent callers, and is read-only afterwards.
    static const std::map<std::string, std::string> scripts = {
        {"/js/jquery.min.js", "/jquery/jquery.min.js"},
        {"/js/jquery.flot.min.js", "/jquery-flot/jquery.flot.min.js"},
    };
    return scripts;
}

// Polls /status.json once every 1.5 s for what changed, keeps ten minutes of it and redraws only
// the devices in view, so a page of a hundred devices stays light for the browser and the agent.
// window.fenloPlotData holds what the plots draw.
const char* const kPageScript = R"JS(
(function () {
  "use strict";
  var WINDOW = 600000, PERIOD = 1500;
  var cursor = 0, now = 0;
  var data = window.fenloPlotData = {tags: {}, rates: {}, devices: {}, updates: 0};
  var views = {};
  var observer = window.IntersectionObserver ? new IntersectionObserver(function (entries) {
    entries.forEach(function (entry) {
      var v = views[entry.target.dataset.device];
      if (v) {
        v.visible = entry.isIntersecting;
        draw(v);
      }
    });
  }) : null;
  function text(element, value) { element.textContent = value; }
  function rate(x) { return x < 10 ? x.toFixed(2) : x < 1000 ? x.toFixed(1) : Math.round(x).toString(); }
  function view(id) {
    if (views[id]) return views[id];
    var section = document.createElement("section");
    section.className = "device";
    section.dataset.device = id;
    section.innerHTML = '<h3></h3><p class="figures"></p><div class="plot tags"></div>' +
                        '<div class="plot rates"></div>';
    text(section.querySelector("h3"), "Device " + id);
    document.getElementById("devices").appendChild(section);
    var v = views[id] = {id: id, section: section, visible: !observer, dirty: true};
    if (observer) observer.observe(section);
    return v;
  }
  function prune(points) {
    var from = now - WINDOW, i = 0;
    while (i < points.length && points[i][0] < from) i++;
    if (i) points.splice(0, i);
  }
  function showStatus(lines) {
    var table = document.getElementById("status");
    table.innerHTML = "";
    lines.forEach(function (line) {
      var row = table.insertRow(), label = document.createElement("th");
      text(label, line[0] + ":");
      row.appendChild(label);
      text(row.insertCell(), line[1]);
    });
  }
  function apply(update) {
    showStatus(update.status);
    cursor = update.cursor;
    now = update.cursor || Date.now();
    var present = {};
    update.devices.forEach(function (d) {
      present[d.id] = true;
      var v = view(d.id);
      data.devices[d.id] = d;
      text(v.section.querySelector(".figures"), "Last minute: accepted " + d.acceptedLastMinute +
           " values (" + rate(d.accepted) + "/s), delivered " + d.deliveredLastMinute + " values (" +
           rate(d.delivered) + "/s); backlog " + d.backlog + " points");
      var r = data.rates[d.id] || (data.rates[d.id] = {accepted: [], delivered: []});
      d.samples.forEach(function (s) {
        r.accepted.push([s[0], s[1]]);
        r.delivered.push([s[0], s[2]]);
      });
      prune(r.accepted);
      prune(r.delivered);
      v.dirty = true;
    });
    update.tags.forEach(function (t) {
      var tags = data.tags[t.device] || (data.tags[t.device] = {});
      var points = tags[t.tag] || (tags[t.tag] = []);
      Array.prototype.push.apply(points, t.samples);
    });
    Object.keys(data.tags).forEach(function (id) {
      var tags = data.tags[id];
      Object.keys(tags).forEach(function (tag) {
        prune(tags[tag]);
        if (!tags[tag].length) delete tags[tag];
      });
    });
    Object.keys(views).forEach(function (id) {
      if (!present[id]) {
        views[id].section.remove();
        if (observer) observer.unobserve(views[id].section);
        delete views[id];
        delete data.rates[id];
        delete data.devices[id];
        delete data.tags[id];
      }
    });
    var left = [];
    if (update.devicesLeftOut) left.push(update.devicesLeftOut + " devices");
    if (update.tagsLeftOut) left.push(update.tagsLeftOut + " tags");
    text(document.getElementById("left-out"), left.length ? "Not shown (beyond what the agent keeps): " +
         left.join(", ") : "");
    text(document.getElementById("live-state"), "Updated " + new Date().toLocaleTimeString() +
         (window.jQuery && jQuery.plot ? "" : "; no plots: the agent found no jQuery Flot to serve"));
    data.updates++;
    Object.keys(views).forEach(function (id) { draw(views[id]); });
  }
  function draw(v) {
    if (!v.visible || !v.dirty || !window.jQuery || !jQuery.plot) return;
    v.dirty = false;
    var axis = {mode: "time", timeBase: "milliseconds", timezone: "browser", timeformat: "%H:%M", autoScale: "none",
                min: now - WINDOW, max: now};
    var tags = data.tags[v.id] || {}, r = data.rates[v.id] || {accepted: [], delivered: []};
    var series = Object.keys(tags).map(function (tag) {
      return {label: "tag " + tag, data: tags[tag], lines: {show: true}, points: {show: true, radius: 1.5}};
    });
    var legend = {show: true, position: "nw"};
    jQuery.plot(v.section.querySelector(".tags"), series, {xaxis: axis, legend: legend});
    jQuery.plot(v.section.querySelector(".rates"), [{label: "accepted/s", data: r.accepted},
                {label: "delivered/s", data: r.delivered}], {xaxis: axis, yaxis: {min: 0}, legend: legend});
  }
  function poll() {
    fetch("/status.json?since=" + cursor, {cache: "no-store"}).then(function (response) {
      if (!response.ok) throw new Error("status " + response.status);
      return response.json();
    }).then(apply).catch(function (error) {
      text(document.getElementById("live-state"), "No update from the agent: " + error.message);
    }).then(function () { setTimeout(poll, PERIOD); });
  }
  poll();
})();
)JS";

// The plot boxes need a definite height, here 180px, because Flot cannot draw into a container
// that has none. The legend rule works on the class names that Flot gives its own elements.
const char* const kPageStyle =
    "<style>body{font-family:sans-serif}th{text-align:left;padding-right:1em;font-weight:normal}"
    "section.device{border-top:1px solid #ccc}.legendLayer "
    ".background{fill:rgba(255,255,255,.85);stroke:#ccc}"
    ".plot{display:inline-block;width:45%;min-width:320px;height:180px;margin-right:2%}</style>";

// The number after "since=" in the query, 0 when there is none.
uint64_t SinceOf(const std::string& query) {
    // 0 is also the cursor the page script starts with, so a request without a usable number is
    // treated like a first poll.
    uint64_t since = 0;
    size_t at = 0;
    // NextToken moves `at` past the pair it returns, and the loop relies on it becoming npos after
    // the last one. All pairs are visited, so the last "since=" decides: "since=5&since=9" gives
    // 9.
    while (at != std::string::npos) {
        const std::string pair = NextToken(query, '&', at);
        // The 6 is the length of "since=". A shorter pair compares unequal without throwing, and
        // substr(6) runs only after a match, so its position exists; a bare "since=" passes an
        // empty string on.
        if (pair.compare(0, 6, "since=") == 0 && !ParseDecimal(pair.substr(6), since)) {
            // Resets a number taken from an earlier pair too, so "since=5&since=x" ends as 0 and
            // not as 5.
            since = 0;
        }
    }
    return since;
}

}  // namespace

// Goes over the input once and appends to a second string, so an ampersand it has written is not
// escaped again. Both kinds of quotes are replaced, which lets the result stand inside a quoted
// attribute as well as in text. Other bytes pass unchanged, so UTF-8 sequences stay whole.
std::string EscapeHtml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Joins fixed markup with the values from `info`. The device name, the device ID and both halves
// of each status line go through EscapeHtml, as they may hold characters that would otherwise be
// read as markup; a new value needs the same treatment.
std::string DevicePage(const DevicePageInfo& info) {
    std::string page =
        "<html><h1>Agent application</h1><p>This agent connects to the remote server platform so your "
        "device can "
        "be accessed remotely.<p id=\"device-name\">Device name: " +
        EscapeHtml(info.deviceName) + "<p id=\"device-id\">Device ID: " + EscapeHtml(info.deviceId) +
        "<p id=\"registration\">Registration: " + (info.registered ? "registered" : "not registered");
    // The table is filled here already, so the status can be read before the first poll answers.
    // The script then finds it by its id, empties it and builds the rows anew on each update.
    page += "<h2>Status</h2>" + std::string(kPageStyle) + "<table id=\"status\">";
    // The open tr, th and td elements are left to the HTML parser, which closes them at the next
    // row or at the end of the table.
    for (const auto& line : info.status) {
        page += "<tr><th>" + EscapeHtml(line.first) + ":<td>" + EscapeHtml(line.second);
    }
    // The script looks up "live-state", "left-out" and "devices" by id, so they must keep these
    // names. The library scripts stand before the inline one because the browser runs them in
    // document order. If they cannot be loaded, polling and figures still work and only the plots
    // stay away.
    page +=
        "</table><h2>Logged devices</h2><p id=\"live-state\">Waiting for the first update</p>"
        "<p id=\"left-out\"></p><div id=\"devices\"></div>"
        "<script src=\"/js/jquery.min.js\"></script><script src=\"/js/jquery.flot.min.js\"></script>"
        "<script>";
    // Goes in unescaped, because browsers do not decode character references inside a script
    // element. For the same reason the script text must not contain a closing script tag, which
    // would end the element early.
    page += kPageScript;
    page += "</script></html>";
    return page;
}

std::string DeviceStatusJson(const std::vector<std::pair<std::string, std::string>>& status,
                             const LiveUpdate& update) {
    Json::Value root(Json::objectValue);
    // The casts to Json::UInt64 choose one constructor of Json::Value; the plain integer type
    // behind uint64_t or size_t can be ambiguous on some platforms.
    root["cursor"] = Json::UInt64(update.cursor);
    // Setting an empty array first makes the member [] rather than null or absent when there is
    // nothing to list. The page script calls forEach on these members without checking them.
    Json::Value& lines = root["status"] = Json::Value(Json::arrayValue);
    for (const auto& line : status) {
        // A pair is an array, not an object, which keeps the order of the lines and allows the
        // same label twice. The script reads the label as line[0] and the text as line[1].
        Json::Value pair(Json::arrayValue);
        pair.append(line.first);
        pair.append(line.second);
        lines.append(pair);
    }
    Json::Value& devices = root["devices"] = Json::Value(Json::arrayValue);
    for (const LiveDevice& device : update.devices) {
        Json::Value entry(Json::objectValue);
        entry["id"] = device.id;
        entry["accepted"] = device.acceptedPerSecond;
        entry["delivered"] = device.deliveredPerSecond;
        entry["acceptedLastMinute"] = Json::UInt64(device.acceptedLastMinute);
        entry["deliveredLastMinute"] = Json::UInt64(device.deliveredLastMinute);
        entry["backlog"] = Json::UInt64(device.backlog);
        // `samples` refers into `entry`, and append below stores a copy of `entry`, so the samples
        // have to be filled in before the device is appended.
        Json::Value& samples = entry["samples"] = Json::Value(Json::arrayValue);
        for (const LiveRateSample& sample : device.samples) {
            // The script depends on this order: s[0] is the time, s[1] the accepted rate and s[2]
            // the delivered rate.
            Json::Value point(Json::arrayValue);
            point.append(Json::UInt64(sample.time));
            point.append(sample.accepted);
            point.append(sample.delivered);
            samples.append(point);
        }
        devices.append(entry);
    }
    Json::Value& tags = root["tags"] = Json::Value(Json::arrayValue);
    for (const LiveTagSeries& series : update.tags) {
        Json::Value entry(Json::objectValue);
        entry["device"] = series.device;
        entry["tag"] = series.tag;
        Json::Value& samples = entry["samples"] = Json::Value(Json::arrayValue);
        for (const LiveSample& sample : series.samples) {
            // [time, value] is the point format Flot draws, so the script adds these arrays to its
            // series as they are.
            Json::Value point(Json::arrayValue);
            point.append(Json::UInt64(sample.time));
            point.append(sample.value);
            samples.append(point);
        }
        tags.append(entry);
    }
    root["tagsLeftOut"] = Json::UInt64(update.tagsLeftOut);
    root["devicesLeftOut"] = Json::UInt64(update.devicesLeftOut);
    Json::StreamWriterBuilder builder;
    // An empty indentation writes the document without line breaks or padding, which keeps an
    // answer that is fetched every 1.5 s small.
    builder["indentation"] = "";
    // Enough for every integer a 32-bit variable holds and for plotting the rest.
    builder["precision"] = 12;
    return Json::writeString(builder, root);
}

DeviceWebServerHandler::DeviceWebServerHandler(std::string scriptDirectory)
    : scriptDirectory_(std::move(scriptDirectory)) {}

DevicePageInfo DeviceWebServerHandler::describeDevice() {
    DevicePageInfo info;
    info.deviceName = Application::GetDeviceName();
    info.deviceId = Application::GetDeviceId();
    // The cast gives null both when the component is absent and when it has another type, so
    // either case ends as "not registered".
    const auto apiClient =
        std::dynamic_pointer_cast<ApiClient>(Application::Instance().GetComponent("apiclient"));
    // The null test must come first. A client that exists but holds an empty agentPublicId also
    // counts as not registered.
    info.registered = apiClient && !apiClient->GetRegistrationInfo().agentPublicId.empty();
    info.status = OperatorStatusLines(Application::Instance().GetOperatorInfo());
    return info;
}

LiveUpdate DeviceWebServerHandler::liveUpdate(uint64_t since) {
    return Application::Instance().GetLiveUpdate(since);
}

// Touches `body` only after the file has been read and its size accepted. A false result therefore
// leaves the body empty, and handleRequest can still write its 404 text there.
bool DeviceWebServerHandler::serveScript_(const std::string& path, std::ostream& body) {
    const auto it = Scripts().find(path);
    if (it == Scripts().end()) {
        return false;
    }
    std::ifstream file(scriptDirectory_ + it->second, std::ios::binary);
    if (!file) {
        FENLO_LOG_DEBUG("Cannot read " + scriptDirectory_ + it->second);
        return false;
    }
    std::string content;
    // One byte more than the limit is asked for: a file of exactly 4194304 bytes passes, while a
    // longer one yields 4194305 and is refused. The limit thus holds for the bytes really read,
    // without a separate size query.
    content.resize(kMaxScriptSize + 1);
    file.read(&content[0], static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer sets the stream's fail bit, which is the normal case here, so
    // the count is used and not the stream's state.
    const size_t size = static_cast<size_t>(file.gcount());
    if (size > kMaxScriptSize) {
        LogErr("Not serving " + scriptDirectory_ + it->second + ": larger than " +
               std::to_string(kMaxScriptSize) + " bytes");
        return false;
    }
    // `content` still has its full buffer length, so only the first `size` bytes belong to the
    // file.
    body.write(content.data(), static_cast<std::streamsize>(size));
    return true;
}

// Changes `status` and `reason` only for the 404. The other answers return early and rely on the
// caller having set 200 "OK".
void DeviceWebServerHandler::handleRequest(const std::string& method, const std::string& path,
                                           std::ostream& body, uint16_t& status, std::string& reason) {
    FENLO_LOG_DEBUG("method=" + method + ", path=" + path);
    if (method == "GET") {
        const size_t question = path.find('?');
        // Without a question mark `question` is npos and substr takes the whole path;
        // "/status.json?since=5" gives "/status.json".
        const std::string resource = path.substr(0, question);
        if (path == "/") {
            body << DevicePage(describeDevice());
            return;
        }
        if (resource == "/status.json") {
            // npos has to be tested first, because npos + 1 wraps round to 0 and the path itself
            // would be parsed as the query.
            const uint64_t since = question == std::string::npos ? 0 : SinceOf(path.substr(question + 1));
            body << DeviceStatusJson(describeDevice().status, liveUpdate(since));
            return;
        }
        if (serveScript_(path, body)) {
            return;
        }
    }
    // Reached by methods other than GET, by unknown paths and by library files that are missing or
    // too large; the client sees the same answer for each.
    body << "File not found";
    status = 404;
    reason = "NOT FOUND";
}

}  // namespace Fenlo
