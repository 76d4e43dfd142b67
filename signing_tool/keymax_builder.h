// keysig and keysig3: the Keymax built from four root and four user key
// files and signed with one of the root keys.
#pragma once

#include <cstddef>

// KeysigOptions: one slot per option of the keysig table (absent = null):
// rkey1-4, ukey1-4, skey, output, level (parsed, not read).
inline constexpr size_t QEV_KEYSIG_SLOTS = 11;
using KeysigOptions = const char* [QEV_KEYSIG_SLOTS];
enum : size_t { QEV_KS_RKEY1 = 0, QEV_KS_UKEY1 = 4, QEV_KS_SKEY = 8, QEV_KS_OUTPUT = 9, QEV_KS_LEVEL = 10 };

// First codes of the handlers.
enum : int {
    QEV_KEYSIG_FAIL = 5255,
    QEV_KEYSIG3_FAIL = 5312,
};

// Writes the unsigned Keymax of slots 0-7 to "<output>.tmp", checks skey
// against its root table and has the signed Keymax written to output; the
// temporary file never remains. 0, -1, or a code of the key check or of
// qev_signature_file_fix_v3.
int qev_key_max_sig_v3(const char* const options[QEV_KEYSIG_SLOTS]);
