// SPDX-License-Identifier: Apache-2.0
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks MD5 hashing along three routes: md5_block into a caller's buffer, md5_string returning a
// string, and md5_init, md5_append and md5_finish working on a shared state. One table pairs
// inputs with expected lowercase hex digests and drives the two one-shot routes. The incremental
// route gets the same 1000 bytes cut into different piece sizes and has to reach one fixed digest
// whatever the split.
struct Md5Case {
    std::string input;
    const char* digest;
};

std::vector<Md5Case> cases() {
    return {
        // RFC 1321, appendix A.5
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // padding boundaries
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(Md5, KnownDigests) {
    for (const auto& c : cases()) {
        char out[33];
        // The 'x' fill means the string comparison ends at index 32 only if md5_block wrote the
        // terminator itself.
        memset(out, 'x', sizeof out);
        md5_block(bytes(c.input), static_cast<int>(c.input.size()), out);
        EXPECT_STREQ(out, c.digest) << "length " << c.input.size();
        EXPECT_EQ(md5_string(bytes(c.input), static_cast<int>(c.input.size())), c.digest);
    }
}

TEST(Md5, PiecewiseAppendMatchesWhole) {
    std::string data;
    // Because 7 is odd, the pattern runs through all 256 byte values before it repeats, NUL
    // included.
    for (int i = 0; i < 1000; i++) data += static_cast<char>((i * 7 + 3) % 256);
    for (int piece : {1, 3, 55, 63, 64, 65, 999}) {
        md5_state_t st;
        md5_init(&st);
        for (size_t at = 0; at < data.size(); at += static_cast<size_t>(piece)) {
            // The last piece may be shorter: with 64 the loop appends fifteen full pieces and then
            // 40 bytes.
            int n = static_cast<int>(std::min(data.size() - at, static_cast<size_t>(piece)));
            md5_append(&st, bytes(data) + at, n);
        }
        unsigned char digest[16];
        md5_finish(&st, digest);
        char hex[33];
        // Each call writes two digits and a NUL that the next round overwrites; the last NUL lands
        // in hex[32].
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, "10046f077f2082ac19676b8079f1cb1a") << "piece " << piece;
    }
    EXPECT_EQ(md5_string(data), "10046f077f2082ac19676b8079f1cb1a");
}

}  // namespace
