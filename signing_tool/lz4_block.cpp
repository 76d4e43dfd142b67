#include "lz4_block.h"

#include "bytes.h"
#include "crypto.h"
#include "file_ops.h"
#include "file_util.h"
#include "random_source.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <lz4.h>
#include <lz4hc.h>
#include <new>
#include <sys/stat.h>

namespace {

constexpr int LZ4_LEVEL = 12;
constexpr size_t BLOCK_SLACK = 1024;

constexpr const char* TEMP_PATTERN = "%s.lz4";
// Writers of the block round its length up to this; file digests need it too.
constexpr uint64_t ROUND = 16;

// Local time as "%04d%02d%02d%02d:%02d:%02d" (16 characters and a NUL).
void put_time_text(uint8_t* at) {
    time_t now = time(nullptr);
    struct tm t;
    if (!localtime_r(&now, &t)) return;
    char text[64] = {};
    snprintf(text, sizeof text, "%04d%02d%02d%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    // The field holds 16 characters and a NUL.
    text[16] = '\0';
    memcpy(at, text, 17);
}

}  // namespace

int qev_lz4_block_make(const char* path, qev_lz4_block& block) {
    uint8_t* h = block.header;
    memset(h, 0, QEV_LZ4_HEADER_SIZE);
    block.data.reset();
    block.capacity = 0;
    block.length = 0;

    qev_put_u32(h + QEV_LZ4_MAGIC_AT, QEV_LZ4_MAGIC);
    qev_put_u32(h + QEV_LZ4_MAGIC2_AT, QEV_LZ4_MAGIC);
    qev_put_u16(h + QEV_LZ4_HEADER_SIZE_AT, QEV_LZ4_HEADER_SIZE);
    qev_rand_fill(h + QEV_LZ4_RANDOM_AT, 11);
    put_time_text(h + QEV_LZ4_TIME_AT);

    qev_stream in = qev_open(path, "rb");
    if (!in) return QEV_LZ4_READ;
    // Only a regular file has a size to read the whole of.
    struct stat st;
    if (fstat(fileno(in.f), &st) != 0 || !S_ISREG(st.st_mode)) return QEV_LZ4_READ;
    int64_t size = static_cast<int64_t>(st.st_size);
    if (size > LZ4_MAX_INPUT_SIZE) return QEV_LZ4_TOO_LARGE;

    const size_t n = static_cast<size_t>(size);
    std::unique_ptr<uint8_t[]> source(new (std::nothrow) uint8_t[n ? n : 1]);
    if (!source) return QEV_LZ4_MEMORY;
    size_t got = 0;
    if (!qev_read_some(in.f, source.get(), n, &got) || got != n) return QEV_LZ4_READ;

    // The digest of the bytes just read, as the file digest gives it: the
    // field stays zero when the size is not a multiple of 16.
    if (n % ROUND == 0 && !qev_sha256_of(source.get(), n, h + QEV_LZ4_SOURCE_DIGEST_AT))
        memset(h + QEV_LZ4_SOURCE_DIGEST_AT, 0, QEV_SHA256_SIZE);

    // Room for the worst case, so that no source is too incompressible; the
    // block is the same as with the smaller room whenever that sufficed.
    const int bound = LZ4_compressBound(static_cast<int>(n));
    size_t capacity = n + BLOCK_SLACK;
    const size_t worst = static_cast<size_t>(qev_round_up(static_cast<uint64_t>(bound), ROUND));
    if (worst > capacity) capacity = worst;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity]());
    if (!out) return QEV_LZ4_MEMORY;
    int written = LZ4_compress_HC(reinterpret_cast<const char*>(source.get()), reinterpret_cast<char*>(out.get()),
                                  static_cast<int>(n), static_cast<int>(capacity), LZ4_LEVEL);
    if (written <= 0) return QEV_LZ4_COMPRESS;

    qev_put_u32(h + QEV_LZ4_PLAIN_SIZE_AT, static_cast<uint32_t>(n));
    qev_put_u32(h + QEV_LZ4_BLOCK_SIZE_AT, static_cast<uint32_t>(written));
    if (!qev_sha256_of(h, QEV_LZ4_HEADER_DIGEST_AT, h + QEV_LZ4_HEADER_DIGEST_AT)) return QEV_LZ4_COMPRESS;

    block.data = std::move(out);
    block.capacity = capacity;
    block.length = static_cast<uint32_t>(written);
    return 0;
}

bool qev_lz4_temp_name_ok(const char* base) { return base && qev_temp_name_ok(TEMP_PATTERN, base, false); }

int qev_lz4_compress_file(const char* path, const char* name_base) {
    const char* base = name_base ? name_base : path;
    if (!qev_lz4_temp_name_ok(base)) return QEV_LZ4_TEMP_CREATE;
    qev_lz4_block block;
    int rc = qev_lz4_block_make(path, block);
    if (rc != 0) return rc;

    // Exclusive: a file of that name that this run did not create is left alone.
    qev_temp_file temp;
    if (!qev_temp_create(temp, TEMP_PATTERN, base, false)) return QEV_LZ4_TEMP_CREATE;
    if (!qev_write(temp.s.f, block.header, QEV_LZ4_HEADER_SIZE) || !qev_write(temp.s.f, block.data.get(), block.length) ||
        !qev_close(temp.s))
        return QEV_LZ4_TEMP_WRITE;
    block.data.reset();
    return qev_file_duplicate(temp.path.c_str(), path, nullptr);
}
