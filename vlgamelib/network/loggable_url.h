// The form of a request URL that the HTTP layer writes to the log.
//
// Request URLs carry what must not reach a log file: the SMS-code request puts
// the typed phone number into its path ("<base>auth/smscode2/<phone>") and its
// signature into the query; other queries carry search words and paging. Every
// log line of the HTTP layer that names a URL prints loggableUrl(url) instead.
#pragma once

#include <string>

// `url` without its query and fragment (everything from the first '?' or '#'),
// and with the path segment after "auth/smscode2/" (a whole segment) masked: every character
// but the last four becomes '*' ("13812345678" -> "*******5678"); a segment of
// four characters or fewer is masked whole. Nothing else changes.
std::string loggableUrl(const std::string& url);
