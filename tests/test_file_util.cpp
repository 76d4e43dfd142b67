// Name limits, same-file detection, temporary and private files.
#include "file_util.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

TEST(FileNames, DerivedNamesStopAt255Characters) {
    // 251 characters plus ".enc" make exactly 255, the longest name accepted; ".encx" makes 256.
    std::string base(251, 'n');
    std::string out;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(qev_make_name(out, "%s.enc", base.c_str()));
    EXPECT_EQ(out.size(), 255u);
    EXPECT_FALSE(qev_make_name(out, "%s.encx", base.c_str()));
    EXPECT_EQ(out.size(), 255u);  // left as it was
    std::string printed = testing::internal::GetCapturedStdout();
    // The capture also spans the successful call, so that one must print nothing.
    EXPECT_EQ(printed, "qev log: error! file name too long: " + base + ".encx\n");

    testing::internal::CaptureStdout();
    // A null name, one that was not given, passes the length check.
    EXPECT_TRUE(qev_name_ok(nullptr));
    EXPECT_TRUE(qev_name_ok(std::string(255, 'a').c_str()));
    EXPECT_FALSE(qev_name_ok(std::string(256, 'a').c_str()));
    testing::internal::GetCapturedStdout();
}

TEST(FileNames, SameFileByDeviceAndInode) {
    scratch s;
    write_text(s.path("a"), "x");
    // Both files hold the same text, so a comparison by contents would wrongly call them one file.
    write_text(s.path("b"), "x");
    ASSERT_EQ(link(s.path("a").c_str(), s.path("hard").c_str()), 0);
    // The relative target is resolved from the link's own directory, so it means the "a" beside
    // it.
    ASSERT_EQ(symlink("a", s.path("soft").c_str()), 0);
    EXPECT_TRUE(qev_same_file(s.path("a").c_str(), s.path("hard").c_str()));
    EXPECT_TRUE(qev_same_file(s.path("a").c_str(), s.path("soft").c_str()));
    EXPECT_FALSE(qev_same_file(s.path("a").c_str(), s.path("b").c_str()));
    EXPECT_FALSE(qev_same_file(s.path("a").c_str(), s.path("missing").c_str()));
    EXPECT_FALSE(qev_same_file(nullptr, s.path("a").c_str()));
}

TEST(TempFiles, ExclusiveCreationModeAndRemoval) {
    scratch s;
    std::string base = s.path("out");
    std::string made;
    {
        qev_temp_file t;
        ASSERT_TRUE(qev_temp_create(t, "%s.%09d.tp", base.c_str(), true));
        // The name is copied out because t no longer exists when the removal is checked.
        made = t.path;
        EXPECT_EQ(made.rfind(base + ".", 0), 0u);
        // %09d sets a minimum width, so the number may be longer than nine digits.
        EXPECT_GE(made.size(), base.size() + 1 + 9 + 3);
        EXPECT_EQ(made.substr(made.size() - 3), ".tp");
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(qev_write(t.s.f, "abc", 3));
    }
    EXPECT_FALSE(exists(made));

    // A fixed name that exists already fails and is left alone, also as a
    // symbolic link.
    write_text(s.path("out.tmp"), "keep");
    {
        // The inner scope ends t before the file is read again: a creation that failed must not
        // remove a file it did not make.
        qev_temp_file t;
        EXPECT_FALSE(qev_temp_create(t, "%s.tmp", base.c_str(), false));
    }
    EXPECT_EQ(read_text(s.path("out.tmp")), "keep");
    // The link points to nothing yet, so following it would create "target".
    ASSERT_EQ(symlink("target", s.path("link.tmp").c_str()), 0);
    {
        qev_temp_file t;
        EXPECT_FALSE(qev_temp_create(t, "%s.tmp", s.path("link").c_str(), false));
    }
    EXPECT_FALSE(exists(s.path("target")));
    EXPECT_TRUE(exists(s.path("link.tmp")));
}

TEST(PrivateFiles, SecretOutputsGetMode0600) {
    scratch s;
    std::string p = s.path("key");
    write_text(p, "old contents");
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    qev_output o;
    ASSERT_TRUE(qev_output_create(o, p.c_str(), true));
    ASSERT_TRUE(qev_write(o.s.f, "k", 1));
    ASSERT_TRUE(qev_output_commit(o));
    EXPECT_EQ(file_mode(p), 0600);
    EXPECT_EQ(read_text(p), "k");
}

TEST(Inputs, OnlyRegularFilesOpen) {
    scratch s;
    write_text(s.path("f"), "data");
    ASSERT_EQ(symlink("f", s.path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    make_socket(s, "sock");
    EXPECT_TRUE(qev_open(s.path("f").c_str(), "rb"));
    EXPECT_TRUE(qev_open(s.path("link").c_str(), "rb"));
    // None of these may block or read without end.
    for (const std::string& p : {s.path("fifo"), s.path("sock"), std::string("/dev/zero"), s.dir}) {
        EXPECT_FALSE(qev_open(p.c_str(), "rb")) << p;
        EXPECT_FALSE(qev_open(p.c_str(), "rb+")) << p;
    }
    std::vector<uint8_t> got;
    EXPECT_TRUE(qev_read_bounded(s.path("f").c_str(), 4, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "data");
    EXPECT_FALSE(qev_read_bounded(s.path("f").c_str(), 3, got));
    EXPECT_FALSE(qev_read_bounded("/dev/zero", 1 << 20, got));
}

TEST(Outputs, AppearOnlyWhenCommitted) {
    scratch s;
    write_text(s.path("old"), "previous");
    {
        qev_output o;
        ASSERT_TRUE(qev_output_create(o, s.path("old").c_str(), false));
        ASSERT_TRUE(qev_write(o.s.f, "new", 3));
        // Not committed: the temporary goes, the old file stays.
    }
    EXPECT_EQ(read_text(s.path("old")), "previous");
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"old"});

    qev_output o;
    ASSERT_TRUE(qev_output_create(o, s.path("old").c_str(), false));
    EXPECT_EQ(o.temp.substr(0, s.dir.size() + 6), s.dir + "/.qev-");
    ASSERT_TRUE(qev_write(o.s.f, "new", 3));
    ASSERT_TRUE(qev_output_commit(o));
    EXPECT_EQ(read_text(s.path("old")), "new");
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"old"});
    EXPECT_EQ(file_mode(s.path("old")), public_mode());
}

TEST(Outputs, ReplaceASymlinkAndKeepSecretsPrivate) {
    scratch s;
    write_text(s.path("precious"), "keep");
    ASSERT_EQ(symlink("precious", s.path("out").c_str()), 0);
    qev_output a, b;
    ASSERT_TRUE(qev_output_create(a, s.path("out").c_str(), true));
    ASSERT_TRUE(qev_output_create(b, s.path("second").c_str(), false));
    ASSERT_TRUE(qev_write(a.s.f, "secret", 6));
    qev_output* both[] = {&a, &b};
    ASSERT_TRUE(qev_output_commit(both, 2));
    EXPECT_EQ(read_text(s.path("precious")), "keep");
    EXPECT_TRUE(regular_file_at(s.path("out")));
    EXPECT_EQ(file_mode(s.path("out")), 0600);
    EXPECT_EQ(read_text(s.path("out")), "secret");
    EXPECT_EQ(file_size(s.path("second")), 0);
}

TEST(Outputs, RefuseNamesThatAreNoFiles) {
    scratch s;
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(s.path("dir").c_str(), 0700), 0);
    testing::internal::CaptureStdout();
    for (const std::string& p : {s.path("fifo"), s.path("dir"), std::string("/dev/null"), s.path("nodir/x"),
                                 s.path(std::string(256, 'n')), std::string()}) {
        qev_output o;
        EXPECT_FALSE(qev_output_create(o, p.c_str(), false)) << p;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"dir", "fifo"}));
}

TEST(Outputs, SameOutputByFolderEntry) {
    scratch s;
    write_text(s.path("a"), "x");
    ASSERT_EQ(mkdir(s.path("d").c_str(), 0700), 0);
    ASSERT_EQ(symlink("d", s.path("dl").c_str()), 0);
    EXPECT_TRUE(qev_same_output(s.path("a").c_str(), (s.dir + "/./a").c_str()));
    EXPECT_TRUE(qev_same_output(s.path("d/new").c_str(), s.path("dl/new").c_str()));
    EXPECT_FALSE(qev_same_output(s.path("d/new").c_str(), s.path("d/other").c_str()));
    EXPECT_FALSE(qev_same_output(nullptr, s.path("a").c_str()));
}

TEST(TempFiles, NameCheckedAtItsWidestNumber) {
    scratch s;
    // 240 + ".%09d.tp" is 253 characters with nine digits, 254 with ten.
    std::string base = s.dir + "/";
    base += std::string(240 - base.size(), 'b');
    testing::internal::CaptureStdout();
    EXPECT_TRUE(qev_temp_name_ok("%s.%09d.tp", base.c_str(), true));
    std::string longer = base + "bb";
    EXPECT_FALSE(qev_temp_name_ok("%s.%09d.tp", longer.c_str(), true));
    qev_temp_file t;
    EXPECT_FALSE(qev_temp_create(t, "%s.%09d.tp", longer.c_str(), true));
    testing::internal::GetCapturedStdout();
}
