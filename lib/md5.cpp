// SPDX-License-Identifier: Apache-2.0
#include "md5.h"

#include <cstdio>
#include <cstring>

namespace {

// One additive constant for each of the 64 steps, indexed by step number. Changing a single entry
// changes the digests.
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation for each step: every row serves one round of 16 steps and repeats four amounts.
constexpr int S[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the entries of S
// run from 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one block into the state. block must have 64 readable bytes, but needs no alignment
// because it is read byte by byte.
void process(md5_state_t* pms, const unsigned char* block) {
    uint32_t X[16];
    for (int i = 0; i < 16; i++) {
        // Low byte first whatever the host's byte order: 01 02 03 04 becomes 0x04030201.
        X[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<uint32_t>(block[4 * i + 3]) << 24;
    }
    uint32_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        if (i < 16) {
            f = (b & c) | (~b & d);
            k = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each round visits all 16 words once in its own order. Here steps 16, 17 and 18 take
            // words 1, 6 and 11.
            k = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
        }
        // The four values shift by one place. b is computed while a still holds its old value, so
        // a is assigned last.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + T[i] + X[k], S[i]);
        a = tmp;
    }
    pms->abcd[0] += a;
    pms->abcd[1] += b;
    pms->abcd[2] += c;
    pms->abcd[3] += d;
}

}  // namespace

// Must run before the first append. buf needs no clearing, because count tells how many of its
// bytes are in use.
void md5_init(md5_state_t* pms) {
    pms->count[0] = pms->count[1] = 0;
    pms->abcd[0] = 0x67452301;
    pms->abcd[1] = 0xefcdab89;
    pms->abcd[2] = 0x98badcfe;
    pms->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t* pms, const unsigned char* data, int nbytes) {
    if (nbytes <= 0) return;
    size_t n = static_cast<size_t>(nbytes);
    // Bytes waiting in buf, derived from the bit count: after 10 bytes, count[0] is 80 and the
    // offset is 10.
    size_t offset = (pms->count[0] >> 3) & 63;
    uint32_t nbits = static_cast<uint32_t>(n << 3);
    pms->count[1] += static_cast<uint32_t>(n >> 29);
    pms->count[0] += nbits;
    // A sum smaller than what was added means the low word wrapped, so carry into the high word.
    if (pms->count[0] < nbits) pms->count[1]++;

    if (offset) {
        // Fill the waiting block first. With 10 bytes held and 100 arriving, 54 complete it and
        // the other 46 are kept in buf for the next call.
        size_t copy = offset + n > 64 ? 64 - offset : n;
        memcpy(pms->buf + offset, data, copy);
        if (offset + copy < 64) return;
        data += copy;
        n -= copy;
        process(pms, pms->buf);
    }
    for (; n >= 64; data += 64, n -= 64) process(pms, data);
    if (n) memcpy(pms->buf, data, n);
}

void md5_finish(md5_state_t* pms, unsigned char digest[16]) {
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    // Taken before padding, because md5_append also counts the padding bytes.
    for (int i = 0; i < 8; i++) length[i] = static_cast<unsigned char>(pms->count[i >> 2] >> ((i & 3) << 3));
    // Pad to 56 bytes mod 64, then the original length in bits.
    md5_append(pms, pad, static_cast<int>(((55 - (pms->count[0] >> 3)) & 63) + 1));
    // These 8 bytes complete the last block, so nothing is left in buf. A 3-byte message gets 53
    // bytes of padding, a 56-byte one 64. The state needs md5_init before it is used again.
    md5_append(pms, length, 8);
    for (int i = 0; i < 16; i++) digest[i] = static_cast<unsigned char>(pms->abcd[i >> 2] >> ((i & 3) << 3));
}

void md5_block(const unsigned char* data, int len, char* out) {
    md5_state_t st;
    unsigned char digest[16];
    md5_init(&st);
    md5_append(&st, data, len);
    md5_finish(&st, digest);
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // out[32].
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

std::string md5_string(const unsigned char* data, int len) {
    char out[33];
    md5_block(data, len, out);
    return out;
}

// Uses the string's size, so embedded NUL characters are hashed too.
std::string md5_string(const std::string& data) {
    return md5_string(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}
