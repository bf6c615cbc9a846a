/*
 * Gathers input bundles in slots and turns them into texts for the uploader. report() passes a
 * bundle to EventSlot::input, which counts it and lets the slot's doInput decide whether to keep
 * it. A timer run then asks each registered slot for its report, which ends that slot's period,
 * and batches the reports by slot type. Asserts take a shorter path: their slot uploads new texts
 * from inside doInput, without waiting for a run.
 */
#include "keelbase/report_center.h"

#include <algorithm>

#include "keelbase/date_time.h"
#include "keelbase/log.h"
#include "keelbase/task_loop.h"

namespace RV {

EventSlot::EventSlot(const std::string& name, EventLevel level) : m_name(name), m_level(level) {}

EventSlot::~EventSlot() = default;

void EventSlot::input(const Bundle& bundle) {
    ScopedLock lock(m_lock);
    // Counted before doInput, so a slot's limit check sees a count that includes this input.
    ++m_inputCount;
    doInput(bundle);
}

std::string EventSlot::eventLevelToString(EventLevel level) {
    switch (level) {
    case EVENT_LEVEL_INFO: return "I";
    case EVENT_LEVEL_ALARM: return "A";
    case EVENT_LEVEL_ERROR: return "E";
    default: return "";
    }
}

std::list<Bundle> EventSlot::generateReport() {
    Bundle report;
    report.setString("Level", eventLevelToString(m_level));
    report.setString("Tag", m_name);
    ScopedLock lock(m_lock);
    if (m_inputCount == 0) return {};
    // Must come before the count is reset: EventSlotSimple::fillData adds nothing when the count
    // is 0.
    fillData(report);
    m_inputCount = 0;
    return {report};
}

void EventSlotSimple::doInput(const Bundle& bundle) {
    // With the limit of 50, input 49 is kept, while input 50 arrives with a count of 50 and is
    // dropped. Dropped input still counts, and keeping resumes once generateReport resets the
    // count.
    if (m_inputCount < kInputLimit) m_kept.push_back(bundle);
}

void EventSlotSimple::fillData(Bundle& bundle) {
    if (m_inputCount == 0) return;
    bundle.setObjectArray("content", m_kept);
    m_kept.clear();
}

void EventSlotEventSimple::doInput(const Bundle& bundle) {
    if (m_inputCount < kEventInputLimit) m_kept.push_back(bundle);
}

void EventSlotAssert::doInput(const Bundle& bundle) {
    const std::string text = bundle.toString();
    if (m_texts.count(text)) return;
    m_texts.emplace(text, 0);
    // Runs under the slot lock that input() holds, so a slow upload holds up other asserts.
    if (m_center) m_center->uploadLog("ASSERT:" + text);
}

void EventSlotAssert::fillData(Bundle& bundle) {
    std::vector<std::string> texts;
    for (const auto& entry : m_texts) texts.push_back(entry.first + ":" + std::to_string(entry.second));
    bundle.setStringArray("content", texts);
    // Forgetting the texts lets the same assert be uploaded again in the next period.
    m_texts.clear();
}

ReportCenter& ReportCenter::instance() { return s_theObj; }

ReportCenter::ReportCenter() = default;

ReportCenter::~ReportCenter() = default;

void ReportCenter::init(ReportCenterParam param) {
    if (!param.uploader) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "report center init without uploader refused");
        return;
    }
    TaskLoop* old = nullptr;
    long oldTimerId = 0;
    {
        ScopedLock lock(m_lock);
        old = m_loop.load();
        oldTimerId = m_timerId;
        m_timerId = 0;
    }
    // Not under the report lock: stopTimer waits for the item running on the
    // old loop, and that item may be a report run waiting for this lock.
    if (old) old->stopTimer(oldTimerId);
    {
        ScopedLock lock(m_lock);
        m_loop = param.loop;
        m_uploader = param.uploader;
        m_intervalMs = param.intervalMs;
        // Without a loop there is no timer, and m_loop stays null, so report() drops its input and
        // release() returns early.
        if (param.loop) {
            m_timerId = param.loop->addTimer(new Functor0<ReportCenter>(this, &ReportCenter::onTimer),
                                         m_intervalMs, true);
        }
    }
    // The first run happens here on the caller's thread rather than one interval later, after the
    // lock scope has ended because onTimer takes the lock itself.
    onTimer();
}

void ReportCenter::release() {
    TaskLoop* loop = nullptr;
    long timerId = 0;
    {
        ScopedLock lock(m_lock);
        loop = m_loop;
        timerId = m_timerId;
    }
    if (!loop) return;
    onTimer();
    // Called without the report lock for the same reason as in init().
    loop->stopTimer(timerId);
    ScopedLock lock(m_lock);
    m_timerId = 0;
}

void ReportCenter::registerEventSlot(EventSlot* slot) {
    if (!slot) return;
    ScopedLock lock(m_lock);
    // The slot is not owned. A second entry would outlive unregisterEventSlot, which erases just
    // one, and leave a pointer the owner may already have freed.
    if (std::find(m_slots.begin(), m_slots.end(), slot) == m_slots.end()) m_slots.push_back(slot);
}

void ReportCenter::unregisterEventSlot(EventSlot* slot) {
    // A run holds this lock from start to end, so once this returns no run is still using the
    // slot.
    ScopedLock lock(m_lock);
    auto it = std::find(m_slots.begin(), m_slots.end(), slot);
    if (it != m_slots.end()) m_slots.erase(it);
}

void ReportCenter::report(EventSlot* slot, Bundle& bundle) {
    if (!slot) return;
    // A null loop means init() has not set one, so the bundle is dropped without a timestamp.
    if (!m_loop.load()) return;
    bundle.setInteger("ts", static_cast<int64_t>(DateTime::now().unixTimestampMillisec()));
    slot->input(bundle);
}

void ReportCenter::reportAssert(const std::string& file, int line) {
    std::call_once(m_assertOnce, [this] {
        m_assertSlot.reset(new EventSlotAssert("ASSERT_EVENT", EVENT_LEVEL_ERROR, this));
        registerEventSlot(m_assertSlot.get());
    });
    Bundle bundle;
    // No "ts" is added: the slot compares whole texts, and a changing time would make repeats of
    // one file and line look distinct.
    bundle.setInteger(file, line);
    m_assertSlot->input(bundle);
}

void ReportCenter::setCommonAttrs(Bundle bundle) {
    ScopedLock lock(m_lock);
    m_commonAttrs = bundle;
    Log::log("RV_BASE", LOG_LEVEL_INFO, "update, commonAttrs=%s", m_commonAttrs.toString().c_str());
}

void ReportCenter::uploadLog(const std::string& text) {
    ReportUploader* uploader = m_uploader.load();
    if (uploader) {
        uploader->upload(text);
    } else {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "upload exit 1");
    }
}

// Reads the common attributes, so the caller must hold the report lock. The result has the shape
// {"data": {"common": ..., "data": [reports]}, "type": type}.
Bundle ReportCenter::buildMessage(const std::vector<Bundle>& batch, const char* type) {
    Bundle inner;
    inner.setObject("common", m_commonAttrs);
    inner.setObjectArray("data", batch);
    Bundle message;
    message.setObject("data", inner);
    message.setString("type", type);
    return message;
}

void ReportCenter::onTimer() {
    ScopedLock lock(m_lock);
    std::vector<Bundle> metrics;
    std::vector<Bundle> events;
    for (EventSlot* slot : m_slots) {
        // Called for assert slots too: their type 2 matches neither batch below, so the report is
        // discarded, but the call still ends their period.
        std::list<Bundle> reports = slot->generateReport();
        if (reports.empty()) continue;
        const int type = slot->getType();
        if (type == 0) {
            metrics.insert(metrics.end(), reports.begin(), reports.end());
        } else if (type == 1) {
            events.insert(events.end(), reports.begin(), reports.end());
        }
    }
    ReportUploader* uploader = m_uploader.load();
    if (!uploader) return;
    // Uploads happen with the report lock held, so a slow uploader delays registering slots and
    // setting attributes.
    if (!metrics.empty()) uploader->upload(buildMessage(metrics, "metric").toString());
    if (!events.empty()) uploader->uploadEvent(buildMessage(events, "event").toString());
}

}  // namespace RV
