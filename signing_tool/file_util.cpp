/*
 * Wraps C streams, file names and temporary files so that failures come back as return values and
 * handles are released by scope. Names built from patterns pass one length check, and files
 * created here through descriptors are handed to a qev_stream, which then owns them.
 */
#include "file_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

qev_stream qev_open(const char* path, const char* mode) {
    if (!path) return qev_stream{};
    return qev_stream{fopen(path, mode)};
}

bool qev_close(qev_stream& s) {
    if (!s.f) return false;
    // The ferror test catches an earlier failed write that a later successful flush would hide.
    bool ok = fflush(s.f) == 0 && !ferror(s.f);
    // Calling fclose first in the expression releases the stream even when the flush failed;
    // clearing the pointer then keeps the destructor from closing it again.
    ok = (fclose(s.f) == 0) && ok;
    s.f = nullptr;
    return ok;
}

bool qev_write(FILE* f, const void* p, size_t n) {
    if (n == 0) return true;
    return f && fwrite(p, 1, n, f) == n;
}

// Reaching the end of the file is not an error: the result is true with a smaller count, so
// callers needing exactly n bytes must compare got.
bool qev_read_some(FILE* f, void* p, size_t n, size_t* got) {
    size_t r = fread(p, 1, n, f);
    if (got) *got = r;
    return !ferror(f);
}

bool qev_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

int64_t qev_file_size_of(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t qev_stream_size(FILE* f) {
    if (!f) return -1;
    off_t pos = ftello(f);
    if (pos < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(f);
    if (fseeko(f, pos, SEEK_SET) != 0) return -1;
    return static_cast<int64_t>(end);
}

bool qev_name_ok(const char* name) {
    if (name && strlen(name) > QEV_NAME_MAX) {
        printf("qev log: error! file name too long: %s\n", name);
        return false;
    }
    return true;
}

bool qev_make_name(std::string& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the formatting pass needs its own copy.
    va_list aq;
    va_copy(aq, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(aq);
        return false;
    }
    // The extra byte takes the terminator that vsnprintf writes and is trimmed off afterwards.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, aq);
    va_end(aq);
    s.resize(static_cast<size_t>(n));
    if (!qev_name_ok(s.c_str())) return false;
    out = std::move(s);
    return true;
}

bool qev_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

qev_temp_file::~qev_temp_file() {
    if (s.f) {
        fclose(s.f);
        s.f = nullptr;
    }
    // An empty path means that no file was created, so there is nothing to remove.
    if (!path.empty()) unlink(path.c_str());
}

bool qev_temp_create(qev_temp_file& t, const char* fmt, const char* base, bool numbered) {
    // A bounded number of fresh draws; a directory full of clashes is a failure.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        bool built = numbered ? qev_make_name(name, fmt, base, rand()) : qev_make_name(name, fmt, base);
        if (!built) return false;
        // O_EXCL makes creation fail if the name exists, so another file is never opened or
        // emptied.
        int fd = open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a numbered name can differ on the next attempt; a fixed one would clash again.
            if (errno == EEXIST && numbered) continue;
            return false;
        }
        FILE* f = fdopen(fd, "wb+");
        if (!f) {
            close(fd);
            unlink(name.c_str());
            return false;
        }
        // The path is recorded only for a file created here, because the destructor unlinks
        // whatever it names.
        t.path = std::move(name);
        t.s.f = f;
        return true;
    }
    return false;
}

qev_stream qev_create_private(const char* path, bool update) {
    if (!path) return qev_stream{};
    int fd = open(path, O_CREAT | O_TRUNC | (update ? O_RDWR : O_WRONLY) | O_CLOEXEC, 0600);
    if (fd < 0) return qev_stream{};
    // An existing file keeps its old mode through O_CREAT; private material
    // must not stay readable by others.
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return qev_stream{};
    }
    FILE* f = fdopen(fd, update ? "wb+" : "wb");
    // After a successful fdopen the stream owns the descriptor, so it is closed by hand only on
    // failure.
    if (!f) close(fd);
    return qev_stream{f};
}
