#include "keelbase/date_time.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace RV {

namespace {

constexpr int64_t kMsPerHour = 3600000;
// What the C runtime's UTC conversion returns when it cannot convert.
constexpr int64_t kConversionFailedSeconds = -1;

// Breaks a signed unix millisecond value down in UTC (floor division, so
// times before 1970 keep a millisecond in 0..999). False when the C runtime
// cannot, or when the year would not fit its int field once 1900 is added.
bool breakDown(int64_t unixMs, struct tm* out, uint32_t* millisecond) {
    int64_t seconds = unixMs / 1000;
    int64_t ms = unixMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    if (!gmtime_r(&t, out)) return false;
    if (out->tm_year > INT_MAX - 1900) return false;
    *millisecond = static_cast<uint32_t>(ms);
    return true;
}

bool toIntField(int64_t value, int* field) {
    if (value < INT_MIN || value > INT_MAX) return false;
    *field = static_cast<int>(value);
    return true;
}

// The unix milliseconds of the UTC fields, or false when the C runtime's int
// fields cannot hold them or the instant does not fit 64 signed bits of
// milliseconds. Out-of-range fields that fit are normalised by the C runtime.
bool fieldsToUnixMs(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                    uint32_t second, uint32_t millisecond, int64_t* unixMs) {
    struct tm tm {};
    if (!toIntField(int64_t{year} - 1900, &tm.tm_year) ||
        !toIntField(int64_t{month} - 1, &tm.tm_mon) || !toIntField(day, &tm.tm_mday) ||
        !toIntField(hour, &tm.tm_hour) || !toIntField(minute, &tm.tm_min) ||
        !toIntField(second, &tm.tm_sec)) {
        return false;
    }
    errno = 0;
    const time_t seconds = timegm(&tm);
    if (seconds == static_cast<time_t>(-1) && errno == EOVERFLOW) return false;
    int64_t ms = 0;
    return !__builtin_mul_overflow(static_cast<int64_t>(seconds), int64_t{1000}, &ms) &&
           !__builtin_add_overflow(ms, int64_t{millisecond}, unixMs);
}

std::string format(const char* fmt, int64_t unixMs, int16_t hours, int variant) {
    struct tm tm {};
    uint32_t ms = 0;
    int64_t shifted = 0;
    // A shift past the signed range is an instant that cannot be broken down.
    if (__builtin_add_overflow(unixMs, int64_t{hours} * kMsPerHour, &shifted) ||
        !breakDown(shifted, &tm, &ms)) {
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
    int64_t unixMs = 0;
    if (!fieldsToUnixMs(m_year, m_month, m_day, m_hour, m_minute, m_second, m_millisecond,
                        &unixMs)) {
        // Fields that cannot be converted get the conversion's failure value
        // as their second, as a failing C runtime call would give.
        unixMs = kConversionFailedSeconds * 1000 + int64_t{m_millisecond};
    }
    m_unixMs = static_cast<uint64_t>(unixMs);
}

int64_t DateTime::operator-(const DateTime& other) const {
    return static_cast<int64_t>(m_unixMs - other.m_unixMs);
}

DateTime DateTime::operator+(int32_t ms) const {
    int64_t sum = 0;
    if (!__builtin_add_overflow(static_cast<int64_t>(m_unixMs), int64_t{ms}, &sum)) {
        return DateTime(static_cast<uint64_t>(sum));
    }
    // Past the signed range: an instant that cannot be broken down, so the
    // fields stay 0. The unsigned unix time takes its wrapped sum, which keeps
    // the difference to this time equal to ms.
    DateTime out(uint64_t{0});
    out.m_year = out.m_month = out.m_day = 0;
    out.m_hour = out.m_minute = out.m_second = out.m_millisecond = 0;
    out.m_unixMs = m_unixMs + static_cast<uint64_t>(int64_t{ms});
    return out;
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
