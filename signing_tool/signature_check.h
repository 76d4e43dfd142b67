// The signature check (sigchk): a boot image checked against an encrypted
// eFuse pattern the way the device's boot code checks it. The pattern is
// decrypted in memory; the image's BL2 is decrypted with the pattern's AES
// key, the root-key hash of the keymax that its first signed block carries
// is compared with the pattern's, the chain of signed blocks (keymax block
// under a root key, BL2 block under a user key) is verified, then the FIP
// header block with the key that signed the BL2, then every stage. Two
// image forms: the older BootImageV2 (default flow) and BootImageV3
// (level "v3"). The arithmetic is the device-side verifier's (min_rsa).
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
    // handler qev_sig_check
    QEV_SIGCHK_ILLEGAL_FILE = 16936,  // efuse or uboot absent or no existing file; a bad option
    // default flow qev_secure_boot
    QEV_SB_NO_FILE = 16435,
    QEV_SB_READ = 16454,       // the pattern or the image cannot be read whole (size, open, memory)
    QEV_SB_ROOT_HASH = 16514,  // the keymax's root-key hash is not the pattern's
    // version-3 flow qev_secure_boot_v3
    QEV_SB3_NO_FILE = 16685,
    QEV_SB3_READ = 16706,
    QEV_SB3_ROOT_HASH = 16770,
    // chain check qev_sig_check_buffer_fix_x
    QEV_CHAIN_MAGIC = 11424,  // also: fewer than 64 bytes left for a header
    QEV_CHAIN_FORMAT_A = 11442,
    QEV_CHAIN_FORMAT_B = 11446,
    QEV_CHAIN_HEADER_SIZE = 11449,
    QEV_CHAIN_SIG_OFFSET = 11454,
    QEV_CHAIN_SIG_TYPE = 11460,
    QEV_CHAIN_UNSIGNED = 11500,   // a digest-only block while the pattern holds a root-key hash
    QEV_CHAIN_DIGEST = 11505,     // a digest-only block whose digest differs (or lies outside the block)
    QEV_CHAIN_SIGNATURE = 11579,  // the RSA signature is rejected (or its key, signature or range lies outside)
    QEV_CHAIN_KEY = -1,           // the key is not in its table, or the root table is not valid
    // version-2 block check qev_sig_check_buffer
    QEV_V2_NO_KEY = 11720,  // a stage whose key hash matches none of the key blocks
    QEV_V2_PLAIN = 11730,   // the control block is not RSA-protected
    QEV_V2_DIGEST = 11742,  // the payload digest differs (or a size lies outside the block)
    // version-3 block check qev_sig_check_buffer_v3
    QEV_V3_SIGNATURE = 11890,  // also: the signed header lies outside the block
    QEV_V3_BODY = 11907,       // also: the body lies outside the block
};

// Option slots of sigchk: efuse, uboot, kernel (not used), level, a spare.
inline constexpr size_t QEV_SIGCHK_SLOTS = 5;
enum : size_t { QEV_SC_EFUSE = 0, QEV_SC_UBOOT = 1, QEV_SC_KERNEL = 2, QEV_SC_LEVEL = 3 };

// Image layout that both flows read.
inline constexpr size_t QEV_SC_BL2_SIZE = 0xC000;  // the Bl2Package, AES-encrypted
inline constexpr size_t QEV_SC_FIP_AT = 0xC000;    // the FIP header block
inline constexpr size_t QEV_SC_FIP_SIZE = 0x4000;
inline constexpr size_t QEV_SC_FIRST_BLOCK_AT = 16;      // the keymax block, behind the nonce
inline constexpr int64_t QEV_SC_IMAGE_MIN = 0x10000;     // BL2 and FIP header block
inline constexpr int64_t QEV_SC_IMAGE_MAX = 0x7FFFFFFF;  // below 2 GiB

// FipHeaderBlockV2 (plain form): ten table entries at 16 + 40 i, the stage
// key hashes at 0xC80 + 32 i and the key blocks (BootRsaKey, 12 zero bytes,
// key hash) at 0xDC0 + 1080 j.
inline constexpr size_t QEV_FIP2_TOC_AT = 16;
inline constexpr size_t QEV_FIP2_STAGES = 10;
inline constexpr size_t QEV_FIP2_STAGE_HASH_AT = 0xC80;
inline constexpr size_t QEV_FIP2_KEY_BLOCK_AT = 0xDC0;
inline constexpr size_t QEV_FIP2_KEY_BLOCK_SIZE = 1080;
inline constexpr size_t QEV_FIP2_KEY_HASH_AT = 1048;  // in a key block

// What one check run hands from step to step. They point into the flow's
// own buffers and are valid only while the flow runs; the flow clears them.
// The BL2's signing key: the BootRsaKey with which the chain check verified
// the BL2 block (null when it verified none, a digest-only chain).
extern const uint8_t* g_pBL2Key;
// The image at 0xC000: the FipHeaderBlockV2 (default flow) or the
// FipHeaderBlockV3 (version-3 flow), plain once its check passed.
extern const uint8_t* g_pFIPHdr;
extern const uint8_t* g_pFIPHdrv3;
// 48 bytes: the pattern's AES key and a zero IV (version-3 flow).
extern const uint8_t* g_pAESKey;

// The default flow and the version-3 flow on the option slots (efuse, uboot).
int qev_secure_boot(const char* const slots[QEV_SIGCHK_SLOTS]);
int qev_secure_boot_v3(const char* const slots[QEV_SIGCHK_SLOTS]);

// The signed-block chain check on the block at `block`, of which `size`
// bytes lie in the buffer. user_table: the user KeymaxTable for the nested
// block, null at the root level (the block's payload is then the Keymax and
// the nested block follows it). entry (may be null): in and out, the offset
// of the BL2 payload from the first block after a passing chain.
// root_hash_set: the pattern holds a root-key hash, so a digest-only block
// is refused. key (may be null): receives the BootRsaKey that verified the
// innermost signed block. 0 or a code.
int qev_sig_check_buffer_fix_x(const uint8_t* block, size_t size, const uint8_t* user_table, uint32_t* entry,
                               bool root_hash_set, const uint8_t** key);

// The keymax that a root block carries as its payload (root table, then
// user table), or null when it does not lie within the block's bytes.
const uint8_t* qev_sig_check_keymax(const uint8_t* block, size_t size);

// Header check of a KeymaxTable: 0 when valid, -1 otherwise.
int qev_vq_verify_key_matrix(const uint8_t* table);

// The version-2 block check on a block stored as an EncryptedStageFile with
// an RSA-transformed control block, `size` bytes of it in the buffer: index
// -1 the FIP header block (decrypted in place on success), 0-9 a stage
// (verified only). Prints its verdict; 0 or a code.
int qev_sig_check_buffer(uint8_t* block, size_t size, int index);

// The version-3 block check, decrypting the block in place: index -1 the
// FIP header block, 0-3 a stage. Prints its verdict; 0 or a code.
int qev_sig_check_buffer_v3(uint8_t* block, size_t size, int index);
