// Control blocks, encrypted stage files and the AES encryption of BL2
// packages: what the stage signers, the eFuse pattern encryption, the image
// signers and the signature check build on.
#pragma once

#include <cstddef>
#include <cstdint>

// Failure codes of this area.
enum : int {
    // qev_bl3_enc_file
    QEV_ENC_NO_INPUT = 6087,
    QEV_ENC_INPUT_OPEN = 6093,
    QEV_ENC_RANDOM = 6110,  // the key generator cannot be seeded or drawn
    QEV_ENC_KEY_OPEN = 6135,
    QEV_ENC_KEY_SIZE = 6151,
    QEV_ENC_CREATE = 6176,
    QEV_ENC_REOPEN = 6181,
    QEV_ENC_GROW = 6402,
    QEV_ENC_UPDATE = 6410,
    QEV_ENC_FINISH = 6415,  // the control block or the moved sector cannot be stored
    // qev_dec_bl3_file
    QEV_DEC_NO_INPUT = 1519,
    QEV_DEC_SIZE = 1525,
    QEV_DEC_OPEN = 1547,
    QEV_DEC_FINISH = 1555,  // the first sector cannot be put back or the output stored
    // qev_ctrl_blk_check
    QEV_CTRL_NONE = 1597,
    QEV_CTRL_MAGIC = 1602,
    QEV_CTRL_SIZE = 1612,
    QEV_CTRL_OFFSET = 1623,
    // qev_bl2_enc_file
    QEV_BL2ENC_NO_INPUT = 6005,
    QEV_BL2ENC_NO_KEY = 6010,
    QEV_BL2ENC_KEY_OPEN = 6019,
    QEV_BL2ENC_KEY_SIZE = 6030,
    QEV_BL2ENC_STORE = 6040,  // the encrypted copy cannot be put in place
};

// StageEncryptRequest slots (absent = null): input (required), AES key file
// (32 bytes or a KeyPackage; absent = a random key), output (absent = "%s.enc"
// of the input), not read, compression ("lz4" exactly), not read.
inline constexpr size_t QEV_STAGE_ENCRYPT_SLOTS = 6;
using StageEncryptRequest = const char* [QEV_STAGE_ENCRYPT_SLOTS];
enum : size_t { QEV_SE_INPUT = 0, QEV_SE_AESKEY = 1, QEV_SE_OUTPUT = 2, QEV_SE_COMPRESS = 4 };

// Bl2EncryptRequest slots: input (required), key file (required; 32 bytes or
// a KeyPackage), output (absent = "%s.enc" of the input).
inline constexpr size_t QEV_BL2_ENCRYPT_SLOTS = 3;
using Bl2EncryptRequest = const char* [QEV_BL2_ENCRYPT_SLOTS];

// Decryption request slots: an EncryptedStageFile, output (absent = "%s.dec").
inline constexpr size_t QEV_STAGE_DECRYPT_SLOTS = 2;
using StageDecryptRequest = const char* [QEV_STAGE_DECRYPT_SLOTS];

// AesKeyIv: an AES-256 key and the 16-byte CBC IV, wiped when it goes.
inline constexpr size_t QEV_AES_KEY_IV_SIZE = 48;
struct qev_aes_key_iv {
    uint8_t b[QEV_AES_KEY_IV_SIZE] = {};
    qev_aes_key_iv() = default;
    qev_aes_key_iv(const qev_aes_key_iv&) = delete;
    qev_aes_key_iv& operator=(const qev_aes_key_iv&) = delete;
    ~qev_aes_key_iv();
};

inline constexpr size_t QEV_CTRL_BLOCK_SIZE = 512;
// ControlBlock fields.
inline constexpr size_t QEV_CTRL_MAGIC_AT = 12;
inline constexpr size_t QEV_CTRL_LENGTH_AT = 16;
inline constexpr size_t QEV_CTRL_OFFSET_AT = 20;
inline constexpr size_t QEV_CTRL_HASHED_AT = 24;
inline constexpr size_t QEV_CTRL_ENCRYPTED_AT = 28;
inline constexpr size_t QEV_CTRL_DIGEST_AT = 32;
inline constexpr size_t QEV_CTRL_KEY_IV_AT = 64;
inline constexpr size_t QEV_CTRL_STAMP_AT = 136;
inline constexpr size_t QEV_CTRL_SIZE2_AT = 250;
inline constexpr size_t QEV_CTRL_MAGIC2_AT = 252;
inline constexpr size_t QEV_CTRL_LOAD_HEAD_AT = 256;
inline constexpr size_t QEV_CTRL_LOAD_HEAD_SIZE = 80;
inline constexpr uint32_t QEV_CTRL_MAGIC_VALUE = 0x43564551;  // "QEVC"
// First word of a Bl3xExtHeader.
inline constexpr uint32_t QEV_BL3X_EXT_MAGIC = 0x12348765;
// The part of a BL2 package that bl2enc encrypts.
inline constexpr int64_t QEV_BL2_ENCRYPTED_SIZE = 49152;

// Writes the EncryptedStageFile of the request's input; 0 also when the input
// already is one (nothing is then written).
int qev_bl3_enc_file(const char* const request[QEV_STAGE_ENCRYPT_SLOTS]);
// Restores the padded payload of an EncryptedStageFile.
int qev_dec_bl3_file(const char* const request[QEV_STAGE_DECRYPT_SLOTS]);
// 0 when the 512 bytes hold a valid ControlBlock, else the failed test's code.
int qev_ctrl_blk_check(const uint8_t* block);
// Writes the "AES-CBC" date-time stamp (kind 0) into a ControlBlock; 0, or
// -1 for another kind or no block.
int qev_set_blk_time_stamp(int kind, uint8_t* block);
// Copies the input and AES-256-CBC encrypts the copy's first 48 KiB with the
// key file's last 32 bytes and a zero IV.
int qev_bl2_enc_file(const char* const request[QEV_BL2_ENCRYPT_SLOTS]);
