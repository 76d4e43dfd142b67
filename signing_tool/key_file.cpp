#include "key_file.h"

#include "file_util.h"

int qev_read_aes_key(const char* path, uint8_t key[32], qev_aes_key_source source) {
    qev_stream f = qev_open_key_file(path);
    if (!f) return QEV_AES_READ_OPEN;
    const int64_t size = qev_stream_size(f.f);
    if (size < 0) return QEV_AES_READ_OPEN;
    const bool fits = source == QEV_AES_FROM_KEY_OR_PACKAGE
                          ? size == static_cast<int64_t>(QEV_AES_KEY_FILE_SIZE) ||
                                size == static_cast<int64_t>(QEV_KEY_PACKAGE_SIZE)
                          : size >= static_cast<int64_t>(QEV_AES_KEY_FILE_SIZE);
    if (!fits) return QEV_AES_READ_SIZE;
    size_t got = 0;
    if (fseeko(f.f, size - static_cast<int64_t>(QEV_AES_KEY_FILE_SIZE), SEEK_SET) != 0 ||
        !qev_read_some(f.f, key, QEV_AES_KEY_FILE_SIZE, &got) || got != QEV_AES_KEY_FILE_SIZE)
        return QEV_AES_READ_OPEN;
    return 0;
}
