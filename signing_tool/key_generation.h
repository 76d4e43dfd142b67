// rsagen: RSA key generation and the key files it writes (binary, text,
// PEM-style and AES), with the number-to-text and base64 helpers.
#pragma once

#include "key_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mbedtls/bignum.h>
#include <string>

// rsagen's codes.
enum : int {
    QEV_RSAGEN_FAIL = 11957,   // bad option, or a file that cannot be created
    QEV_RSAGEN_WRITE = 12101,  // a key file cannot be written to the end
    QEV_RSAGEN_PEM = 12277,    // a number that the PEM-style encoding cannot carry,
                               // or base64 text that does not decode to it
};

// The base64 alphabet, and its reverse table (64 for every other character).
extern const char base64_map[65];
extern const uint8_t B64_offset[256];

// Base64 of len bytes into out (4 characters per started group of 3 bytes
// and a zero byte: 4 * ((len + 2) / 3) + 1 bytes of room).
void Encrypt(const uint8_t* in, size_t len, char* out);
// Decodes len characters (whole groups of four) into out (room for
// 3 * (len / 4) + 1 bytes); answers the count of bytes decoded.
size_t Decrypt(const char* in, size_t len, uint8_t* out);

// The first count bytes of a record as "%02X" pairs, most significant first.
void get_char_stream(const uint8_t* record, size_t count, std::string& out);
// A line feed, then the bytes most significant first as "0x%02X," items,
// a line feed after every sixteenth.
void get_char(const uint8_t* record, size_t count, std::string& out);

// A KeyNumberRecord of a number: its bytes least significant first, zero up
// to loader_bytes (what the key loader reads for it), random filler behind,
// and the number's own word count (its byte length / 4, rounded up).
void qev_build_key_record(const mbedtls_mpi* x, size_t loader_bytes, uint8_t* rec);

// Items 1 to 6 of the text key file (number lines, banners, C arrays) from
// the eight records N, E, D, P, Q, DP, DQ, QP; false when a write fails.
bool qev_rsa_gen_txt(const uint8_t (*records)[QEV_KEY_RECORD], FILE* f, int key_bits, unsigned exponent);
