// The BL2 package signer: the 48 KiB Bl2Package of a BL2 stage, signed with a
// key package (or a user key and a signed keymax) or unsigned with a bare
// digest; used by bl2sig, bl2sig3 and the boot image signer.
#pragma once

#include <cstddef>
#include <cstdint>

// Failure codes of qev_bl2_sig_file_v3; qev_bl2_sig_file answers each of them
// plus QEV_BL2SIG_FILE_OFFSET.
enum : int {
    QEV_BL2SIG_NO_INPUT = 13366,
    QEV_BL2SIG_SKIP_TEXT = 13384,    // the skip count is no hexadecimal number
    QEV_BL2SIG_SKIP_SIGNED = 13400,  // a non-zero skip count in signed mode
    QEV_BL2SIG_OPEN = 13432,         // the input cannot be read, or the output cannot be created
    QEV_BL2SIG_TOO_LONG = 13440,     // an input that is no package has non-zero bytes beyond 45056
    QEV_BL2SIG_PACKAGE_OPEN = 13452,
    QEV_BL2SIG_PACKAGE_SIZE = 13462,
    QEV_BL2SIG_KEYMAX_OPEN = 13480,
    QEV_BL2SIG_KEYMAX_SIZE = 13488,
    QEV_BL2SIG_KEY = 13517,          // the signing key gives no usable key block; a lone userkey or keymax
    QEV_BL2SIG_NOT_LISTED = 13525,   // the keymax's user table does not list the signing key
    QEV_BL2SIG_ROOT_WORDS = 13541,   // the keymax's root key word count is not 32, 64 or 128
    QEV_BL2SIG_KEYMAX_BAD = 13545,   // the keymax does not verify (tables, root slot, signature)
    QEV_BL2SIG_SIGN = 13763,
    QEV_BL2SIG_MISMATCH = 13768,     // the signature does not verify under the key the package carries
    QEV_BL2SIG_WRITE = 13772,        // the package cannot be written to the end
};
inline constexpr int QEV_BL2SIG_FILE_OFFSET = 457;
// The number that the "sig fail!" line shows as Ln (plus the offset likewise).
inline constexpr int QEV_BL2SIG_FAIL_LINE = 13727;

// Codes of the handlers.
enum : int {
    QEV_BL2SIG3_ARGS = 14269,
    QEV_BL2SIG3_CHECK = 14289,
    QEV_BL2SIG_ARGS = 14367,
    QEV_BL2SIG_PACKAGE_ARGS = 14387,
};

// Bl2SignOptions: the nine slots of the bl2sig option table and one more that
// stays empty (absent = null). The signer reads input, qevuserkey, userkey,
// keymax, output and skipsector.
inline constexpr size_t QEV_BL2_SIGN_SLOTS = 10;
using Bl2SignOptions = const char* [QEV_BL2_SIGN_SLOTS];
enum : size_t {
    QEV_B2S_INPUT = 0,
    QEV_B2S_PACKAGE = 1,  // qevuserkey: a KeyPackage
    QEV_B2S_USERKEY = 2,
    QEV_B2S_KEYMAX = 3,
    QEV_B2S_AESKEY = 4,
    QEV_B2S_OUTPUT = 5,
    QEV_B2S_EFUSE = 6,
    QEV_B2S_SKIPSECTOR = 7,
    QEV_B2S_LEVEL = 8,
};

// Bl2Package: 48 KiB in both forms; the payload always stands at 4096.
inline constexpr size_t QEV_BL2_PACKAGE_SIZE = 49152;
inline constexpr size_t QEV_BL2_NONCE_SIZE = 16;
inline constexpr size_t QEV_BL2_PAYLOAD_AT = 4096;
inline constexpr size_t QEV_BL2_PAYLOAD_SIZE = 45056;
// Where the BL2's SignedBlock starts: behind the nonce and the signed
// keymax's block (signed), behind the nonce alone (unsigned).
inline constexpr size_t QEV_BL2_SIGNED_BLOCK_AT = 2264;
inline constexpr size_t QEV_BL2_UNSIGNED_BLOCK_AT = 16;
// Key data room of the BL2 block.
inline constexpr int QEV_BL2_SIGNED_ROOM = 1208;
inline constexpr int QEV_BL2_UNSIGNED_ROOM = 3456;
// Largest skip count of the unsigned form.
inline constexpr int QEV_BL2_SKIP_MAX = 4;

// Writes the Bl2Package of the request's input (a BL2, or a Bl2Package whose
// payload is re-packed). Everything is read, checked and built before the
// output is replaced, so a refused run leaves an existing output as it was.
int qev_bl2_sig_file_v3(const char* const options[QEV_BL2_SIGN_SLOTS]);
// The same operation with its own failure codes.
int qev_bl2_sig_file(const char* const options[QEV_BL2_SIGN_SLOTS]);
