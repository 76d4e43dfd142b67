// The eFuse-file key (a setting of the tool) and the encrypted form of an
// eFuse pattern: an encrypted stage file of the 512-byte pattern whose
// control block is transformed with the key's private half, so that only its
// public half reads the pattern back.
#pragma once

#include <cstddef>
#include <cstdint>

struct qev_rsa_context;
struct qev_secret_bytes;

// The setting: "efuse_key_file = PATH" in this file, in the program's own
// folder (a relative PATH is taken from that folder).
inline constexpr char QEV_EFUSE_CONF_NAME[] = "qev_encrypt_pmb.conf";
inline constexpr char QEV_EFUSE_CONF_KEY[] = "efuse_key_file";
// Largest settings file read.
inline constexpr size_t QEV_EFUSE_CONF_MAX = 65536;

// The eFuse-file key is an RSA-2048 key: two 256-byte chunks per block.
inline constexpr size_t QEV_EFUSE_KEY_LENGTH = 256;

inline constexpr size_t QEV_EFUSE_PATTERN_SIZE = 512;
inline constexpr size_t QEV_EFUSE_ENCRYPTED_SIZE = 1024;

enum : int {
    // qev_vq_load_key_internal
    QEV_LOADKEY_NO_CONTEXT = 5722,
    // qev_efuse_encrypt
    QEV_EFENC_NO_PATH = 6804,     // no path, or the file is empty
    QEV_EFENC_KEY_LENGTH = 6826,  // the eFuse-file key is not a 2048-bit key
    QEV_EFENC_TRANSFORM = 6838,   // a chunk's private transform fails or does not undo with the public key
    QEV_EFENC_SIZE = 6845,        // the stage encryption gives no 1024-byte file
    QEV_EFENC_REOPEN = 6852,
    // qev_efuse_decrypt
    QEV_EFDEC_NO_INPUT = 6901,    // no input, or the input is empty
    QEV_EFDEC_KEY_LENGTH = 6923,  // the eFuse-file key is not a 2048-bit key
    QEV_EFDEC_REOPEN = 6941,
};

// Reads a whole file of at most max bytes into out, a buffer wiped when it
// goes (the eFuse steps' inputs hold AES keys): at most max + 1 bytes are
// read, so a longer file gives max + 1. False when it cannot be opened or
// read.
bool qev_read_secret_file(const char* path, size_t max, qev_secret_bytes& out);

// Loads the eFuse-file key that the setting names into the context (which
// the caller has initialised) with the key loader: 0, 5722 without a
// context, or the loader's code: -1 when the settings file is missing or
// unreadable, names no key file, or the key file cannot be opened. Each
// failure but 5722 prints one line on standard error naming the settings
// file or the key file.
int qev_vq_load_key_internal(qev_rsa_context* ctx);

// True when the name is the settings file or the eFuse-file key it names
// (also through a link): inputs of every run that uses the key, which no
// output may replace. Silent; false when there is no readable setting.
bool qev_efuse_key_input(const char* name);

// Encrypts the plain pattern (1 to 1024 bytes; 512 for a pattern) into the
// 1024-byte EncryptedEfusePattern. The step's intermediate files are named
// after `name`, the final name of the file that will hold the result, and
// are gone when it returns. 0 or the failing step's code; nothing is written
// under `name` itself.
int qev_efuse_encrypt_pattern(const uint8_t* plain, size_t n, const char* name,
                              uint8_t encrypted[QEV_EFUSE_ENCRYPTED_SIZE]);
// 0 when every intermediate name of that encryption fits, else the code of
// the step whose name does not (checked before any file is made).
int qev_efuse_encrypt_names(const char* name);
// Turns the pattern file at path into its encrypted form in place: the file
// is replaced only when the whole encryption succeeded, else it stays as it
// was.
int qev_efuse_encrypt(const char* path);
// Writes the plain pattern of the encrypted pattern file at input to output
// (absent: "%s.dec" of the input), mode 0600: it holds the AES key. The
// output appears only when the whole decryption succeeded.
int qev_efuse_decrypt(const char* input, const char* output);
// The same decryption in memory: the 1024 bytes of an EncryptedEfusePattern
// give the 512-byte plain pattern, every byte at its offset. 0 or the
// failing step's code (plain is then zero).
int qev_efuse_decrypt_pattern(const uint8_t encrypted[QEV_EFUSE_ENCRYPTED_SIZE],
                              uint8_t plain[QEV_EFUSE_PATTERN_SIZE]);
