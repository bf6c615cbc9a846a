#include "keelbase/bundle.h"

#include <json/json.h>

#include <fstream>
#include <sstream>

// The compact and tab-indented writers and the collecting reader give the
// texts that stored files and report receivers expect; the newer builder
// classes format differently.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace RV {

namespace {

template <class Range>
Json::Value integerArray(const Range& values) {
    Json::Value array(Json::arrayValue);
    for (const auto& v : values) array.append(Json::Value(static_cast<Json::Int64>(v)));
    return array;
}

}  // namespace

Bundle::Bundle() : m_value(new Json::Value()) {}
Bundle::Bundle(const Bundle& other) : m_value(new Json::Value(*other.m_value)) {}
Bundle::Bundle(const std::string& jsonText) : m_value(new Json::Value()) { fromJson(jsonText); }
Bundle::Bundle(const Json::Value& value) : m_value(new Json::Value(value)) {}

Bundle& Bundle::operator=(const Bundle& other) {
    if (this != &other) *m_value = *other.m_value;
    return *this;
}

Bundle::~Bundle() { delete m_value; }

Json::Value& Bundle::self() { return *m_value; }

const Json::Value& Bundle::data(const std::string& key) const {
    if (!m_value->isObject()) return Json::Value::nullSingleton();
    const Json::Value* found = m_value->find(key.data(), key.data() + key.size());
    return found ? *found : Json::Value::nullSingleton();
}

std::string Bundle::toString() const {
    Json::FastWriter writer;
    std::string text = writer.write(*m_value);
    const size_t end = text.find_last_of('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

bool Bundle::fromJson(const std::string& jsonText) {
    Json::Reader reader;
    return reader.parse(jsonText, *m_value, true);
}

bool Bundle::fromFile(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    Json::Reader reader;
    return reader.parse(in, *m_value, true);
}

bool Bundle::toFile(const std::string& path) const {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return false;
    Json::StyledStreamWriter writer("\t");
    writer.write(out, *m_value);
    out.flush();
    out.close();
    return !out.fail();
}

std::vector<std::string> Bundle::allKeys() const {
    if (!m_value->isObject()) return {};
    return m_value->getMemberNames();
}

bool Bundle::hasKey(const std::string& key) const {
    return m_value->isObject() && m_value->find(key.data(), key.data() + key.size()) != nullptr;
}

void Bundle::remove(const std::string& key) {
    if (m_value->isObject()) m_value->removeMember(key);
}

void Bundle::clear() {
    if (m_value->isObject() || m_value->isArray()) m_value->clear();
}

uint32_t Bundle::size() const {
    return m_value->isObject() ? static_cast<uint32_t>(m_value->size()) : 0;
}

Bundle::ValueType Bundle::getType(const std::string& key) const {
    return static_cast<ValueType>(data(key).type());
}

void* Bundle::getData() { return m_value; }
const void* Bundle::getData() const { return m_value; }

bool Bundle::getBoolean(const std::string& key) const { return data(key).asBool(); }
int64_t Bundle::getInteger(const std::string& key) const { return data(key).asInt64(); }
double Bundle::getDecimal(const std::string& key) const { return data(key).asDouble(); }
std::string Bundle::getString(const std::string& key) const { return data(key).asString(); }
Bundle Bundle::getObject(const std::string& key) const { return Bundle(data(key)); }

void Bundle::setBoolean(const std::string& key, bool value) { self()[key] = value; }
void Bundle::setInteger(const std::string& key, int64_t value) {
    self()[key] = static_cast<Json::Int64>(value);
}
void Bundle::setDecimal(const std::string& key, double value) { self()[key] = value; }
void Bundle::setString(const std::string& key, const std::string& value) { self()[key] = value; }
void Bundle::setObject(const std::string& key, const Bundle& value) { self()[key] = *value.m_value; }

std::vector<bool> Bundle::getBooleanArray(const std::string& key) const {
    const Json::Value array = data(key);
    std::vector<bool> out;
    if (!array.isArray()) return out;
    for (const auto& v : array) {
        if (v.isBool()) out.push_back(v.asBool());
    }
    return out;
}

std::vector<int64_t> Bundle::getIntegerArray(const std::string& key) const {
    const Json::Value array = data(key);
    std::vector<int64_t> out;
    if (!array.isArray()) return out;
    for (const auto& v : array) {
        if (v.type() == Json::intValue || v.type() == Json::uintValue) out.push_back(v.asInt64());
    }
    return out;
}

std::vector<double> Bundle::getDecimalArray(const std::string& key) const {
    const Json::Value array = data(key);
    std::vector<double> out;
    if (!array.isArray()) return out;
    for (const auto& v : array) {
        if (v.type() == Json::realValue) out.push_back(v.asDouble());
    }
    return out;
}

std::vector<std::string> Bundle::getStringArray(const std::string& key) const {
    const Json::Value array = data(key);
    std::vector<std::string> out;
    if (!array.isArray()) return out;
    for (const auto& v : array) {
        if (v.isString()) out.push_back(v.asString());
    }
    return out;
}

std::vector<std::string> Bundle::getStringArray() const {
    std::vector<std::string> out;
    if (!m_value->isArray()) return out;
    for (const auto& v : *m_value) {
        if (v.isString()) out.push_back(v.asString());
    }
    return out;
}

std::vector<Bundle> Bundle::getObjectArray(const std::string& key) const {
    const Json::Value array = data(key);
    std::vector<Bundle> out;
    if (!array.isArray()) return out;
    for (const auto& v : array) {
        if (v.isObject()) out.push_back(Bundle(v));
    }
    return out;
}

void Bundle::setBooleanArray(const std::string& key, const std::vector<bool>& values) {
    Json::Value array(Json::arrayValue);
    for (bool v : values) array.append(Json::Value(v));
    self()[key] = array;
}

void Bundle::setDecimalArray(const std::string& key, const std::vector<double>& values) {
    Json::Value array(Json::arrayValue);
    for (double v : values) array.append(Json::Value(v));
    self()[key] = array;
}

void Bundle::setFloatArray(const std::string& key, const std::vector<float>& values) {
    Json::Value array(Json::arrayValue);
    for (float v : values) array.append(Json::Value(static_cast<double>(v)));
    self()[key] = array;
}

void Bundle::setIntegerArray(const std::string& key, const std::vector<int16_t>& values) {
    self()[key] = integerArray(values);
}
void Bundle::setIntegerArray(const std::string& key, const std::vector<int32_t>& values) {
    self()[key] = integerArray(values);
}
void Bundle::setIntegerArray(const std::string& key, const std::vector<int64_t>& values) {
    self()[key] = integerArray(values);
}
void Bundle::setIntegerList(const std::string& key, const std::list<int32_t>& values) {
    self()[key] = integerArray(values);
}
void Bundle::setIntegerList(const std::string& key, const std::list<int64_t>& values) {
    self()[key] = integerArray(values);
}
void Bundle::setIntegerSet(const std::string& key, const std::set<int32_t>& values) {
    self()[key] = integerArray(values);
}
void Bundle::setIntegerSet(const std::string& key, const std::set<int64_t>& values) {
    self()[key] = integerArray(values);
}

void Bundle::setIntergerRingQueue(const std::string& key, const RingQueue<int64_t>& values) {
    Json::Value array(Json::arrayValue);
    for (uint32_t i = 0; i < values.size(); ++i) {
        array.append(Json::Value(static_cast<Json::Int64>(values.at(i))));
    }
    self()[key] = array;
}

void Bundle::setStringArray(const std::string& key, const std::vector<std::string>& values) {
    Json::Value array(Json::arrayValue);
    for (const auto& v : values) array.append(Json::Value(v));
    self()[key] = array;
}

void Bundle::setObjectArray(const std::string& key, const std::vector<Bundle>& values) {
    Json::Value array(Json::arrayValue);
    for (const auto& v : values) array.append(*v.m_value);
    self()[key] = array;
}

void Bundle::setObjectList(const std::string& key, const std::list<Bundle>& values) {
    Json::Value array(Json::arrayValue);
    for (const auto& v : values) array.append(*v.m_value);
    self()[key] = array;
}

void Bundle::setObjectRingQueue(const std::string& key, const RingQueue<Bundle>& values) {
    Json::Value array(Json::arrayValue);
    for (uint32_t i = 0; i < values.size(); ++i) array.append(*values.at(i).m_value);
    self()[key] = array;
}

}  // namespace RV
