#include "file_ops.h"

#include "crypto.h"
#include "file_util.h"

#include <cstring>
#include <memory>

namespace {

constexpr size_t PIECE = 1024;
constexpr size_t DIGEST_PIECE = 65536;

// Position and end of a stream, the stream left where it was.
bool position_and_end(FILE* f, int64_t& pos, int64_t& end) {
    off_t p = ftello(f);
    if (p < 0 || fseeko(f, 0, SEEK_END) != 0) return false;
    off_t e = ftello(f);
    if (e < 0 || fseeko(f, p, SEEK_SET) != 0) return false;
    pos = p;
    end = e;
    return true;
}

// Writes `count` copies of `fill` at the stream's position.
bool write_fill(FILE* f, int64_t count, int fill) {
    uint8_t buf[PIECE];
    memset(buf, fill, sizeof buf);
    while (count > 0) {
        size_t n = count > static_cast<int64_t>(PIECE) ? PIECE : static_cast<size_t>(count);
        if (!qev_write(f, buf, n)) return false;
        count -= static_cast<int64_t>(n);
    }
    return true;
}

}  // namespace

int qev_file_sha2(FILE* f, uint8_t* digest, int64_t length) {
    if (!f || !digest) return QEV_SHA2_NO_STREAM;
    int64_t pos, end;
    if (!position_and_end(f, pos, end)) return QEV_SHA2_LENGTH;
    int64_t remaining = end - pos;
    if (length < 0 || length > remaining) return QEV_SHA2_LENGTH;
    int64_t stretch = length != 0 ? length : remaining;
    if (stretch % 16 != 0 || stretch > QEV_FILE_LIMIT) return QEV_SHA2_LENGTH;

    std::unique_ptr<uint8_t[]> buf(new uint8_t[DIGEST_PIECE]);
    qev_sha256 sha;
    uint8_t out[QEV_SHA256_SIZE];
    if (!qev_sha256_start(sha)) return QEV_SHA2_LENGTH;
    int64_t left = stretch;
    while (left > 0) {
        size_t want = left > static_cast<int64_t>(DIGEST_PIECE) ? DIGEST_PIECE : static_cast<size_t>(left);
        size_t got = 0;
        if (!qev_read_some(f, buf.get(), want, &got) || got != want) {
            fseeko(f, pos, SEEK_SET);
            return QEV_SHA2_LENGTH;
        }
        if (!qev_sha256_update(sha, buf.get(), got)) return QEV_SHA2_LENGTH;
        left -= static_cast<int64_t>(got);
    }
    if (!qev_sha256_finish(sha, out)) return QEV_SHA2_LENGTH;
    if (fseeko(f, pos, SEEK_SET) != 0) return QEV_SHA2_LENGTH;
    memcpy(digest, out, sizeof out);
    return 0;
}

int qev_file_sha2_pmb(const char* path, uint8_t* digest) {
    if (!path || !digest || !qev_exists(path)) return QEV_SHA2_PMB_FAIL;
    qev_stream in = qev_open(path, "rb");
    if (!in) return QEV_SHA2_PMB_FAIL;
    int64_t size = qev_stream_size(in.f);
    if (size < 0 || size > QEV_FILE_LIMIT) return QEV_SHA2_PMB_FAIL;
    // A length of 0 already means the whole (empty) file.
    return qev_file_sha2(in.f, digest, size);
}

int qev_file_aes(FILE* f, int64_t length, const uint8_t* key_iv, int mode) {
    if (!f || !key_iv) return QEV_AES_NO_STREAM;
    int64_t pos, end;
    if (!position_and_end(f, pos, end)) return QEV_AES_LENGTH;
    if (length < 0 || length > end - pos || length % 16 != 0 || end > QEV_FILE_LIMIT) return QEV_AES_LENGTH;

    // The chain works on its own copy of the key and IV; both are wiped.
    qev_aes_cbc aes;
    if (!qev_aes_cbc_start(aes, key_iv, key_iv + QEV_AES_KEY_SIZE, mode != 0)) return QEV_AES_LENGTH;

    // Plain bytes pass through the piece buffer (an eFuse pattern holds a
    // key): it is wiped when it goes.
    qev_secret_bytes buf(PIECE);
    int64_t left = length;
    while (left > 0) {
        size_t want = left > static_cast<int64_t>(PIECE) ? PIECE : static_cast<size_t>(left);
        size_t got = 0;
        // The seek separates this read from the previous piece's write.
        if (fseeko(f, 0, SEEK_CUR) != 0 || !qev_read_some(f, buf.data(), want, &got) || got != want)
            return QEV_AES_LENGTH;
        if (!qev_aes_cbc_update(aes, buf.data(), buf.data(), got)) return QEV_AES_LENGTH;
        if (fseeko(f, -static_cast<off_t>(got), SEEK_CUR) != 0 || !qev_write(f, buf.data(), got))
            return QEV_AES_LENGTH;
        left -= static_cast<int64_t>(got);
    }
    if (fflush(f) != 0 || fseeko(f, pos, SEEK_SET) != 0) return QEV_AES_LENGTH;
    return 0;
}

int qev_file_copy(FILE* src, FILE* dst, int64_t count) {
    if (!src || !dst || count <= 0) return QEV_COPY_ARGS;
    int64_t pos, end;
    if (!position_and_end(src, pos, end)) return QEV_COPY_SHORT;
    if (end - pos < count || end > QEV_FILE_LIMIT) {
        fseeko(src, 0, SEEK_END);
        return QEV_COPY_SHORT;
    }
    // Separates the destination's earlier reads or writes from these writes.
    if (fseeko(dst, 0, SEEK_CUR) != 0) return QEV_COPY_SHORT;
    uint8_t buf[PIECE];
    int64_t left = count;
    while (left > 0) {
        size_t want = left > static_cast<int64_t>(PIECE) ? PIECE : static_cast<size_t>(left);
        size_t got = 0;
        if (!qev_read_some(src, buf, want, &got) || got != want) return QEV_COPY_SHORT;
        if (!qev_write(dst, buf, got)) return QEV_COPY_SHORT;
        left -= static_cast<int64_t>(got);
    }
    return 0;
}

int qev_file_append(const char* src, const char* dst) {
    if (!qev_exists(src) || !qev_exists(dst) || qev_same_file(src, dst)) return QEV_APPEND_OPEN;
    qev_stream in = qev_open(src, "rb");
    qev_stream out = qev_open(dst, "rb+");
    if (!in || !out) return QEV_APPEND_OPEN;
    int64_t size = qev_stream_size(in.f);
    if (size < 0 || fseeko(out.f, 0, SEEK_END) != 0) return QEV_APPEND_OPEN;
    int rc = qev_file_copy(in.f, out.f, size);
    if (!qev_close(out) && rc == 0) rc = QEV_COPY_SHORT;
    return rc;
}

int qev_file_pad(FILE* f, int64_t count, int fill) {
    if (!f) return QEV_PAD_NO_STREAM;
    if (count < 0 || fseeko(f, 0, SEEK_END) != 0) return QEV_PAD_NO_STREAM;
    off_t end = ftello(f);
    if (end < 0 || end + count > QEV_FILE_LIMIT) return QEV_PAD_NO_STREAM;
    if (!write_fill(f, count, fill)) return QEV_PAD_NO_STREAM;
    return 0;
}

int qev_file_boom(const char* path, int64_t size, int fill) {
    if (!path) return QEV_BOOM_NO_PATH;
    if (!qev_exists(path)) return QEV_BOOM_MISSING;
    qev_stream f = qev_open(path, "rb+");
    if (!f) return QEV_BOOM_OPEN;
    int64_t cur = qev_stream_size(f.f);
    if (cur < 0 || cur > size || size > QEV_FILE_LIMIT) return QEV_BOOM_LARGER;
    if (fseeko(f.f, 0, SEEK_END) != 0 || !write_fill(f.f, size - cur, fill)) return QEV_BOOM_LARGER;
    if (!qev_close(f)) return QEV_BOOM_LARGER;
    return 0;
}

int qev_file_duplicate(const char* src, const char* dst, int64_t* size_out) {
    if (!src || !dst || !qev_exists(src)) return QEV_DUP_SOURCE;
    if (size_out) *size_out = qev_file_size_of(src);
    if (qev_same_file(src, dst)) return QEV_DUP_OPEN;
    qev_stream in = qev_open(src, "rb");
    if (!in) return QEV_DUP_OPEN;
    // The size of the file opened bounds the copy: bytes that appear behind it
    // while it is read are not taken.
    const int64_t size = qev_stream_size(in.f);
    if (size < 0 || size > QEV_FILE_LIMIT) return QEV_DUP_OPEN;
    qev_stream out = qev_open(dst, "wb");
    if (!out) return QEV_DUP_OPEN;
    if (size > 0 && qev_file_copy(in.f, out.f, size) != 0) return QEV_DUP_OPEN;
    if (!qev_close(out)) return QEV_DUP_OPEN;
    return 0;
}

void qev_u8_printf(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) printf("%02X%c", p[i], (i + 1) % 16 == 0 ? '\n' : ' ');
}
