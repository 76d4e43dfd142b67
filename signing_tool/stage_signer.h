// Signed BL3x stage files: the version-2 signer over an EncryptedStageFile
// (imgsig, binsig) and the version-3 signer of plain stages (bl3sig, bl3sig3,
// the boot image signer), with the key block, image header and prefix
// layouts that the packers and the signature check read.
#pragma once

#include <cstddef>
#include <cstdint>

// Failure codes of this area.
enum : int {
    // qev_bl3_sig_file
    QEV_SIG2_NO_INPUT = 14515,
    QEV_SIG2_NO_OUTPUT = 14518,
    QEV_SIG2_KEY_LENGTH = 14522,  // the private key is not a 1024-, 2048- or 4096-bit key
    QEV_SIG2_NO_KEY_BLOCK = 14526,  // no StageKeyBlock can be built from the key-block key
    QEV_SIG2_KEYMAX = 14528,        // the keymax of a key package does not verify
    QEV_SIG2_NOT_LISTED = 14530,    // a key package's keymax does not list the key block's key
    QEV_SIG2_TEMP = 14540,
    QEV_SIG2_BLOCK_IO = 14550,  // the copy's control block cannot be read or written back
    QEV_SIG2_MISMATCH = 14555,  // a transformed chunk does not restore under the key block's key
    QEV_SIG2_CREATE = 14580,    // also: the output names one of the inputs
    QEV_SIG2_WRITE = 14585,
    // qev_bl3_sig_file_v3
    QEV_SIG3_NO_INPUT = 14754,
    QEV_SIG3_KEY_MISSING = 14757,  // a key slot names no existing file
    QEV_SIG3_NO_OUTPUT = 14760,
    QEV_SIG3_KEY_LENGTH = 14771,
    QEV_SIG3_NO_KEY_BLOCK = 14776,
    QEV_SIG3_AES_KEY = 14780,  // the AES key cannot be read from the signing key file
    QEV_SIG3_INPUT_OPEN = 14790,
    QEV_SIG3_TEMP = 14800,
    QEV_SIG3_BODY = 14805,  // the body cannot be copied into the temporary file
    QEV_SIG3_GROW = 14830,
    QEV_SIG3_DIGEST = 14840,
    QEV_SIG3_CREATE = 14850,  // also: the output names one of the inputs
    QEV_SIG3_WRITE = 14855,
    QEV_SIG3_ENCRYPT = 14860,
    QEV_SIG3_KEYMAX = 14865,     // the keymax of a key package does not verify
    QEV_SIG3_NOT_LISTED = 14870, // a key package's keymax does not list the key block's key
    QEV_SIG3_MISMATCH = 14875,   // the signature does not verify under the key block's key
    QEV_SIG3_NO_TYPE = 14988,
    QEV_SIG3_BAD_TYPE = 15014,
    // handlers
    QEV_BL3SIG_ARGS = 14669,
    QEV_BL3SIG_INPUT = 14697,
    QEV_BL3SIG3_ARGS = 15145,
    QEV_BL3SIG3_INPUT = 15172,
};

// The signers' numbered temporary beside the output (its name checked at the
// widest number), for callers that must check their own names against it.
inline constexpr const char* QEV_STAGE_SIGN_TEMP = "%s.%09d.tp";

// StageSignRequest slots (absent = null): an EncryptedStageFile (required),
// key A, key B, output (required). Key B signs when given, else key A; the
// key block is made from key A when given, else key B.
inline constexpr size_t QEV_STAGE_SIGN_SLOTS = 4;
using StageSignRequest = const char* [QEV_STAGE_SIGN_SLOTS];
enum : size_t { QEV_SS_INPUT = 0, QEV_SS_KEY_A = 1, QEV_SS_KEY_B = 2, QEV_SS_OUTPUT = 3 };

// Bl3SignOptions slots, the bl3sig option slots: input, qevuserkey, userkey,
// output, skipsector, level, type, compress. The signer reads 0, 1, 2, 3, 6
// and 7: userkey signs when given, else qevuserkey; the key block is made
// from qevuserkey when given, else userkey; compress exactly "lz4".
inline constexpr size_t QEV_BL3_SIGN_SLOTS = 8;
using Bl3SignOptions = const char* [QEV_BL3_SIGN_SLOTS];
enum : size_t {
    QEV_BS_INPUT = 0,
    QEV_BS_QEVUSERKEY = 1,
    QEV_BS_USERKEY = 2,
    QEV_BS_OUTPUT = 3,
    QEV_BS_SKIPSECTOR = 4,
    QEV_BS_LEVEL = 5,
    QEV_BS_TYPE = 6,
    QEV_BS_COMPRESS = 7,
};

// StageKeyBlock: the key's data-form entry, its version-3 KeyData (values,
// the BootRsaKey, at 88) and at 1136 the SHA-256 of N zero-extended to 512
// bytes followed by E.
inline constexpr size_t QEV_STAGE_KEY_BLOCK_SIZE = 1168;
inline constexpr int QEV_STAGE_KEY_DATA_BASE = 48;
inline constexpr size_t QEV_SKB_BOOT_KEY_AT = 88;
inline constexpr size_t QEV_SKB_HASH_AT = 1136;
inline constexpr size_t QEV_SKB_HASHED_SIZE = 516;

// Bl3xHeaderPrefix: "BL3X-HDR", its size, the LoadInfo and the ext header's
// first 80 bytes, in front of the key block of a stage that had an ext header.
inline constexpr size_t QEV_BL3X_PREFIX_SIZE = 256;
inline constexpr size_t QEV_PREFIX_SIZE_AT = 12;
inline constexpr size_t QEV_PREFIX_LOAD_INFO_AT = 16;
inline constexpr size_t QEV_PREFIX_EXT_HEAD_AT = 48;
inline constexpr char QEV_PREFIX_MAGIC[8] = {'B', 'L', '3', 'X', '-', 'H', 'D', 'R'};

// Bl3xImageHeader: 656 bytes in front of the body.
inline constexpr size_t QEV_BL3X_HEADER_SIZE = 656;
inline constexpr size_t QEV_BIH_MAGIC_AT = 16;  // "@QEV"
inline constexpr size_t QEV_BIH_VERSION_AT = 20;
inline constexpr size_t QEV_BIH_BODY_SIZE_AT = 32;   // u64
inline constexpr size_t QEV_BIH_HEADER_SIZE_AT = 40; // u64
inline constexpr size_t QEV_BIH_BODY_DIGEST_AT = 48;
inline constexpr size_t QEV_BIH_STAGE_ID_AT = 80;
inline constexpr size_t QEV_BIH_KEY_IV_AT = 96;
inline constexpr size_t QEV_BIH_SIGNED_FROM = 16;  // the signed or digested range starts here
inline constexpr size_t QEV_BIH_DIGEST_AT = 624;   // unsigned: SHA-256 of bytes 16-623
// Where the image header starts in a SignedStageFileV3, without and with prefix.
inline constexpr size_t QEV_SIG3_HEADER_AT = QEV_STAGE_KEY_BLOCK_SIZE;
inline constexpr size_t QEV_SIG3_PREFIXED_HEADER_AT = QEV_BL3X_PREFIX_SIZE + QEV_STAGE_KEY_BLOCK_SIZE;

// The 16-byte identifier of a stage type (bl30, bl301, bl31, bl32, bl33;
// exact, case-sensitive), null for any other name.
inline constexpr size_t QEV_STAGE_ID_SIZE = 16;
const uint8_t* qev_stage_identifier(const char* type);

// Writes the SignedStageFileV2 of an EncryptedStageFile; 0 or the failing
// step's code. The input is left as it was; a failed run leaves an existing
// file of the output's name as it was.
int qev_bl3_sig_file(const char* const request[QEV_STAGE_SIGN_SLOTS]);
// Writes the SignedStageFileV3 of a plain stage, signed and encrypted when a
// signing key is named, else with a bare digest; 0 or the failing step's
// code. A failed run leaves an existing file of the output's name as it was.
int qev_bl3_sig_file_v3(const char* const options[QEV_BL3_SIGN_SLOTS]);

// A plain stage that lies in an open file: `size` bytes at `at` of fd,
// behind an optional Bl3xExtHeader held in memory (512 bytes, of which the
// signer reads the first 80; the stage's input is then those 512 bytes and
// the stretch). A write of the signed file that comes short within the
// input's size answers staged_code when it is not 0, as the write of a copy
// of the input would have failed first.
struct qev_stage_range {
    int fd = -1;
    int64_t at = 0;
    int64_t size = 0;
    const uint8_t* ext = nullptr;
    int staged_code = 0;
};
// The same as qev_bl3_sig_file_v3 for a stage in a range: the input slot
// names the stage (for the checks of names) but is not read.
int qev_bl3_sig_range_v3(const char* const options[QEV_BL3_SIGN_SLOTS], const qev_stage_range& range);
