// Statistics and event reports: named slots collect Bundles, and at a fixed
// interval the report centre sends them, batched as one JSON text per kind, to
// the uploader the host installs with init().
//
// Locks: the report lock guards the slot list, the common attributes and the
// loop/uploader/timer fields; each slot's own lock guards its input count and
// kept records. Order: the report lock before a slot lock; report() takes only
// the slot lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelbase/bundle.h"
#include "keelbase/keelbase_export.h"
#include "keelbase/sync.h"

namespace RV {

class TaskLoop;
class ReportCenter;
class ReportCenterTestAccess;

enum EventLevel : int32_t {
    EVENT_LEVEL_INFO = 0,    // "I"
    EVENT_LEVEL_ALARM = 1,   // "A"
    EVENT_LEVEL_ERROR = 2,   // "E"
};

// The host's transport for reports.
class KEELBASE_API ReportUploader {
public:
    virtual ~ReportUploader() = default;
    // Metric reports, assert texts and other log texts.
    virtual void upload(const std::string& text) = 0;
    // Event reports.
    virtual void uploadEvent(const std::string& text) = 0;
};

class KEELBASE_API EventSlot {
public:
    EventSlot(const std::string& name, EventLevel level);
    virtual ~EventSlot();
    EventSlot(const EventSlot&) = delete;
    EventSlot& operator=(const EventSlot&) = delete;

    // Counts the input and lets the slot keep it.
    void input(const Bundle& bundle);
    // One report for the period ("Level", "Tag", "content"), or none when the
    // slot had no input; ends the period.
    std::list<Bundle> generateReport();

    bool isRegisted() const { return m_registered; }
    void setRegisted() { m_registered = true; }
    void unRegisted() { m_registered = false; }
    const std::string& name() const { return m_name; }

    virtual void doInput(const Bundle& bundle) = 0;
    virtual void fillData(Bundle& bundle) = 0;
    // 0 metric, 1 event, 2 assert.
    virtual int getType() = 0;

protected:
    friend class ReportCenter;
    static std::string eventLevelToString(EventLevel level);

    std::string m_name;
    EventLevel m_level;
    bool m_registered = false;
    Mutex m_lock;
    uint32_t m_inputCount = 0;
};

// Metric slot: keeps up to 49 records per period.
class KEELBASE_API EventSlotSimple : public EventSlot {
public:
    static constexpr uint32_t kInputLimit = 50;
    EventSlotSimple(const std::string& name, EventLevel level) : EventSlot(name, level) {}
    void doInput(const Bundle& bundle) override;
    void fillData(Bundle& bundle) override;
    int getType() override { return 0; }

protected:
    std::vector<Bundle> m_kept;
};

// Event slot: keeps up to 1999 records per period.
class KEELBASE_API EventSlotEventSimple : public EventSlotSimple {
public:
    static constexpr uint32_t kEventInputLimit = 2000;
    EventSlotEventSimple(const std::string& name, EventLevel level) : EventSlotSimple(name, level) {}
    void doInput(const Bundle& bundle) override;
    int getType() override { return 1; }
};

// Sends each distinct assert text to the uploader at once, once per period.
class KEELBASE_API EventSlotAssert : public EventSlot {
public:
    EventSlotAssert(const std::string& name, EventLevel level, ReportCenter* center)
        : EventSlot(name, level), m_center(center) {}
    void doInput(const Bundle& bundle) override;
    void fillData(Bundle& bundle) override;
    int getType() override { return 2; }

private:
    ReportCenter* m_center;
    std::map<std::string, uint32_t> m_texts;
};

struct KEELBASE_API ReportCenterParam {
    TaskLoop* loop = nullptr;
    ReportUploader* uploader = nullptr;
    uint32_t intervalMs = 0;
};

class KEELBASE_API ReportCenter {
public:
    static ReportCenter s_theObj;
    static ReportCenter& instance();

    ReportCenter();
    virtual ~ReportCenter();
    ReportCenter(const ReportCenter&) = delete;
    ReportCenter& operator=(const ReportCenter&) = delete;

    // Starts periodic report runs on param.loop; refused without an uploader.
    void init(ReportCenterParam param);
    // A final run, then the periodic timer stops.
    void release();
    void registerEventSlot(EventSlot* slot);
    void unregisterEventSlot(EventSlot* slot);
    // Stamps "ts" into the caller's bundle and hands a copy to the slot;
    // nothing before init.
    void report(EventSlot* slot, Bundle& bundle);
    void reportAssert(const std::string& file, int line);
    void setCommonAttrs(Bundle bundle);

private:
    friend class EventSlotAssert;
    friend class ReportCenterTestAccess;

    void uploadLog(const std::string& text);
    void onTimer();
    Bundle buildMessage(const std::vector<Bundle>& batch, const char* type);

    // Atomic so report() and asserts read them without the report lock: an
    // assert uploads under its slot lock, and runs take the report lock first.
    std::atomic<TaskLoop*> m_loop{nullptr};
    std::atomic<ReportUploader*> m_uploader{nullptr};
    uint32_t m_intervalMs = 0;
    std::vector<EventSlot*> m_slots;
    long m_timerId = 0;
    Bundle m_commonAttrs;
    Mutex m_lock;
    std::once_flag m_assertOnce;
    std::unique_ptr<EventSlotAssert> m_assertSlot;
};

}  // namespace RV
