#include "file_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

qev_stream qev_open(const char* path, const char* mode) {
    if (!path || !mode) return qev_stream{};
    const bool plus = strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool truncate = false;
    switch (mode[0]) {
    case 'r':
        flags |= plus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT;
        truncate = true;
        break;
    case 'a':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return qev_stream{};
    }
    // Non-blocking only for the open itself: a FIFO must not hold the run.
    int fd = open(path, flags, 0666);
    if (fd < 0) return qev_stream{};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, flags & O_APPEND) != 0 ||
        (truncate && ftruncate(fd, 0) != 0)) {
        close(fd);
        errno = EINVAL;
        return qev_stream{};
    }
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return qev_stream{f};
}

bool qev_read_bounded(const char* path, size_t max, std::vector<uint8_t>& out) {
    qev_stream in = qev_open(path, "rb");
    if (!in) return false;
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    for (;;) {
        size_t got = 0;
        if (!qev_read_some(in.f, buf, sizeof buf, &got)) return false;
        if (got == 0) break;
        if (data.size() + got > max) return false;
        data.insert(data.end(), buf, buf + got);
    }
    out = std::move(data);
    return true;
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
    // Once the stream's own bytes are in the file, the file's size is the
    // stream's; the position stays where it was.
    struct stat st;
    if (!f || fflush(f) != 0 || fstat(fileno(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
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

namespace {

// Creates a new file of this run's own (never one that exists, never through
// a symlink), mode 0600, open "wb+"; taken tells a name already in use.
FILE* create_exclusive(const std::string& name, bool& taken) {
    taken = false;
    int fd = open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        taken = errno == EEXIST;
        return nullptr;
    }
    FILE* f = fdopen(fd, "wb+");
    if (!f) {
        close(fd);
        unlink(name.c_str());
    }
    return f;
}

}  // namespace

bool qev_temp_name_ok(const char* fmt, const char* base, bool numbered) {
    std::string widest;
    return numbered ? qev_make_name(widest, fmt, base, INT_MAX) : qev_make_name(widest, fmt, base);
}

bool qev_temp_create(qev_temp_file& t, const char* fmt, const char* base, bool numbered) {
    if (!qev_temp_name_ok(fmt, base, numbered)) return false;
    // A bounded number of fresh draws; a directory full of clashes is a failure.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        bool built = numbered ? qev_make_name(name, fmt, base, rand()) : qev_make_name(name, fmt, base);
        if (!built) return false;
        bool taken = false;
        FILE* f = create_exclusive(name, taken);
        if (!f) {
            if (taken && numbered) continue;
            return false;
        }
        t.path = std::move(name);
        t.s.f = f;
        return true;
    }
    return false;
}


namespace {

// The folder part of a path, with its separator ("" for a bare name).
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

mode_t current_umask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace

qev_output::~qev_output() { qev_output_abandon(*this); }

void qev_output_abandon(qev_output& o) {
    if (o.s.f) {
        fclose(o.s.f);
        o.s.f = nullptr;
    }
    if (!o.committed && !o.temp.empty()) unlink(o.temp.c_str());
    o.temp.clear();
}

bool qev_output_create(qev_output& o, const char* path, bool secret) {
    if (!path || !*path || !qev_name_ok(path)) return false;
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    const std::string folder = folder_of(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char number[16];
        snprintf(number, sizeof number, "%010d", rand());
        std::string name = folder + ".qev-" + number;
        bool taken = false;
        FILE* f = create_exclusive(name, taken);
        if (!f) {
            if (taken) continue;
            return false;
        }
        o.path = path;
        o.temp = std::move(name);
        o.s.f = f;
        o.secret = secret;
        o.committed = false;
        return true;
    }
    return false;
}

bool qev_output_commit(qev_output* const* outs, size_t n) {
    const mode_t public_mode = 0666 & ~current_umask();
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
        qev_output& o = *outs[i];
        if (!o.s.f || o.temp.empty()) {
            ok = false;
            break;
        }
        ok = fflush(o.s.f) == 0 && !ferror(o.s.f) && fchmod(fileno(o.s.f), o.secret ? 0600 : public_mode) == 0;
        ok = (fclose(o.s.f) == 0) && ok;
        o.s.f = nullptr;
    }
    // Every file is complete before the first rename. Names that must not
    // replace a file are linked in first: link() fails on a taken name, and
    // the links made so far are still this run's own files to remove.
    std::vector<qev_output*> linked;
    for (size_t i = 0; i < n && ok; ++i) {
        qev_output& o = *outs[i];
        if (!o.keep_existing) continue;
        ok = link(o.temp.c_str(), o.path.c_str()) == 0;
        if (ok) linked.push_back(&o);
    }
    if (!ok)
        for (qev_output* o : linked) unlink(o->path.c_str());
    for (size_t i = 0; i < linked.size() && ok; ++i) {
        unlink(linked[i]->temp.c_str());
        linked[i]->committed = true;
        linked[i]->temp.clear();
    }
    for (size_t i = 0; i < n && ok; ++i) {
        qev_output& o = *outs[i];
        if (o.keep_existing) continue;
        ok = rename(o.temp.c_str(), o.path.c_str()) == 0;
        if (ok) {
            o.committed = true;
            o.temp.clear();
        }
    }
    if (!ok)
        for (size_t i = 0; i < n; ++i) qev_output_abandon(*outs[i]);
    return ok;
}

bool qev_program_folder(std::string& out) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    std::string path(exe);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    out = slash == 0 ? "/" : path.substr(0, slash);
    return true;
}

bool qev_same_output(const char* a, const char* b) {
    if (!a || !b) return false;
    if (qev_same_file(a, b)) return true;
    auto entry = [](const char* p, std::string& out) {
        std::string s(p);
        std::string folder = folder_of(s);
        std::string base = s.substr(folder.size());
        char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
        if (!real) return false;
        out = std::string(real) + "/" + base;
        free(real);
        return true;
    };
    std::string ea, eb;
    if (!entry(a, ea) || !entry(b, eb)) return strcmp(a, b) == 0;
    return ea == eb;
}
