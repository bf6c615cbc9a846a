// libcurl's process-wide set-up.
//
// curl_global_init must run once per process before any other thread uses
// libcurl, and curl_global_cleanup once after the last transfer. The request
// manager asks for it in its constructor, on the UI thread and before its pools
// start; the set-up is undone at process exit, after the process-wide manager
// has stopped and joined its pools (it was constructed later, so it is
// destroyed first).
#pragma once

// Runs curl_global_init on the first call in the process (on the calling
// thread); later calls do nothing.
void ensureCurlGlobalInit();
