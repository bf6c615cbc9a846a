// The media library's process-wide objects, defined in one translation unit so
// that loading constructs them in this order and unloading destroys them in the
// reverse order: the report slots and keys, the encoder locks, then the link
// status. None of them starts a thread, so unloading leaves none behind.
#include "avconduit/common/app_proxy.h"
#include "avconduit/common/encoder_locks.h"
#include "avconduit/common/report_slots.h"

namespace RVMediaLibrary {

RV::EventSlotSimple g_slotVDLStatistic("VDLStatistic", RV::EVENT_LEVEL_INFO);
RV::EventSlotSimple g_slotVEncode("VEncode", RV::EVENT_LEVEL_INFO);
RV::EventSlotSimple g_slotVESRate("VESRate", RV::EVENT_LEVEL_INFO);
RV::EventSlotSimple g_slotVCapture("VCapture", RV::EVENT_LEVEL_INFO);
RV::EventSlotSimple g_slotTRANS("TRANS", RV::EVENT_LEVEL_INFO);
RV::EventSlotSimple g_slotTranStatistic("TranStatistic", RV::EVENT_LEVEL_INFO);

const char kReportKeyEVFps[] = "EVFps";
const char kReportKeyEVIFps[] = "EVIFps";
const char kReportKeyEVBitrate[] = "EVBitrate";
const char kReportKeyEVCost[] = "EVCost";
const char kReportKeyEW[] = "EW";
const char kReportKeyEH[] = "EH";
const char kReportKeyEVFormat[] = "EVFormat";

RV::Mutex g_videoEncoderLock;
RV::Mutex g_audioEncoderLock;

AppProxy AppProxy::s_theObj;

}  // namespace RVMediaLibrary
