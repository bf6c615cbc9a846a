// libcurl's process-wide set-up.
//
// curl_global_init must run once per process before any other use of libcurl,
// and curl_global_cleanup once after the last transfer. The set-up runs when
// libcurl's table is first loaded (curl_api.h), on whichever thread starts the
// first transfer (in the client a worker of the request manager), and before
// the table reaches any caller. It is undone at process exit, after the
// process-wide request manager has stopped and joined its pools: the manager's
// constructor calls keepCurlUntilExit before its pools exist, which makes the
// object that runs the cleanup without loading libcurl; made before the
// manager was complete, that object is destroyed after it. A transfer made
// before any manager exists (a tool or a test) makes the object when it loads
// libcurl. OpenSSL, which libcurl's set-up initialises, is torn down at exit
// after both (see CurlCleanupAtExit).
#pragma once

#include <string>

struct CurlApi;

// Runs curl_global_init through a freshly opened table; false, with the reason
// in *error ("curl_global_init failed: ..."), when it fails. Called once per
// process, by curlApi()'s loader, which logs the reason.
bool runCurlGlobalInit(const CurlApi& api, std::string* error);

// Arranges curl_global_cleanup at process exit for a set-up made before then
// (curlApiIfSetUp); none is made for it. Calls after the first do nothing.
void keepCurlUntilExit();
