#include "keelbase/date_time.h"

#include <time.h>

#include <cstdio>

namespace RV {

namespace {

// Breaks a signed unix millisecond value down in UTC (floor division, so
// times before 1970 keep a millisecond in 0..999).
bool breakDown(int64_t unixMs, struct tm* out, uint32_t* millisecond) {
    int64_t seconds = unixMs / 1000;
    int64_t ms = unixMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    if (!gmtime_r(&t, out)) return false;
    *millisecond = static_cast<uint32_t>(ms);
    return true;
}

std::string format(const char* fmt, int64_t unixMs, int16_t hours, int variant) {
    struct tm tm {};
    uint32_t ms = 0;
    if (!breakDown(unixMs + static_cast<int64_t>(hours) * 3600000, &tm, &ms)) {
        tm = {};
        tm.tm_mon = -1;
        tm.tm_year = -1900;
        ms = 0;
    }
    char buffer[64];
    if (variant == 0) {
        std::snprintf(buffer, sizeof(buffer), fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    } else if (variant == 1) {
        std::snprintf(buffer, sizeof(buffer), fmt, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(ms));
    } else {
        std::snprintf(buffer, sizeof(buffer), fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buffer;
}

}  // namespace

DateTime::DateTime(uint64_t unixMs) : m_unixMs(unixMs) { calculateDateTime(); }

DateTime::DateTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                   uint32_t second, uint32_t millisecond)
    : m_year(year), m_month(month), m_day(day), m_hour(hour), m_minute(minute), m_second(second),
      m_millisecond(millisecond) {
    calculateUnixTimestampMillisec();
}

void DateTime::calculateDateTime() {
    struct tm tm {};
    uint32_t ms = 0;
    if (!breakDown(static_cast<int64_t>(m_unixMs), &tm, &ms)) return;
    m_year = static_cast<uint32_t>(tm.tm_year + 1900);
    m_month = static_cast<uint32_t>(tm.tm_mon + 1);
    m_day = static_cast<uint32_t>(tm.tm_mday);
    m_hour = static_cast<uint32_t>(tm.tm_hour);
    m_minute = static_cast<uint32_t>(tm.tm_min);
    m_second = static_cast<uint32_t>(tm.tm_sec);
    m_millisecond = ms;
}

void DateTime::calculateUnixTimestampMillisec() {
    struct tm tm {};
    tm.tm_year = static_cast<int>(m_year) - 1900;
    tm.tm_mon = static_cast<int>(m_month) - 1;
    tm.tm_mday = static_cast<int>(m_day);
    tm.tm_hour = static_cast<int>(m_hour);
    tm.tm_min = static_cast<int>(m_minute);
    tm.tm_sec = static_cast<int>(m_second);
    const time_t seconds = timegm(&tm);
    m_unixMs = static_cast<uint64_t>(static_cast<int64_t>(seconds) * 1000 + m_millisecond);
}

int64_t DateTime::operator-(const DateTime& other) const {
    return static_cast<int64_t>(m_unixMs - other.m_unixMs);
}

DateTime DateTime::operator+(int32_t ms) const {
    return DateTime(static_cast<uint64_t>(static_cast<int64_t>(m_unixMs) + ms));
}

std::string DateTime::toString(int16_t hours) const {
    return format("%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int64_t>(m_unixMs), hours, 0);
}

std::string DateTime::toShortString(int16_t hours) const {
    return format("%02d-%02d %02d:%02d:%02d.%03d", static_cast<int64_t>(m_unixMs), hours, 1);
}

std::string DateTime::toStringSecond(int16_t hours) const {
    return format("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int64_t>(m_unixMs), hours, 2);
}

DateTime DateTime::now() { return DateTime(currentTimeMillis()); }

uint64_t DateTime::currentTimeMillis() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

int DateTime::currentTimeZone() {
    tzset();
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    struct tm asUtc = utc;
    struct tm asLocal = utc;
    asLocal.tm_isdst = -1;
    const time_t utcReading = timegm(&asUtc);
    const time_t localReading = mktime(&asLocal);
    return static_cast<int>((utcReading - localReading) / 3600);
}

}  // namespace RV
