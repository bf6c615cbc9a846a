// The library's process-wide objects, defined in one translation unit so that
// loading constructs them in this order and unloading destroys them in the
// reverse order: the default log sink first (everything logs through it), then
// the report centre, then the timer centre, whose constructor starts
// "stc_thread" and whose destructor stops and joins it.
#include "keelbase/log.h"
#include "keelbase/report_center.h"
#include "keelbase/scheduled_task_center.h"

namespace RV {

Logger Log::_kLogger;
ReportCenter ReportCenter::s_theObj;
ScheduledTaskCenter ScheduledTaskCenter::s_scheduledTaskCenter;

}  // namespace RV
