// Pieces shared by the update-check tests and their probe program: a UI
// service that records what it was asked to show and the version answers the
// service sends.
#pragma once

#include <string>

#include "support/recording_ui_service.h"

namespace updatetest {

// The shared recording UI service; the update tests read its lines().
using RecordingUIService = vltest::RecordingUIService;

// Every handled answer logs exactly one of these two lines, inside the same
// UI-thread task that shows its outcome.
inline constexpr const char* kSuccessLine = "query update success";
inline constexpr const char* kFailureLine = "query update failed";

// The service's answer to the last-version query.
std::string versionAnswer(int intVersion, const std::string& strVersion, bool forced);
// A business refusal: {"errcode": code, "errmsg": message}.
std::string errorAnswer(int code, const std::string& message);

}  // namespace updatetest
