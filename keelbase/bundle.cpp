/*
 * Keeps named values in one JSON value that a Bundle owns on the heap. Setters write through
 * self(), where the first key turns a null value into an object; the keyed getters look up through
 * data(), which answers a shared null for a missing key and so never adds one. Array getters use
 * arrayElements(), which skips elements of another type instead of failing. Parsing writes
 * straight into the owned value, while getters and setters copy, so no two Bundles share data.
 */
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

// A JSON array of `values`, each converted by `toJson`.
template <class Range, class Convert>
Json::Value jsonArray(const Range& values, Convert toJson) {
    // Starting from the array type makes an empty range store [] rather than null.
    Json::Value array(Json::arrayValue);
    for (const auto& v : values) array.append(toJson(v));
    return array;
}

template <class Range>
Json::Value integerArray(const Range& values) {
    return jsonArray(values, [](const auto& v) { return Json::Value(static_cast<Json::Int64>(v)); });
}

// The elements of `array` that `accept` takes, converted by `fromJson`; none
// when `array` is not an array.
template <class T, class Accept, class Convert>
std::vector<T> arrayElements(const Json::Value& array, Accept accept, Convert fromJson) {
    std::vector<T> out;
    if (!array.isArray()) return out;
    for (const auto& v : array) {
        // A refused element leaves no gap, so positions can shift: [1,"a",2] read as integers
        // gives {1, 2}.
        if (accept(v)) out.push_back(fromJson(v));
    }
    return out;
}

// Goes by the stored type, since the library's own integer tests also accept whole reals such as
// 1.0.
bool isInteger(const Json::Value& v) {
    return v.type() == Json::intValue || v.type() == Json::uintValue;
}
// Integers are refused here: [1, 2.5] read as decimals gives {2.5}, while 1.0 in a text counts as
// real.
bool isReal(const Json::Value& v) { return v.type() == Json::realValue; }
bool isString(const Json::Value& v) { return v.isString(); }
std::string asString(const Json::Value& v) { return v.asString(); }

// Runs one parse with the collecting reader. The reader throws rather than
// failing on input nested deeper than its stack limit (1000 levels); such a
// text is as unreadable as any other broken one, so it fails the same way
// instead of ending the process that received it.
template <class Parse>
bool parseInto(Json::Value& value, Parse parse) {
    Json::Reader reader;
    try {
        return parse(reader, value);
    } catch (const Json::Exception&) {
        return false;
    }
}

}  // namespace

// The value is allocated once and only its contents change later, so m_value is never null and
// getData() stays the same until destruction.
Bundle::Bundle() : m_value(new Json::Value()) {}
Bundle::Bundle(const Bundle& other) : m_value(new Json::Value(*other.m_value)) {}
Bundle::Bundle(const std::string& jsonText) : m_value(new Json::Value()) { fromJson(jsonText); }
Bundle::Bundle(const Json::Value& value) : m_value(new Json::Value(value)) {}

Bundle& Bundle::operator=(const Bundle& other) {
    if (this != &other) *m_value = *other.m_value;
    return *this;
}

Bundle::~Bundle() { delete m_value; }

// Setters index this with [], which needs a null or an object: on an array or a scalar the JSON
// library throws.
Json::Value& Bundle::self() { return *m_value; }

// The type check comes first because find() throws on an array or a scalar. The reference points
// into the owned value, so it holds only until that value is changed.
const Json::Value& Bundle::data(const std::string& key) const {
    if (!m_value->isObject()) return Json::Value::nullSingleton();
    const Json::Value* found = m_value->find(key.data(), key.data() + key.size());
    return found ? *found : Json::Value::nullSingleton();
}

std::string Bundle::toString() const {
    Json::FastWriter writer;
    std::string text = writer.write(*m_value);
    // The writer ends its text with a line feed; line feeds inside strings are escaped, so the
    // last raw one is that ending.
    const size_t end = text.find_last_of('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

bool Bundle::fromJson(const std::string& jsonText) {
    return parseInto(*m_value, [&](Json::Reader& reader, Json::Value& value) {
        // The last argument keeps the text's comments with the values; toFile() writes them out
        // again, toString() does not.
        return reader.parse(jsonText, value, true);
    });
}

bool Bundle::fromFile(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened leaves the present value untouched, unlike a failed parse.
    if (!in.is_open()) return false;
    return parseInto(*m_value, [&](Json::Reader& reader, Json::Value& value) {
        return reader.parse(in, value, true);
    });
}

bool Bundle::toFile(const std::string& path) const {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return false;
    Json::StyledStreamWriter writer("\t");
    writer.write(out, *m_value);
    // Buffered bytes may meet a full disk only when flushed or closed, so the stream state is read
    // after both.
    out.flush();
    out.close();
    return !out.fail();
}

std::vector<std::string> Bundle::allKeys() const {
    if (!m_value->isObject()) return {};
    return m_value->getMemberNames();
}

// A member stored as null counts as present here, while getType() gives NULL_VALUE both for it and
// for a missing key.
bool Bundle::hasKey(const std::string& key) const {
    return m_value->isObject() && m_value->find(key.data(), key.data() + key.size()) != nullptr;
}

void Bundle::remove(const std::string& key) {
    if (m_value->isObject()) m_value->removeMember(key);
}

void Bundle::clear() {
    // Keeps the type: an object becomes {} and an array []. A scalar is left alone, since the
    // library's clear() throws on it.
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

// For a missing key these getters give false, 0, 0.0, an empty string or a null Bundle. A number
// read as text is converted (5 gives "5"), a real read as an integer drops its fraction (2.9 gives
// 2), and a type with no conversion, such as an object read as an integer, makes the library
// throw.
bool Bundle::getBoolean(const std::string& key) const { return data(key).asBool(); }
int64_t Bundle::getInteger(const std::string& key) const { return data(key).asInt64(); }
double Bundle::getDecimal(const std::string& key) const { return data(key).asDouble(); }
std::string Bundle::getString(const std::string& key) const { return data(key).asString(); }
// A deep copy: changes to the result reach the parent only through setObject().
Bundle Bundle::getObject(const std::string& key) const { return Bundle(data(key)); }

void Bundle::setBoolean(const std::string& key, bool value) { self()[key] = value; }
void Bundle::setInteger(const std::string& key, int64_t value) {
    self()[key] = static_cast<Json::Int64>(value);
}
void Bundle::setDecimal(const std::string& key, double value) { self()[key] = value; }
void Bundle::setString(const std::string& key, const std::string& value) { self()[key] = value; }
void Bundle::setObject(const std::string& key, const Bundle& value) { self()[key] = *value.m_value; }

std::vector<bool> Bundle::getBooleanArray(const std::string& key) const {
    return arrayElements<bool>(data(key), [](const Json::Value& v) { return v.isBool(); },
                               [](const Json::Value& v) { return v.asBool(); });
}

std::vector<int64_t> Bundle::getIntegerArray(const std::string& key) const {
    return arrayElements<int64_t>(data(key), isInteger,
                                  [](const Json::Value& v) { return static_cast<int64_t>(v.asInt64()); });
}

std::vector<double> Bundle::getDecimalArray(const std::string& key) const {
    return arrayElements<double>(data(key), isReal, [](const Json::Value& v) { return v.asDouble(); });
}

std::vector<std::string> Bundle::getStringArray(const std::string& key) const {
    return arrayElements<std::string>(data(key), isString, asString);
}

std::vector<std::string> Bundle::getStringArray() const {
    return arrayElements<std::string>(*m_value, isString, asString);
}

std::vector<Bundle> Bundle::getObjectArray(const std::string& key) const {
    return arrayElements<Bundle>(data(key), [](const Json::Value& v) { return v.isObject(); },
                                 [](const Json::Value& v) { return Bundle(v); });
}

void Bundle::setBooleanArray(const std::string& key, const std::vector<bool>& values) {
    self()[key] = jsonArray(values, [](bool v) { return Json::Value(v); });
}

void Bundle::setDecimalArray(const std::string& key, const std::vector<double>& values) {
    self()[key] = jsonArray(values, [](double v) { return Json::Value(v); });
}

void Bundle::setFloatArray(const std::string& key, const std::vector<float>& values) {
    // Widening is exact, so 0.1f is stored as about 0.10000000149, not 0.1.
    self()[key] = jsonArray(values, [](float v) { return Json::Value(static_cast<double>(v)); });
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
    // at() counts from the oldest element, not from slot 0: a ring of capacity 3 after pushing 1,
    // 2, 3, 4 has slots {4, 2, 3} and head 1, and is stored as [2,3,4]. An empty ring never
    // reaches at(), whose modulo would divide by zero at capacity 0.
    for (uint32_t i = 0; i < values.size(); ++i) {
        array.append(Json::Value(static_cast<Json::Int64>(values.at(i))));
    }
    self()[key] = array;
}

void Bundle::setStringArray(const std::string& key, const std::vector<std::string>& values) {
    self()[key] = jsonArray(values, [](const std::string& v) { return Json::Value(v); });
}

// Elements are stored as they are, even null or array Bundles; getObjectArray() later returns only
// the objects among them.
void Bundle::setObjectArray(const std::string& key, const std::vector<Bundle>& values) {
    self()[key] = jsonArray(values, [](const Bundle& v) { return *v.m_value; });
}

void Bundle::setObjectList(const std::string& key, const std::list<Bundle>& values) {
    self()[key] = jsonArray(values, [](const Bundle& v) { return *v.m_value; });
}

void Bundle::setObjectRingQueue(const std::string& key, const RingQueue<Bundle>& values) {
    Json::Value array(Json::arrayValue);
    for (uint32_t i = 0; i < values.size(); ++i) array.append(*values.at(i).m_value);
    self()[key] = array;
}

}  // namespace RV
