// Typed key/value record over one JSON value.
//
// No lock: several threads may read one Bundle only while nobody changes it.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "keelbase/keelbase_export.h"

namespace Json {
class Value;
}

namespace RV {

// Fixed-capacity ring; the oldest element sits in slot m_head, the i-th oldest
// in slot (m_head + i) % m_capacity. Pushing into a full ring drops the oldest.
template <class T>
class KEELBASE_API RingQueue {
public:
    explicit RingQueue(uint32_t capacity) : m_capacity(capacity), m_slots(capacity) {}

    void push(const T& value) {
        if (m_capacity == 0) return;
        if (m_count == m_capacity) {
            m_slots[m_head] = value;
            m_head = (m_head + 1) % m_capacity;
            return;
        }
        m_slots[(m_head + m_count) % m_capacity] = value;
        ++m_count;
    }
    bool pop() {
        if (m_count == 0) return false;
        m_head = (m_head + 1) % m_capacity;
        --m_count;
        return true;
    }
    uint32_t size() const { return m_count; }
    uint32_t head() const { return m_head; }
    uint32_t capacity() const { return m_capacity; }
    const std::vector<T>& slots() const { return m_slots; }
    // The i-th element, oldest first.
    const T& at(uint32_t i) const { return m_slots[(m_head + i) % m_capacity]; }

private:
    uint32_t m_count = 0;
    uint32_t m_head = 0;
    uint32_t m_capacity;
    std::vector<T> m_slots;
};

class KEELBASE_API Bundle {
public:
    // The JSON library's type numbers.
    enum ValueType {
        NULL_VALUE = 0,
        INT_VALUE = 1,
        UINT_VALUE = 2,
        REAL_VALUE = 3,
        STRING_VALUE = 4,
        BOOLEAN_VALUE = 5,
        ARRAY_VALUE = 6,
        OBJECT_VALUE = 7,
    };

    Bundle();
    Bundle(const Bundle& other);
    explicit Bundle(const std::string& jsonText);
    Bundle& operator=(const Bundle& other);
    virtual ~Bundle();

    // Compact JSON, members in byte-wise key order, no trailing line end.
    std::string toString() const;
    // False for a text the JSON library cannot read, including one nested
    // past its limit; the value then holds what the reader left.
    bool fromJson(const std::string& jsonText);
    bool fromFile(const std::string& path);
    // Indented JSON (one tab per level); false when the file cannot be
    // created or written completely.
    bool toFile(const std::string& path) const;

    std::vector<std::string> allKeys() const;
    bool hasKey(const std::string& key) const;
    void remove(const std::string& key);
    void clear();
    uint32_t size() const;
    ValueType getType(const std::string& key) const;
    void* getData();
    const void* getData() const;

    bool getBoolean(const std::string& key) const;
    int64_t getInteger(const std::string& key) const;
    double getDecimal(const std::string& key) const;
    std::string getString(const std::string& key) const;
    Bundle getObject(const std::string& key) const;

    void setBoolean(const std::string& key, bool value);
    void setInteger(const std::string& key, int64_t value);
    void setDecimal(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void setObject(const std::string& key, const Bundle& value);

    std::vector<bool> getBooleanArray(const std::string& key) const;
    std::vector<int64_t> getIntegerArray(const std::string& key) const;
    std::vector<double> getDecimalArray(const std::string& key) const;
    std::vector<std::string> getStringArray(const std::string& key) const;
    std::vector<std::string> getStringArray() const;
    std::vector<Bundle> getObjectArray(const std::string& key) const;

    void setBooleanArray(const std::string& key, const std::vector<bool>& values);
    void setDecimalArray(const std::string& key, const std::vector<double>& values);
    void setFloatArray(const std::string& key, const std::vector<float>& values);
    void setIntegerArray(const std::string& key, const std::vector<int16_t>& values);
    void setIntegerArray(const std::string& key, const std::vector<int32_t>& values);
    void setIntegerArray(const std::string& key, const std::vector<int64_t>& values);
    void setIntegerList(const std::string& key, const std::list<int32_t>& values);
    void setIntegerList(const std::string& key, const std::list<int64_t>& values);
    void setIntegerSet(const std::string& key, const std::set<int32_t>& values);
    void setIntegerSet(const std::string& key, const std::set<int64_t>& values);
    void setIntergerRingQueue(const std::string& key, const RingQueue<int64_t>& values);
    void setStringArray(const std::string& key, const std::vector<std::string>& values);
    void setObjectArray(const std::string& key, const std::vector<Bundle>& values);
    void setObjectList(const std::string& key, const std::list<Bundle>& values);
    void setObjectRingQueue(const std::string& key, const RingQueue<Bundle>& values);

private:
    explicit Bundle(const Json::Value& value);
    Json::Value& self();
    const Json::Value& data(const std::string& key) const;

    Json::Value* m_value;
};

}  // namespace RV
