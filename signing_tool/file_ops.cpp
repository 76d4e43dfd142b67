#include "file_ops.h"

#include "crypto.h"
#include "file_util.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t BLOCK = static_cast<int64_t>(QEV_FILE_BLOCK);

size_t piece(int64_t left) { return left > BLOCK ? QEV_FILE_BLOCK : static_cast<size_t>(left); }

// Flushes the stream and gives its position and the end of its file; the
// position stays where it was.
bool position_and_end(FILE* f, int64_t& pos, int64_t& end) {
    if (fflush(f) != 0) return false;
    const off_t p = ftello(f);
    struct stat st;
    if (p < 0 || fstat(fileno(f), &st) != 0) return false;
    pos = p;
    end = static_cast<int64_t>(st.st_size);
    return true;
}

// Reads up to n bytes at `at`, stopping early only at the end of the file.
bool read_at(int fd, uint8_t* p, size_t n, int64_t at, size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_at(int fd, const uint8_t* p, size_t n, int64_t at, size_t& put) {
    put = 0;
    while (put < n) {
        const ssize_t w = pwrite(fd, p + put, n - put, static_cast<off_t>(at + static_cast<int64_t>(put)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        put += static_cast<size_t>(w);
    }
    return true;
}

// Writes `count` copies of `fill` from `at` on.
bool write_fill(int fd, int64_t at, int64_t count, int fill) {
    if (count <= 0) return true;
    return qev_file_pass(-1, 0, 0, count, fd, at, [fill](uint8_t* b, size_t n) {
        memset(b, fill, n);
        return true;
    });
}

}  // namespace

bool qev_file_pass(int src, int64_t src_at, int64_t count, int64_t fill, int dst, int64_t dst_at,
                   const qev_block_step& step, qev_pass_fault* fault) {
    auto failed = [&](int64_t at, bool in_write) {
        if (fault) *fault = qev_pass_fault{at, in_write};
        return false;
    };
    if (count < 0 || fill < 0 || (count > 0 && src < 0)) return failed(0, false);
    const int64_t total = count + fill;
    if (total == 0) return true;
    // Plain bytes of secrets (an eFuse pattern holds a key) pass through the
    // buffer: it is wiped when it goes.
    qev_secret_bytes buf(piece(total));
    uint8_t* b = buf.data();
    for (int64_t done = 0; done < total;) {
        const size_t n = piece(total - done);
        size_t data = 0;
        if (done < count) data = count - done < static_cast<int64_t>(n) ? static_cast<size_t>(count - done) : n;
        size_t moved = 0;
        if (data > 0 && !read_at(src, b, data, src_at + done, moved)) return failed(done + static_cast<int64_t>(moved), false);
        if (data < n) memset(b + data, 0, n - data);
        if (step && !step(b, n)) return failed(-1, false);
        if (dst >= 0 && !write_at(dst, b, n, dst_at + done, moved)) return failed(done + static_cast<int64_t>(moved), true);
        done += static_cast<int64_t>(n);
    }
    return true;
}

bool qev_copy_range(int src, int64_t src_at, int dst, int64_t dst_at, int64_t count) {
    // In the kernel, page cache to page cache, where the file system allows;
    // a refusal of the call itself falls back to the block buffer.
    while (count > 0) {
        loff_t in = static_cast<loff_t>(src_at), out = static_cast<loff_t>(dst_at);
        const ssize_t n = copy_file_range(src, &in, dst, &out, static_cast<size_t>(count), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ETXTBSY))
            break;
        if (n <= 0) return false;
        src_at += n;
        dst_at += n;
        count -= n;
    }
    return count == 0 || qev_file_pass(src, src_at, count, 0, dst, dst_at, nullptr);
}

int qev_file_zeros(int fd, int64_t at, int64_t n) {
    qev_pass_fault fault;
    const bool zero = qev_file_pass(fd, at, n, 0, -1, 0,
                                    [](uint8_t* b, size_t k) {
                                        // Zero when the first byte is and every byte equals the one before.
                                        return k == 0 || (b[0] == 0 && memcmp(b, b + 1, k - 1) == 0);
                                    },
                                    &fault);
    return zero ? 1 : fault.at < 0 ? 0 : -1;
}

bool qev_pread_all(int fd, void* p, size_t n, int64_t at) {
    size_t got = 0;
    return read_at(fd, static_cast<uint8_t*>(p), n, at, got);
}

bool qev_pwrite_all(int fd, const void* p, size_t n, int64_t at, size_t* put) {
    size_t done = 0;
    const bool ok = write_at(fd, static_cast<const uint8_t*>(p), n, at, done);
    if (put) *put = done;
    return ok;
}

int qev_file_sha2(FILE* f, uint8_t* digest, int64_t length) {
    if (!f || !digest) return QEV_SHA2_NO_STREAM;
    int64_t pos, end;
    if (!position_and_end(f, pos, end)) return QEV_SHA2_LENGTH;
    const int64_t remaining = end - pos;
    if (length < 0 || length > remaining) return QEV_SHA2_LENGTH;
    const int64_t stretch = length != 0 ? length : remaining;
    if (stretch % 16 != 0 || stretch > QEV_FILE_LIMIT) return QEV_SHA2_LENGTH;

    qev_sha256 sha;
    uint8_t out[QEV_SHA256_SIZE];
    if (!qev_sha256_start(sha)) return QEV_SHA2_LENGTH;
    const bool read = qev_file_pass(fileno(f), pos, stretch, 0, -1, 0,
                                    [&](uint8_t* b, size_t n) { return qev_sha256_update(sha, b, n); });
    // The stream stands where it stood.
    if (fseeko(f, pos, SEEK_SET) != 0 || !read || !qev_sha256_finish(sha, out)) return QEV_SHA2_LENGTH;
    memcpy(digest, out, sizeof out);
    return 0;
}

// Failures up to the size check give QEV_SHA2_PMB_FAIL; later ones pass through the code of
// qev_file_sha2, including its refusal of sizes that are not a multiple of 16.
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
    // Each block is read, run through the chain and written back in its place.
    const int fd = fileno(f);
    const bool done = qev_file_pass(fd, pos, length, 0, fd, pos,
                                    [&](uint8_t* b, size_t n) { return qev_aes_cbc_update(aes, b, b, n); });
    if (fseeko(f, pos, SEEK_SET) != 0 || !done) return QEV_AES_LENGTH;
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
    if (fflush(dst) != 0) return QEV_COPY_SHORT;
    const off_t at = ftello(dst);
    if (at < 0 || !qev_copy_range(fileno(src), pos, fileno(dst), at, count)) return QEV_COPY_SHORT;
    // Both streams stand behind the bytes moved.
    if (fseeko(src, pos + count, SEEK_SET) != 0 || fseeko(dst, at + count, SEEK_SET) != 0) return QEV_COPY_SHORT;
    return 0;
}

int qev_file_append(const char* src, const char* dst) {
    if (!qev_exists(src) || !qev_exists(dst) || qev_same_file(src, dst)) return QEV_APPEND_OPEN;
    qev_stream in = qev_open(src, "rb");
    // Mode "rb+" keeps the existing content of dst, where "wb" would empty it.
    qev_stream out = qev_open(dst, "rb+");
    if (!in || !out) return QEV_APPEND_OPEN;
    int64_t size = qev_stream_size(in.f);
    if (size < 0 || fseeko(out.f, 0, SEEK_END) != 0) return QEV_APPEND_OPEN;
    // An empty src gives size 0, which qev_file_copy answers with QEV_COPY_ARGS.
    int rc = qev_file_copy(in.f, out.f, size);
    // A close failure is reported only if the copy succeeded, so the first error wins.
    if (!qev_close(out) && rc == 0) rc = QEV_COPY_SHORT;
    return rc;
}

int qev_file_pad(FILE* f, int64_t count, int fill) {
    if (!f) return QEV_PAD_NO_STREAM;
    int64_t pos, end;
    if (count < 0 || !position_and_end(f, pos, end) || end + count > QEV_FILE_LIMIT) return QEV_PAD_NO_STREAM;
    // The stream then stands at its new end.
    if (!write_fill(fileno(f), end, count, fill) || fseeko(f, end + count, SEEK_SET) != 0) return QEV_PAD_NO_STREAM;
    return 0;
}

int qev_file_boom(const char* path, int64_t size, int fill) {
    if (!path) return QEV_BOOM_NO_PATH;
    if (!qev_exists(path)) return QEV_BOOM_MISSING;
    qev_stream f = qev_open(path, "rb+");
    if (!f) return QEV_BOOM_OPEN;
    int64_t cur = qev_stream_size(f.f);
    if (cur < 0 || cur > size || size > QEV_FILE_LIMIT) return QEV_BOOM_LARGER;
    if (!write_fill(fileno(f.f), cur, size - cur, fill)) return QEV_BOOM_LARGER;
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
    if (size > 0 && !qev_copy_range(fileno(in.f), 0, fileno(out.f), 0, size)) return QEV_DUP_OPEN;
    if (!qev_close(out)) return QEV_DUP_OPEN;
    return 0;
}

void qev_u8_printf(const uint8_t* p, size_t n) {
    // With 20 bytes the second line holds four and ends in a blank, so the caller supplies any
    // final line break.
    for (size_t i = 0; i < n; ++i) printf("%02X%c", p[i], (i + 1) % 16 == 0 ? '\n' : ' ');
}
