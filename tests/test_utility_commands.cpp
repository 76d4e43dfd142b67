// bin2hex, sha and mksd run as the built tool.
#include "cli.h"
#include "commands.h"
#include "support.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

using namespace qt;

namespace {

// Payloads of an Android boot image in the order in which android_image lays them out; an empty
// vector stands for an absent part.
struct android_parts {
    bytes kernel, ramdisk, second;
};

// An Android boot image: 2048-byte header page, then the parts, each padded
// to the page size.
bytes android_image(const android_parts& p, uint32_t page, bool pad_last = true) {
    // The header stays 2048 bytes whatever page says, so page can hold an illegal value while the
    // parts still begin at offset 2048.
    bytes img(2048, 0);
    memcpy(img.data(), "ANDROID!", 8);
    put32(img, 8, static_cast<uint32_t>(p.kernel.size()));
    put32(img, 16, static_cast<uint32_t>(p.ramdisk.size()));
    put32(img, 24, static_cast<uint32_t>(p.second.size()));
    put32(img, 36, page);
    // Padding rounds the whole image, header included, up to a multiple of page: with page 2048
    // and a 5000-byte kernel, 7048 grows to 8192. The filler is 0xCC rather than zero, so a digest
    // that wrongly took in padding would differ. The page test avoids a division by zero.
    auto add = [&](const bytes& part, bool pad) {
        img.insert(img.end(), part.begin(), part.end());
        if (pad && page) img.resize((img.size() + page - 1) / page * page, 0xCC);
    };
    add(p.kernel, true);
    add(p.ramdisk, true);
    add(p.second, pad_last);
    return img;
}

// The tool's hex dump of a sha256sum digest.
std::string dump_of_sha256sum(const std::string& path) {
    std::string h = sh("sha256sum " + quote(path)).out.substr(0, 64);
    std::string out;
    // Turns 64 hex digits into two lines of 16 upper-case pairs. The separator after pairs 16 and
    // 32 is a newline instead of a space, so no line ends in a blank.
    for (size_t i = 0; i < 32; ++i) {
        out += static_cast<char>(toupper(h[2 * i]));
        out += static_cast<char>(toupper(h[2 * i + 1]));
        out += (i + 1) % 16 == 0 ? '\n' : ' ';
    }
    return out;
}

std::string hex_text(size_t n) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%zx", n);
    return buf;
}

}  // namespace

TEST(Bin2hex, OneLowerCaseByteALineForFirst48KiB) {
    scratch s;
    // (input size, bytes that the lines reproduce)
    for (size_t n : {size_t{49152}, size_t{100000}, size_t{10}}) {
        bytes data = pattern_bytes(n, static_cast<uint32_t>(n));
        // A newline byte in the input must be converted like other data, not taken as a line end.
        if (n > 10) data[10] = 0x0A;
        write_file(s.path("in"), data);
        run_result r = tool({"--bin2hex", "--input", "in", "--output", "out.txt"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        std::string expected;
        for (size_t i = 0; i < 49152; ++i) {
            char line[4];
            snprintf(line, sizeof line, "%02x\n", i < n ? data[i] : 0);
            expected += line;
        }
        std::string text = read_text(s.path("out.txt"));
        EXPECT_EQ(text, expected) << n;
        if (n > 10) {
            // Each output line takes three characters, so byte 10 starts at offset 30; offset 29
            // is the newline that closes the line before it.
            EXPECT_EQ(text.substr(29, 4), "\n0a\n");
        }
    }
}

TEST(Bin2hex, RefusalsLeaveTheFolderAsItWas) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(100));
    write_file(s.path("old.txt"), pattern_bytes(30, 7));
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(s.path("in").c_str(), s.path("in.hard").c_str()), 0);
    ASSERT_EQ(symlink("in", s.path("in.soft").c_str()), 0);
    const folder_state before = snapshot(s);
    const std::vector<std::vector<std::string>> cases = {
        {"--bin2hex"},
        {"--bin2hex", "--output", "old.txt"},
        {"--bin2hex", "--input", "missing", "--output", "old.txt"},
        {"--bin2hex", "--input", "in"},
        {"--bin2hex", "--input", "in", "--output", "no/such/dir/o"},
        {"--bin2hex", "--input", "in", "--output", "in"},
        {"--bin2hex", "--input", "in", "--output", "in.hard"},
        {"--bin2hex", "--input", "in", "--output", "in.soft"},
        {"--bin2hex", "--input", "fifo", "--output", "old.txt"},
        {"--bin2hex", "--input", "/dev/zero", "--output", "old.txt"},
        {"--bin2hex", "--input", "in", "--output", "fifo"},
        {"--bin2hex", "--input", "in", "--output", std::string(256, 'o')},
    };
    for (const auto& args : cases) {
        run_result r = tool_with_timeout(20, args, s.dir);
        EXPECT_EQ(r.status, 4309 % 256) << args.back();
        EXPECT_NE(r.out.find(fail_line("bin2hex", 4309)), std::string::npos) << r.out;
        EXPECT_EQ(changes_since(s, before), "") << args.back();
    }
    EXPECT_NE(tool(cases.back(), s.dir).out.find("qev log: error! file name too long: ooo"), std::string::npos);
    // A write that fails late (147456 bytes of text) leaves the old output.
    run_result r = tool_with_file_limit(10000, {"--bin2hex", "--input", "in", "--output", "old.txt"}, s.dir);
    EXPECT_EQ(r.out, fail_line("bin2hex", 4309));
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(Utilities, SymlinkAtTheOutputIsReplacedOnlyOnSuccess) {
    // (command line that fails, command line that succeeds, output name)
    struct link_case {
        std::vector<std::string> failing, working;
        std::string output;
    };
    android_parts p{pattern_bytes(100, 1), pattern_bytes(50, 2), {}};
    const link_case cases[] = {
        {{"--bin2hex", "--input", "missing", "--output", "o"}, {"--bin2hex", "--input", "in", "--output", "o"}, "o"},
        {{"--mksd", "--input", "missing", "--output", "o"}, {"--mksd", "--input", "in", "--output", "o"}, "o"},
        {{"--sha", "bad.img"}, {"--sha", "b.img"}, ""},
    };
    for (const link_case& c : cases) {
        scratch s;
        write_file(s.path("in"), pattern_bytes(64));
        write_file(s.path("b.img"), android_image(p, 2048));
        write_file(s.path("bad.img"), pattern_bytes(100));
        write_text(s.path("precious"), "keep me");
        // sha's output is named after its image: b.img.sha and bad.img.sha.
        const std::string out = c.output.empty() ? c.working[1] + ".sha" : c.output;
        ASSERT_EQ(symlink("precious", s.path(out).c_str()), 0);
        if (c.output.empty()) {
            ASSERT_EQ(symlink("precious", s.path("bad.img.sha").c_str()), 0);
        }
        const folder_state before = snapshot(s);
        EXPECT_NE(tool(c.failing, s.dir).status, 0) << c.failing[0];
        EXPECT_EQ(changes_since(s, before), "") << c.failing[0];
        ASSERT_EQ(tool(c.working, s.dir).status, 0) << c.working[0];
        EXPECT_EQ(read_text(s.path("precious")), "keep me") << c.working[0];
        EXPECT_TRUE(regular_file_at(s.path(out))) << c.working[0];
        EXPECT_EQ(changes_since(s, before), "changed: " + out + "\n") << c.working[0];
    }
}

TEST(Sha, DigestsOfAndroidPartsAgreeWithSha256sum) {
    scratch s;
    struct sha_case {
        size_t kernel, ramdisk, second;
    };
    // 5000-byte kernel: pad 0x478, ramdisk from 8192; 6144: no pad; no second.
    for (const sha_case& c : {sha_case{5000, 3000, 100}, sha_case{6144, 4096, 0}, sha_case{0, 100, 16}}) {
        android_parts p{pattern_bytes(c.kernel, 1), pattern_bytes(c.ramdisk, 2), pattern_bytes(c.second, 3)};
        write_file(s.path("boot.img"), android_image(p, 2048));
        write_file(s.path("k"), p.kernel);
        write_file(s.path("r"), p.ramdisk);
        write_file(s.path("s"), p.second);
        run_result r = tool({"--sha", "boot.img"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        std::string expected;
        const std::pair<size_t, const char*> parts[] = {{c.kernel, "k"}, {c.ramdisk, "r"}, {c.second, "s"}};
        for (int i = 0; i < 3; ++i) {
            expected += "\nqev log : sha len=" + hex_text(parts[i].first) + " ...\n";
            expected += dump_of_sha256sum(s.path(parts[i].second));
            // The outer modulo turns a full page into no padding: 6144 gives 2048, then 0, while
            // 5000 leaves 904 and gives 1144, which is 0x478.
            size_t pad = (2048 - parts[i].first % 2048) % 2048;
            // No dummy read is expected after the second part, even though the image pads it.
            if (i < 2 && pad) expected += "qev log : dummy read " + hex_text(pad) + "\n";
        }
        EXPECT_EQ(r.out, expected);
        // The digests are expected on the tool's output, while the .sha file beside the image
        // stays empty.
        EXPECT_EQ(file_size(s.path("boot.img.sha")), 0);
    }
}

TEST(Sha, IllegalImagesAreRefused) {
    scratch s;
    android_parts p{pattern_bytes(5000, 1), pattern_bytes(3000, 2), {}};
    bytes good = android_image(p, 2048);
    bytes page_zero = good;
    put32(page_zero, 36, 0);
    bytes page_odd = good;
    put32(page_odd, 36, 3000);
    // The kernel's data ends at 7048 and its padding at 8192, so a cut at 8000 falls inside the
    // padding.
    bytes truncated(good.begin(), good.begin() + 8000);
    bytes huge = good;
    // The ramdisk starts at 8192; adding this size in 32 bits would wrap to 8176, which lies
    // inside the file, so a wrapped sum would pass a bounds check.
    put32(huge, 16, 0xFFFFFFF0u);
    const std::pair<const char*, bytes> cases[] = {
        {"short header", bytes(good.begin(), good.begin() + 1000)},
        {"page size 0", page_zero},
        {"page size not a power of two", page_odd},
        {"kernel ends early", truncated},
        {"ramdisk beyond the file", huge},
    };
    for (const auto& [what, img] : cases) {
        write_file(s.path("bad.img"), img);
        run_result r = tool({"--sha", "bad.img"}, s.dir);
        // The comparison is exact, so a digest printed before the image is rejected would fail the
        // test, even where the kernel itself is intact.
        EXPECT_EQ(r.out, "qev log : illegal android image bad.img\n" + fail_line("sha", -1)) << what;
        EXPECT_EQ(r.status, 255) << what;
    }
    // The last part may stand unpadded at the end of the file.
    write_file(s.path("tight.img"), android_image(p, 2048, false));
    EXPECT_EQ(tool({"--sha", "tight.img"}, s.dir).status, 0);
}

TEST(Sha, RefusalsCreateNothing) {
    scratch s;
    android_parts p{pattern_bytes(100, 1), pattern_bytes(50, 2), {}};
    write_file(s.path("boot.img"), android_image(p, 2048));
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("boot.img", s.path("self.img").c_str()), 0);
    ASSERT_EQ(symlink("self.img", s.path("self.img.sha").c_str()), 0);
    const folder_state before = snapshot(s);
    // (arguments, what standard error holds)
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--sha"}, ""},
        {{"--sha", "missing.img"}, ""},
        {{"--sha", "fifo"}, ""},
        {{"--sha", "/dev/zero"}, ""},
        {{"--sha", "self.img"}, ""},  // its ".sha" name is the image itself
        // sha knows no options.
        {{"--sha", "--input", "boot.img"}, "unrecognized option '--input'"},
        {{"--sha", "boot.img", "--x"}, "unrecognized option '--x'"},
    };
    for (const auto& [args, complaint] : cases) {
        run_result r = tool_with_timeout(20, args, s.dir);
        EXPECT_EQ(r.out, fail_line("sha", -1)) << args.back();
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(complaint), std::string::npos) << r.err;
        EXPECT_EQ(changes_since(s, before), "") << args.back();
    }
}

TEST(Sha, DigestsThatCannotBePrintedFail) {
    scratch s;
    android_parts p{pattern_bytes(100, 1), pattern_bytes(50, 2), {}};
    write_file(s.path("boot.img"), android_image(p, 2048));
    // The digests are sha's result: a standard output that cannot take them
    // (a full disk) fails the run, and no "%s.sha" says they were printed;
    // the marker of an earlier run stays as it was.
    for (bool earlier : {false, true}) {
        if (earlier) write_text(s.path("boot.img.sha"), "earlier run");
        const folder_state before = snapshot(s);
        run_result r = sh(quote(tool_path()) + " --sha boot.img > /dev/full", s.dir);
        EXPECT_EQ(r.status, 255) << earlier;
        EXPECT_EQ(changes_since(s, before), "") << earlier;
    }
}

TEST(Sha, LongestImageNameThatLeavesRoomForItsShaName) {
    scratch s;
    android_parts p{pattern_bytes(100, 1), pattern_bytes(50, 2), {}};
    const std::string ok(251, 'i'), too_long(252, 'i');
    write_file(s.path(ok), android_image(p, 2048));
    write_file(s.path(too_long), android_image(p, 2048));
    ASSERT_EQ(tool({"--sha", ok}, s.dir).status, 0);
    EXPECT_EQ(file_size(s.path(ok + ".sha")), 0);
    const folder_state before = snapshot(s);
    run_result r = tool({"--sha", too_long}, s.dir);
    EXPECT_EQ(r.out, "qev log: error! file name too long: " + too_long + ".sha\n" + fail_line("sha", -1));
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(Mksd, PrefixesFiveHundredTwelveRandomBytes) {
    scratch s;
    write_file(s.path("empty"), {});
    ASSERT_EQ(tool({"--mksd", "--input", "empty", "--output", "e.sd"}, s.dir).status, 0);
    EXPECT_EQ(file_size(s.path("e.sd")), 512);

    bytes data = pattern_bytes(1000);
    write_file(s.path("in"), data);
    ASSERT_EQ(tool({"--mksd", "--input", "in", "--output", "a.sd"}, s.dir).status, 0);
    bytes a = read_file(s.path("a.sd"));
    ASSERT_EQ(a.size(), 1512u);
    EXPECT_EQ(bytes(a.begin() + 512, a.end()), data);
}

TEST(Mksd, PrefixIsTheGeneratorsOutput) {
    // In-process with chosen seeds: the same seed gives the same 512 bytes,
    // another seed others (the tool seeds with the time in seconds).
    scratch s;
    write_file(s.path("in"), pattern_bytes(1000));
    auto prefix = [&](unsigned seed, const std::string& out) {
        std::vector<std::string> args = {tool_path(), "--mksd", "--input", s.path("in"), "--output", s.path(out)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        srand(seed);
        qev_rewind_options();
        EXPECT_EQ(qev_mk_sd(static_cast<int>(args.size()), argv.data()), 0);
        return slice(read_file(s.path(out)), 0, 512);
    };
    const bytes a = prefix(1, "a.sd"), again = prefix(1, "b.sd"), other = prefix(2, "c.sd");
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
}

TEST(Mksd, Refusals) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(100));
    write_file(s.path("old.sd"), pattern_bytes(30, 7));
    mkfifo(s.path("fifo").c_str(), 0600);
    ASSERT_EQ(link(s.path("in").c_str(), s.path("in.hard").c_str()), 0);
    ASSERT_EQ(symlink("in", s.path("in.soft").c_str()), 0);
    const folder_state before = snapshot(s);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--mksd"},
             {"--mksd", "--input", "in"},
             {"--mksd", "--input", "in", "--output", "in"},
             {"--mksd", "--input", "in", "--output", "in.hard"},
             {"--mksd", "--input", "in", "--output", "in.soft"},
             {"--mksd", "--input", "in", "--output", "nodir/x"},
             {"--mksd", "--input", "missing", "--output", "old.sd"},
             {"--mksd", "--input", "fifo", "--output", "old.sd"},
             {"--mksd", "--input", "/dev/zero", "--output", "old.sd"},
             {"--mksd", "--input", "in", "--output", "fifo"},
             {"--mksd", "--input", "in", "--output", "/dev/null"},
         }) {
        run_result r = tool_with_timeout(20, args, s.dir);
        EXPECT_EQ(r.out, fail_line("mksd", -1)) << args.back();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(changes_since(s, before), "") << args.back();
    }
    // A write that fails late leaves no output either.
    write_file(s.path("big"), pattern_bytes(100000));
    const folder_state before_big = snapshot(s);
    run_result r = tool_with_file_limit(50000, {"--mksd", "--input", "big", "--output", "old.sd"}, s.dir);
    EXPECT_EQ(r.out, fail_line("mksd", -1));
    EXPECT_EQ(changes_since(s, before_big), "");
}
