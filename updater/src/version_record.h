// The version answer's names and the version record the update program keeps.
//
// The record is the data folder's root "config.json": a JSON object whose
// member "version" holds the installed build as an integer; every other member
// is kept as found. It is replaced atomically (temporary file, fsync, rename,
// mode 0600), so the client's start-up never reads half a record.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <string>

namespace version_record {

// "str_version" names the package file in the download folder: only
// [A-Za-z0-9._-]+ without "..", so no other file can be written or deleted.
bool isValidVersionName(const std::string& name);

// Only http and https packages are fetched (libcurl would also read file://).
bool isAllowedDownloadUrl(const std::string& url);

// The record text with "version" set to `version`, the other members of
// `existing` kept; false when `existing` is not a JSON object.
bool updatedRecordText(const std::string& existing, int version, std::string* updated);

enum class WriteResult {
    Written,    // the record holds `version`
    NotObject,  // the file does not hold a JSON object: left unchanged
    Created,    // no file was there: a new record was written
    Failed,     // reading or writing failed
};
// Sets "version" in the record at `path` (see updatedRecordText).
WriteResult writeVersion(const std::string& path, int version);

// The record's "version" (a missing member reads as 0); false when the file
// is missing, unreadable, not a JSON object, or "version" is no integer.
bool readVersion(const std::string& path, int* version);

}  // namespace version_record
