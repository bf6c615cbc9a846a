// The header set of one HTTP request and the URL encoder for user-typed path
// segments.
//
// CHttpHeader keeps names in byte-wise order (case-sensitive: "Accept" and
// "accept" are two names), keeps the first value a name was given, and adds the
// four default headers when it renders its text. The text is what CWinHttp
// splits back into header lines: "Name: value" CR LF per entry, then one empty
// line.
//
// Threads: a CHttpHeader belongs to one thread at a time; no lock.
#pragma once

#include <map>
#include <string>

class CHttpHeader {
public:
    CHttpHeader() = default;
    virtual ~CHttpHeader() = default;

    // Adds the entry when name and value are both non-empty and the name is
    // new. An empty value is how callers leave a header out (no token when no
    // one is signed in).
    void addHeader(const std::string& name, const std::string& value);

    // Adds the defaults that are missing (they stay in the set), then replaces
    // `out` with the header text and returns it.
    std::string& toString(std::string& out);

    const std::map<std::string, std::string>& entries() const { return m_headers; }

private:
    std::map<std::string, std::string> m_headers;
};

// Letters and digits stay, white space becomes "+", every other byte "%XX"
// with upper-case hex digits ("-" included, and each byte of a UTF-8 letter).
std::string urlEncode(const std::string& text);
// Percent-encodes `text` as one URL path segment (RFC 3986): only the
// unreserved characters A-Z a-z 0-9 - . _ ~ stay; everything else, '/', '?',
// '#', '+' and the space included, becomes %XX, so the text can neither add
// a segment nor start a query or fragment.
std::string urlEncodePathSegment(const std::string& text);
