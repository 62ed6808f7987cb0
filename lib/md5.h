// SPDX-License-Identifier: Apache-2.0
// MD5 digests (RFC 1321) written as 32 lower-case hexadecimal characters.
#pragma once

#include <cstdint>
#include <string>

struct md5_state_t {
    uint32_t count[2];  // length in bits, low word first
    uint32_t abcd[4];
    unsigned char buf[64];
};

void md5_init(md5_state_t* pms);
void md5_append(md5_state_t* pms, const unsigned char* data, int nbytes);
void md5_finish(md5_state_t* pms, unsigned char digest[16]);

// `out` holds 33 characters: 32 hexadecimal digits and a NUL.
void md5_block(const unsigned char* data, int len, char* out);
std::string md5_string(const unsigned char* data, int len);
std::string md5_string(const std::string& data);
