/*
 * Compares the exact text that CHttpHeader renders, and the string that urlEncode returns, with
 * expected bytes written out by hand. The header tests work on whole rendered texts, so line
 * order, the colon and space, the CRLF ends and the closing empty line are all covered at once.
 * Rendering is also what puts the defaults into the header's set, so whether a value is added
 * before or after the first toString decides if it can replace a default. The encoding test is a
 * plain table of inputs and outputs.
 */
#include <gtest/gtest.h>

#include "network/HttpHeader.h"

namespace {

const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/80.0.4044.92 "
    "Safari/537.36";

TEST(HttpHeaderTest, DefaultsOnlyGiveFourLinesInByteOrderThenEmptyLine) {
    CHttpHeader header;
    std::string text;
    header.toString(text);
    EXPECT_EQ(text, std::string("Accept: */*\r\n") +               //
                        "Accept-Language: zh-CN,zh;q=0.9\r\n" +    //
                        "Connection: Keep-Alive\r\n" +             //
                        "User-Agent: " + kDefaultUserAgent + "\r\n" +  //
                        "\r\n");
}

TEST(HttpHeaderTest, AddRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> adds;
        std::string expected;  // the text without the trailing empty line
    };
    // Sits between "Connection" and the added names in the expected texts, because upper-case "U"
    // sorts before "X" and before the lower-case letters.
    const std::string ua = std::string("User-Agent: ") + kDefaultUserAgent + "\r\n";
    const std::vector<Case> cases = {
        {"empty value is left out", {{"X-Auth-Token", ""}},
         "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n" + ua},
        {"empty name is left out", {{"", "v"}},
         "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n" + ua},
        {"caller's Accept beats the default", {{"Accept", "application/json"}},
         "Accept: application/json\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n" + ua},
        {"first value wins", {{"X-Device", "one"}, {"X-Device", "two"}},
         "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n" + ua + "X-Device: one\r\n"},
        {"lower-case name is another name, sorted after upper case", {{"user-agent", "mine"}},
         "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n" + ua + "user-agent: mine\r\n"},
        {"byte order of names", {{"b-header", "2"}, {"X-Auth-Token", "t"}, {"Content-Type", "application/json"}},
         "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n"
         "Content-Type: application/json\r\n" + ua + "X-Auth-Token: t\r\nb-header: 2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new header for each case: names added by one case would otherwise show up in the next
        // one's text.
        CHttpHeader header;
        for (const auto& [name, value] : c.adds) {
            header.addHeader(name, value);
        }
        std::string text;
        // Checks the returned string, where the test above reads the argument instead; both ways
        // of taking the result are in use.
        EXPECT_EQ(header.toString(text), c.expected + "\r\n");
    }
}

TEST(HttpHeaderTest, SecondRenderingIsIdenticalAndDefaultsStay) {
    CHttpHeader header;
    header.addHeader("X-A", "1");
    std::string first;
    // Filled beforehand so that a toString that appended to its argument would fail the comparison
    // below.
    std::string second = "junk that must be replaced";
    header.toString(first);
    header.addHeader("Accept", "text/html");  // too late: the default is already in the set
    header.toString(second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(header.entries().at("Accept"), "*/*");
}

TEST(UrlEncodeTest, Cases) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Encoding goes byte by byte: a space and the control characters from tab to carriage return
    // become "+", ASCII letters and digits stay, and the other bytes listed become "%" with two
    // upper-case hex digits. The two UTF-8 bytes C3 BC thus give "%C3%BC". The input with a zero
    // byte needs its explicit length 3, since a plain literal would end at "a".
    const std::vector<Case> cases = {
        {"a b-c", "a+b%2Dc"},
        {"", ""},
        {"ABC123", "ABC123"},
        {"-._~/", "%2D%2E%5F%7E%2F"},
        {"\t\n\v\f\r", "+++++"},
        {"\xC3\xBC", "%C3%BC"},
        {std::string("a\0b", 3), "a%00b"},
        {"?&=%+", "%3F%26%3D%25%2B"},
        {"\xFF", "%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlEncode(c.in), c.out) << "input: " << c.in;
    }
}

}  // namespace
