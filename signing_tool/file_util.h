// File handles, file names and temporary files shared by every command.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// Opens path with an fopen mode; the stream is empty on failure. Only a
// regular file (or a symlink to one) opens: a FIFO, device, directory or
// socket is refused before anything is read or written, so no run blocks on
// it or reads it without end.
qev_stream qev_open(const char* path, const char* mode);
// Reads a whole regular file of at most max bytes; false when it cannot be
// opened or read, or holds more than max bytes (nothing beyond max+1 bytes
// is read).
bool qev_read_bounded(const char* path, size_t max, std::vector<uint8_t>& out);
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
// The name is checked at its widest (the largest number) before anything is
// created, so its length never depends on the number drawn. The file is
// created with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, and opened "wb+".
bool qev_temp_create(qev_temp_file& t, const char* fmt, const char* base, bool numbered);
// The longest name a pattern gives: numbered, with the widest number.
bool qev_temp_name_ok(const char* fmt, const char* base, bool numbered);

// An output file being written. Everything goes to an exclusive temporary
// ".qev-<number>" in the output's folder (a short name that does not grow
// with the output's), which is renamed over the final name only when the
// whole run succeeded; a run that fails leaves no new file and an existing
// file of the name exactly as it was. The rename replaces a symlink at the
// name instead of writing through it.
struct qev_output {
    std::string path;  // the final name
    std::string temp;  // the temporary beside it
    qev_stream s;      // "wb+" on the temporary
    bool secret = false;  // mode 0600 after the rename, else 0666 less the umask
    // The final name must not replace an existing file (a name the run made
    // up, such as a date-time name): the commit fails when it is taken.
    bool keep_existing = false;
    bool committed = false;
    qev_output() = default;
    qev_output(const qev_output&) = delete;
    qev_output& operator=(const qev_output&) = delete;
    ~qev_output();
};

// Starts an output: refuses (false) a name beyond the limit or one that
// names an existing entry other than a regular file or a symlink (a device,
// a directory, a FIFO); then creates the temporary.
bool qev_output_create(qev_output& o, const char* path, bool secret);
// Finishes outputs together: closes every stream (checked), gives each its
// mode and renames each temporary over its final name, after all are
// complete. Outputs marked keep_existing are linked in first, and a taken
// name undoes those links before any rename. False when any step fails; the
// temporaries are then removed.
bool qev_output_commit(qev_output* const* outs, size_t n);
inline bool qev_output_commit(qev_output& o) {
    qev_output* p = &o;
    return qev_output_commit(&p, 1);
}
// Drops an output: the temporary goes, the final name stays as it was.
void qev_output_abandon(qev_output& o);

// The folder of the running program, from the kernel's record of it (never
// from the environment or the current folder): where its settings stand.
bool qev_program_folder(std::string& out);

// True when two output names would land on one file: the same folder entry
// (folder resolved, symlinks within it included) or the same existing file.
bool qev_same_output(const char* a, const char* b);

