// Calendar time in UTC with unix milliseconds, and the wall clock the media
// library stamps its records with.
#pragma once

#include <cstdint>
#include <string>

#include "keelbase/keelbase_export.h"

namespace RV {

class KEELBASE_API DateTime {
public:
    // Fields computed in UTC; an instant the C runtime cannot break down leaves them 0.
    explicit DateTime(uint64_t unixMs);
    // Unix time of the UTC fields; fields the C runtime cannot convert, or whose
    // instant does not fit 64 signed bits of milliseconds, count as second -1
    // (the conversion's failure value) plus the millisecond.
    DateTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
             uint32_t second, uint32_t millisecond);
    DateTime(const DateTime& other) = default;
    DateTime& operator=(const DateTime& other) = default;

    uint32_t year() const { return m_year; }
    uint32_t month() const { return m_month; }
    uint32_t day() const { return m_day; }
    uint32_t hour() const { return m_hour; }
    uint32_t minute() const { return m_minute; }
    uint32_t second() const { return m_second; }
    uint32_t millisecond() const { return m_millisecond; }
    uint64_t unixTimestampMillisec() const { return m_unixMs; }

    bool operator==(const DateTime& other) const { return m_unixMs == other.m_unixMs; }
    bool operator<(const DateTime& other) const { return m_unixMs < other.m_unixMs; }
    int64_t operator-(const DateTime& other) const;
    // A sum past the signed millisecond range cannot be broken down: fields 0.
    DateTime operator+(int32_t ms) const;

    // Texts of this instant shifted by `hours` (pass the local offset for local
    // time); a shift past the signed range shows all fields 0.
    std::string toString(int16_t hours) const;       // "2024-02-29 23:59:59.999"
    std::string toShortString(int16_t hours) const;  // "02-29 23:59:59.999"
    std::string toStringSecond(int16_t hours) const;  // "2024-02-29 23:59:59"

    static DateTime now();
    static uint64_t currentTimeMillis();
    // Local offset from UTC in whole hours, truncated toward zero.
    static int currentTimeZone();

private:
    void calculateDateTime();
    void calculateUnixTimestampMillisec();

    uint32_t m_year = 0;
    uint32_t m_month = 0;
    uint32_t m_day = 0;
    uint32_t m_hour = 0;
    uint32_t m_minute = 0;
    uint32_t m_second = 0;
    uint32_t m_millisecond = 0;
    uint64_t m_unixMs = 0;
};

}  // namespace RV
