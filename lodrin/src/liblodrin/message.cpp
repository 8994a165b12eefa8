#include "liblodrin/message.h"

#include <cstring>
#include <memory>
#include <sstream>

#include <json/json.h>

namespace Lodrin {

MessageEvent MessageEvent::fromText(uint64_t time, const std::string& text) {
    MessageEvent event;
    event.time = time;
    event.isText_ = true;
    size_t length = std::min<size_t>(text.size(), 8);
    std::memcpy(event.data_, text.data(), length);
    for (size_t i = length; i < 4; ++i) {
        event.data_[i] = 'X';
    }
    return event;
}

MessageEvent MessageEvent::fromCode(uint64_t time, uint16_t code) {
    MessageEvent event;
    event.time = time;
    event.isText_ = false;
    std::memcpy(event.data_, &code, sizeof(code));
    return event;
}

std::string MessageEvent::text() const {
    return isText_ ? std::string(data_) : std::string();
}

uint16_t MessageEvent::code() const {
    uint16_t code = 0;
    if (!isText_) {
        std::memcpy(&code, data_, sizeof(code));
    }
    return code;
}

namespace {

Json::Value renderPointValue(const PointValue& v) {
    switch (v.type) {
        case PVT_BOOL:
            return Json::Value(v.payload.b);
        case PVT_STR:
            return Json::Value(v.str);
        case PVT_FLOAT32:
            return Json::Value(static_cast<double>(v.payload.f32));
        case PVT_FLOAT64:
            return Json::Value(v.payload.f64);
        case PVT_INT8:
            return Json::Value(static_cast<Json::Int>(v.payload.i8));
        case PVT_INT16:
            return Json::Value(static_cast<Json::Int>(v.payload.i16));
        case PVT_INT32:
            return Json::Value(static_cast<Json::Int>(v.payload.i32));
        case PVT_INT64:
            return Json::Value(static_cast<Json::Int64>(v.payload.i64));
        case PVT_UINT8:
            return Json::Value(static_cast<Json::Int>(v.payload.u8));
        case PVT_UINT16:
            return Json::Value(static_cast<Json::Int>(v.payload.u16));
        case PVT_UINT32:
            return Json::Value(static_cast<Json::UInt64>(v.payload.u32));
        case PVT_UINT64:
            return Json::Value(static_cast<Json::UInt64>(v.payload.u64));
        default:
            return Json::Value(Json::nullValue);
    }
}

Json::Value renderEvaluatorValue(const Evaluator::Value& v) {
    switch (v.getType()) {
        case Evaluator::Type::BOOL:
            return Json::Value(v.asBool());
        case Evaluator::Type::UINT:
            return Json::Value(static_cast<Json::UInt64>(v.asUInt()));
        case Evaluator::Type::INT:
            return Json::Value(static_cast<Json::Int64>(v.asInt()));
        case Evaluator::Type::FLOAT:
            return Json::Value(v.asFloat());
        case Evaluator::Type::STR:
            return Json::Value(v.asString());
        default:
            return Json::Value(Json::nullValue);
    }
}

Json::Value renderPoint(const Point& point) {
    Json::Value out(Json::objectValue);
    out["time"] = static_cast<Json::UInt64>(point.time);
    for (const PointValue& v : point.values) {
        out["tags"].append(static_cast<Json::UInt>(v.id));
        out[pointValueTypeName(v.type)].append(renderPointValue(v));
    }
    return out;
}

Json::Value renderAlarm(const AlarmStateTransition& alarm) {
    Json::Value out(Json::objectValue);
    out["alarm"] = alarm.alarm;
    out["time"] = static_cast<Json::UInt64>(alarm.time);
    if (alarm.rateLimitDelay != 0) {
        out["rateLimitDelay"] = static_cast<Json::UInt>(alarm.rateLimitDelay);
    }
    out["type"] = alarmStateTransitionTypeName(alarm.type);
    if (!alarm.occurrence.empty()) {
        out["occurrence"] = alarm.occurrence;
    }
    if (!alarm.context.empty()) {
        Json::Value context(Json::objectValue);
        for (const auto& entry : alarm.context) {
            context["tags"].append(static_cast<Json::UInt>(entry.first));
            context[Evaluator::typeName(entry.second.getType())].append(renderEvaluatorValue(entry.second));
        }
        out["context"] = std::move(context);
    }
    return out;
}

Json::Value renderEvent(const MessageEvent& event) {
    Json::Value out(Json::objectValue);
    out["time"] = static_cast<Json::UInt64>(event.time);
    if (event.isText()) {
        out["text"] = event.text();
    } else {
        out["code"] = static_cast<Json::UInt>(event.code());
    }
    return out;
}

}  // namespace

std::string MessageFormat_Json::format(const Message& message) {
    Json::Value root(Json::objectValue);
    root["sentTime"] = static_cast<Json::UInt64>(message.sentTime);
    if (!message.points.empty()) {
        Json::Value& points = root["points"] = Json::Value(Json::arrayValue);
        for (const Point& point : message.points) {
            points.append(renderPoint(point));
        }
    }
    if (!message.alarms.empty()) {
        Json::Value& alarms = root["alarms"] = Json::Value(Json::arrayValue);
        for (const AlarmStateTransition& alarm : message.alarms) {
            alarms.append(renderAlarm(alarm));
        }
    }
    if (!message.events.empty()) {
        Json::Value& events = root["events"] = Json::Value(Json::arrayValue);
        for (const MessageEvent& event : message.events) {
            events.append(renderEvent(event));
        }
    }

    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(root, &out);
    return out.str();
}

}  // namespace Lodrin
