// File handles, file names and temporary files shared by every command.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

// Longest file name, given or derived, that the tool accepts.
inline constexpr size_t QEV_NAME_MAX = 255;

// Owns a C stream; closes it on destruction (errors there are lost, so
// writers call qev_close themselves on their success path).
struct qev_stream {
    FILE* f = nullptr;
    qev_stream() = default;
    explicit qev_stream(FILE* file) : f(file) {}
    qev_stream(const qev_stream&) = delete;
    qev_stream& operator=(const qev_stream&) = delete;
    qev_stream(qev_stream&& o) noexcept : f(o.f) { o.f = nullptr; }
    qev_stream& operator=(qev_stream&& o) noexcept {
        if (this != &o) {
            if (f) fclose(f);
            f = o.f;
            o.f = nullptr;
        }
        return *this;
    }
    ~qev_stream() {
        if (f) fclose(f);
    }
    explicit operator bool() const { return f != nullptr; }
};

// Opens path with an fopen mode; the stream is empty on failure.
qev_stream qev_open(const char* path, const char* mode);
// Flushes and closes; false when anything written could not be stored.
bool qev_close(qev_stream& s);
// Writes exactly n bytes; false on a short write.
bool qev_write(FILE* f, const void* p, size_t n);
// Reads up to n bytes; false on a stream error.
bool qev_read_some(FILE* f, void* p, size_t n, size_t* got);

bool qev_exists(const char* path);
// Size of the named file, or -1 when it cannot be queried.
int64_t qev_file_size_of(const char* path);
// Size of an open stream, leaving its position unchanged; -1 on failure.
int64_t qev_stream_size(FILE* f);

// Prints the refusal for a name beyond QEV_NAME_MAX characters and answers
// false; answers true for an acceptable (or absent) name.
bool qev_name_ok(const char* name);
// Builds a derived name from a printf pattern; false (after the refusal)
// when it would be longer than QEV_NAME_MAX characters.
bool qev_make_name(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when both paths exist and name the same file (device and inode).
bool qev_same_file(const char* a, const char* b);

// A temporary file created exclusively with mode 0600; removed on destruction.
struct qev_temp_file {
    std::string path;
    qev_stream s;
    qev_temp_file() = default;
    qev_temp_file(const qev_temp_file&) = delete;
    qev_temp_file& operator=(const qev_temp_file&) = delete;
    ~qev_temp_file();
};

// Creates the temporary file named by fmt and base (fmt holds one %s). With
// numbered, fmt also holds one %d (or a width form of it) that takes a fresh
// value of the C library's generator, drawn again when the name is taken;
// without it an existing file of that name fails the step and is left alone.
bool qev_temp_create(qev_temp_file& t, const char* fmt, const char* base, bool numbered);

// Creates (or truncates) a file for writing with the given permission bits
// for a new file; an existing file is also set to mode. "wb" or "wb+" style.
qev_stream qev_create_private(const char* path, bool update = false);
