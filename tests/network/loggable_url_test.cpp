// What the HTTP layer may write about a URL: no query, no fragment, and the
// SMS-code request's phone number masked but for its last four digits.
#include "network/loggable_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LoggableUrlTest, Table) {
    struct Case {
        const char* name;
        std::string url;
        std::string expected;
    };
    const std::string api = "https://api.example.com/api/";
    const std::vector<Case> cases = {
        // The business layer's SMS-code request: base + "auth/smscode2/" + phone + signed query.
        {"sms_code_request", api + "auth/smscode2/13812345678?ts=133500000000000000&signature=abcdef",
         api + "auth/smscode2/*******5678"},
        {"sms_code_plus_prefix", api + "auth/smscode2/+8613812345678?ts=1", api + "auth/smscode2/**********5678"},
        {"sms_code_percent_encoded", api + "auth/smscode2/%2B8613812345678", api + "auth/smscode2/************5678"},
        {"sms_code_further_segment", api + "auth/smscode2/13812345678/retry", api + "auth/smscode2/*******5678/retry"},
        {"sms_code_five_chars", api + "auth/smscode2/12345", api + "auth/smscode2/*2345"},
        {"sms_code_four_chars_masked_whole", api + "auth/smscode2/1234", api + "auth/smscode2/****"},
        {"sms_code_three_chars_masked_whole", api + "auth/smscode2/123", api + "auth/smscode2/***"},
        {"sms_code_empty_segment", api + "auth/smscode2/?ts=1", api + "auth/smscode2/"},
        {"sms_code_relative", "auth/smscode2/13812345678", "auth/smscode2/*******5678"},
        {"sms_code_twice", api + "auth/smscode2/13812345678/auth/smscode2/13900001111",
         api + "auth/smscode2/*******5678/auth/smscode2/*******1111"},
        // Only that path: other numbers in paths stay readable.
        {"uid_path_kept", api + "user_info/is_vip/10001", api + "user_info/is_vip/10001"},
        {"similar_path_kept", api + "xauth/smscode2/13812345678", api + "xauth/smscode2/13812345678"},
        {"other_auth_path_kept", api + "auth/login", api + "auth/login"},
        // Queries and fragments go, whatever they hold.
        {"query", "http://127.0.0.1:8080/api/game/list?page_id=1&page_count=20", "http://127.0.0.1:8080/api/game/list"},
        {"phone_path_inside_query", "https://x.example/go?to=/auth/smscode2/13812345678", "https://x.example/go"},
        {"fragment", "https://cdn.example.com/cover.png#v2", "https://cdn.example.com/cover.png"},
        {"fragment_before_query", "https://cdn.example.com/a#b?c", "https://cdn.example.com/a"},
        {"neither", "https://cdn.example.com/img/cover.png", "https://cdn.example.com/img/cover.png"},
        // Odd inputs.
        {"empty", "", ""},
        {"only_query", "?ts=1&signature=x", ""},
        {"only_fragment", "#x", ""},
        {"no_path", "https://api.example.com", "https://api.example.com"},
        {"utf8_path_kept", "https://cdn.example.com/\xE4\xBA\x91.png?s=1", "https://cdn.example.com/\xE4\xBA\x91.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loggableUrl(c.url), c.expected) << c.name;
    }
}

}  // namespace
