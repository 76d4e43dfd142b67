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

TEST(PrivateFiles, CreatedAndRewrittenWithMode0600) {
    scratch s;
    std::string p = s.path("key");
    write_text(p, "old contents");
    // Opening an existing file does not change its mode, so the function has to tighten 0644
    // itself.
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    qev_stream f = qev_create_private(p.c_str());
    ASSERT_TRUE(f);
    ASSERT_TRUE(qev_write(f.f, "k", 1));
    // Closing first brings the buffered byte into the file before it is read back.
    ASSERT_TRUE(qev_close(f));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(p), "k");
}
