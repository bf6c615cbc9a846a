// The statistics report slots and report keys that exist from the moment the
// library is loaded. Each slot is a metric slot of the base library's report
// centre with event level 0; its owner registers it and reports into it.
//
// Thread safety: the slots lock themselves (RV::EventSlot); the keys are
// constants.
#pragma once

#include "keelbase/report_center.h"

namespace RVMediaLibrary {

extern RV::EventSlotSimple g_slotVDLStatistic;   // "VDLStatistic": decode-delay report
extern RV::EventSlotSimple g_slotVEncode;        // "VEncode": video encode statistics
extern RV::EventSlotSimple g_slotVESRate;        // "VESRate": video encode statistics
extern RV::EventSlotSimple g_slotVCapture;       // "VCapture": camera capture statistics
extern RV::EventSlotSimple g_slotTRANS;          // "TRANS": transport statistics
extern RV::EventSlotSimple g_slotTranStatistic;  // "TranStatistic": transport statistics

// Keys of the video encode report.
extern const char kReportKeyEVFps[];
extern const char kReportKeyEVIFps[];
extern const char kReportKeyEVBitrate[];
extern const char kReportKeyEVCost[];
extern const char kReportKeyEW[];
extern const char kReportKeyEH[];
extern const char kReportKeyEVFormat[];

}  // namespace RVMediaLibrary
