// Signed blocks: a 64-byte header ("@QEV"), a 512-byte signature area, the
// signing key's entry and key data, and the payload; the signed Keymax file
// written with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct qev_rsa_context;

inline constexpr uint32_t QEV_BLOCK_MAGIC = 0x56455140;
inline constexpr size_t QEV_BLOCK_HEADER_SIZE = 64;
inline constexpr size_t QEV_BLOCK_SIG_AT = 64;
inline constexpr size_t QEV_BLOCK_SIG_AREA = 512;
inline constexpr size_t QEV_BLOCK_KEY_AREA_AT = 576;
inline constexpr int QEV_BLOCK_KEY_DATA_BASE = 624;  // key data offset, the entry's base
// SignedBlockHeader fields.
inline constexpr size_t QEV_SBH_TOTAL_AT = 4;
inline constexpr size_t QEV_SBH_SIZE_AT = 8;  // byte: 64
inline constexpr size_t QEV_SBH_SLOT_AT = 9;  // byte: root-key slot
inline constexpr size_t QEV_SBH_FORMAT_AT = 10;  // two bytes: 1, 1
inline constexpr size_t QEV_SBH_SIG_TYPE_AT = 16;
inline constexpr size_t QEV_SBH_SIG_OFFSET_AT = 20;
inline constexpr size_t QEV_SBH_SIG_SIZE_AT = 24;
inline constexpr size_t QEV_SBH_DIGEST_AT = 28;  // start of the digested range
inline constexpr size_t QEV_SBH_KEY_TYPE_AT = 32;
inline constexpr size_t QEV_SBH_KEY_AREA_AT = 36;
inline constexpr size_t QEV_SBH_KEY_AREA_SIZE_AT = 40;
inline constexpr size_t QEV_SBH_DIGEST_SIZE_AT = 44;
inline constexpr size_t QEV_SBH_PAYLOAD_AT = 52;
inline constexpr size_t QEV_SBH_PAYLOAD_SIZE_AT = 56;

// A block being built: all its bytes, header first.
struct qev_signed_block {
    std::vector<uint8_t> bytes;
    int key_data_size = 0;  // signed: the key data builder's answer, before rounding
};

// What the assembly answers.
enum qev_block_status : int {
    QEV_BLOCK_OK = 0,
    QEV_BLOCK_NO_ROOM = 1,      // R < 0, or the rounded key data exceeds R
    QEV_BLOCK_NO_KEY_DATA = 2,  // signed: the key file gave no key data; the
                                // block is laid out anyway (entry type 0)
    QEV_BLOCK_BAD_LAYOUT = 3,   // slot, L or the sizes do not make a block
    QEV_BLOCK_SIG_MISMATCH = 4, // the signature does not verify under the carried key
};

// Steps 1-4 of a block: header, (signed) the key's data-form entry and its
// version-3 key data from key_path with base 624, rounded to 16 and zero-
// filled to R, and the payload zero-filled to a multiple of 16, in one zeroed
// buffer. key_path null builds the unsigned form (signature and key type 0,
// 48 + R zero bytes of key area). L is what stands at the signature offset:
// the key's modulus size signed, 32 (or more, to skip bytes) unsigned.
int qev_signed_block_build(qev_signed_block& blk, const uint8_t* payload, size_t payload_size, int slot, int L,
                           int R, const char* key_path);

// Steps 5-6: SHA-256 over the header and the digested range; signed (a
// signature type 1 header) the PKCS#1 v1.5 signature of it by key, whose
// modulus size must be L, at offset 64, verified under the BootRsaKey that
// the block's key data carries; unsigned the bare digest there.
// 0, QEV_BLOCK_BAD_LAYOUT, QEV_BLOCK_SIG_MISMATCH (a damaged key, or a key
// data of another key), or the signature's failure code.
int qev_signed_block_seal(qev_signed_block& blk, qev_rsa_context* key);

// Layout of the signed Keymax file: 16 leading bytes (zero in the file, the
// nonce in a Bl2Package), the 2248-byte block, its 416-byte payload (root
// table, user table) from file offset 1848.
inline constexpr size_t QEV_SIGNED_KEYMAX_LEAD = 16;
inline constexpr size_t QEV_SIGNED_KEYMAX_BLOCK = 2248;
inline constexpr size_t QEV_SIGNED_KEYMAX_ROOT_AT = 1848;
inline constexpr size_t QEV_SIGNED_KEYMAX_USER_AT = 2056;

// 0 when the 2264 bytes are a sound signed Keymax: the block's header has
// the layout its writer gives it, both tables pass the root-key hash's table
// tests (magic, version, sizes, count, key types), the block carries a
// data-form key whose BootRsaKey hash is the root entry of the slot its
// header names, and the signature verifies under that key. Else non-zero.
// root_key (may be null) then receives the block's 1036-byte BootRsaKey.
int qev_signed_keymax_verify(const uint8_t* keymax, uint8_t* root_key);

// What the signed-Keymax writer answers when the signature it made does not
// verify under the key its block carries (a signing key file whose E record
// counts more than one word, so that its key data is no BootRsaKey, or a
// fault): the keysig commands' code. Nothing is written.
inline constexpr int QEV_SIGNED_KEYMAX_MISMATCH = 5290;

// Signs the unsigned Keymax file input with the root key it lists in key and
// writes the 2264-byte signed Keymax (16 zero bytes, the block) to output,
// which appears only when the whole file is written. 0, -1,
// QEV_SIGNED_KEYMAX_MISMATCH, or a code of qev_sig_key_check_v3.
int qev_signature_file_fix_v3(const char* input, const char* key, const char* output);
