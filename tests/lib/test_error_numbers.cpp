// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "error_numbers.h"

namespace {

// Pins the mapping from error codes to texts given by orvexerror. One table fixes chosen codes to
// their numbers and exact wording, a sweep covers the range from -100 down to -240, and the last
// test covers numbers that have no text. Those fall back to a formatted number held in one shared
// buffer, so a returned pointer has to be used or copied before the next fallback call.
TEST(ErrorNumbers, NamesValuesAndTexts) {
    struct Case {
        int code;
        int value;
        const char* text;
    } cases[] = {
        {ORVEX_SUCCESS, 0, "Success"},
        {ERR_SELECT, -100, "select() failed"},
        {ERR_XML_SYNTAX, -112, "unexpected XML tag or syntax"},
        {ERR_GETS, -139, "gets()/fgets() failedj"},
        {ERR_SCANF, -140, "scanf()/fscanf() failed"},
        {ERR_READDIR, -143, "readdir() failed"},
        {ERR_KILL, -164, "kill() or TerminateProcess() failed"},
        {ERR_TIMER_INIT, -176, "timer init"},
        {ERR_INVALID_PARAM, -178, "invalid parameter"},
        {ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI"},
        {ERR_MASTER_DOWNLOAD_START, -209, "Couldn't start master page download"},
        {ERR_DUPLICATE_COPROC_NAME, -220, "coprocs with duplicate names detected"},
        {ERR_GETGRNAM, -222, "getgrnam() failed"},
        {ERR_BAD_FILENAME, -225, "file name is empty or has '..'"},
        {ERR_RMDIR, -227, "rmdir() failed"},
        {ERR_SYMLINK, -229, "symlink() failed"},
        {ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit"},
        {ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly"},
        {ERR_STAT, -240, "stat() failed"},
        {HTTP_STATUS_NOT_FOUND, 404, "HTTP file not found"},
        {HTTP_STATUS_PROXY_AUTH_REQUIRED, 407, "HTTP proxy authentication failure"},
        {HTTP_STATUS_RANGE_REQUEST_ERROR, 416, "HTTP range request error"},
        {HTTP_STATUS_EXPECTATION_FAILED, 417, "HTTP expectation failed"},
        {HTTP_STATUS_INTERNAL_SERVER_ERROR, 500, "HTTP internal server error"},
        {HTTP_STATUS_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, c.value);
        EXPECT_STREQ(orvexerror(c.value), c.text) << c.value;
    }
}

// Every code from -100 to -240 has its own text, except the few that never got one.
TEST(ErrorNumbers, EveryOwnCodeHasADistinctText) {
    const std::set<int> without = {-141, -142, -177, -221, -228, -233, -234};
    std::set<std::string> seen;
    for (int code = -100; code >= -240; code--) {
        // Copying into a string at once keeps the text even if a later call rewrites the fallback
        // buffer.
        std::string text = orvexerror(code);
        if (without.count(code)) {
            EXPECT_EQ(text, "Error " + std::to_string(code));
        } else {
            // With start position 0, rfind can match only at index 0, so this is a prefix test: 0
            // means the fallback form, npos a real text.
            EXPECT_NE(text.rfind("Error ", 0), 0u) << code;
            // insert reports false in second when the text was already there, so two codes sharing
            // a text fail at the later one.
            EXPECT_TRUE(seen.insert(text).second) << code << " repeats " << text;
        }
    }
    for (int code = 500; code <= 504; code++) EXPECT_EQ(std::string(orvexerror(code)).rfind("HTTP ", 0), 0u);
}

TEST(ErrorNumbers, FallbackFormatsTheNumberInOneBuffer) {
    // -99 and -241 lie just outside the swept range, and 405 shows that a gap between known HTTP
    // codes falls back too. The last case is the smallest int, written as a subtraction because
    // 2147483648 does not fit an int literal.
    struct Case {
        int code;
        const char* text;
    } cases[] = {{-141, "Error -141"}, {7, "Error 7"}, {-99, "Error -99"}, {-241, "Error -241"},
                 {405, "Error 405"},   {-2147483647 - 1, "Error -2147483648"}};
    for (const auto& c : cases) EXPECT_STREQ(orvexerror(c.code), c.text);
    // The pointer is kept across the next call on purpose: the text seen through it changes from
    // "Error 1" to "Error 2".
    const char* first = orvexerror(1);
    orvexerror(2);
    EXPECT_STREQ(first, "Error 2");
}

}  // namespace
