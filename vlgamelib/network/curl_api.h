// libcurl's functions the HTTP client calls, gathered in one table that is
// filled from the library at run time.
//
// Debian's libcurl links about twenty-five shared objects (OpenSSL, nghttp2,
// Kerberos, LDAP, RTMP, GnuTLS, libssh2, ...); linked into the client they
// would all be mapped and relocated before main, although no transfer runs
// until the start-up is over. The first transfer loads libcurl instead, on
// the worker thread that runs it. The programs compile against libcurl's
// headers (types and constants) without linking it.
//
// The process-wide table runs libcurl's global set-up (curl_global_init) once,
// right after it is loaded and before any caller gets it, so nothing reaches
// libcurl before the set-up has finished; curl_global.h undoes it at exit.
//
// Threads: curlApi() may be called from any thread; the first call loads and
// sets up, later ones return the same table (or null). The table is read-only
// after that.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

// Each member has the name and type of the function it is bound to.
struct CurlApi {
    decltype(&::curl_global_init) curl_global_init;
    decltype(&::curl_global_cleanup) curl_global_cleanup;
    decltype(&::curl_version_info) curl_version_info;
    decltype(&::curl_easy_init) curl_easy_init;
    decltype(&::curl_easy_cleanup) curl_easy_cleanup;
    // Variadic as in libcurl: the third argument's type follows the option.
    decltype(&::curl_easy_setopt) curl_easy_setopt;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo;
    decltype(&::curl_easy_perform) curl_easy_perform;
    decltype(&::curl_easy_strerror) curl_easy_strerror;
    decltype(&::curl_slist_append) curl_slist_append;
    decltype(&::curl_slist_free_all) curl_slist_free_all;
    decltype(&::curl_url) curl_url;
    decltype(&::curl_url_set) curl_url_set;
    decltype(&::curl_url_get) curl_url_get;
    decltype(&::curl_url_cleanup) curl_url_cleanup;
    decltype(&::curl_free) curl_free;
};

// The soname of the libcurl this build compiled against ("libcurl.so.4" on
// Debian 12), read from the library when the build was configured: a library
// of another soname has another ABI and must not be bound to these types.
std::string builtCurlLibraryName();

// Opens the library by name (the system's library path, never a folder from
// outside) and binds every member. Nothing, with the reason in *error, when
// the library or a function is missing. An opened library stays loaded for the
// life of the process. Runs no set-up: the table is not yet fit for transfers.
std::optional<CurlApi> openCurlApi(const std::string& name, std::string* error);

// The process-wide table from builtCurlLibraryName(), loaded and set up by the
// first call; null when loading or the set-up failed. The reason is logged
// once, by the first call, and given in *whyNot (when not null) to every
// caller that gets null. A failure is not retried: a missing library does not
// appear while the client runs.
const CurlApi* curlApi(std::string* whyNot = nullptr);

// The process-wide table when an earlier curlApi() call loaded and set it up;
// null otherwise. Never loads anything.
const CurlApi* curlApiIfSetUp();

// Test seam: what makes the process-wide table in place of
// openCurlApi(builtCurlLibraryName(), error), for instance the opened table
// with recorders that pass each call on. Only a loader installed before the
// first curlApi() call is used; null restores the default.
using CurlApiLoader = std::optional<CurlApi> (*)(std::string* error);
void setCurlApiLoader(CurlApiLoader loader);
