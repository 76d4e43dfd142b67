// rsagen as the built tool, its key files read back independently and by
// openssl, and the base64 helpers.
#include "file_util.h"
#include "key_generation.h"
#include "support.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

// A key file is eight of these records followed by a 264-byte trailer: 8 * 552 = 4416, and 4416 +
// 264 = 4680. Within a record the number starts at byte 0, its count of 32-bit words is at 544 and
// a word the tests expect to be zero is at 548.
constexpr size_t RECORD = 552;
// In record order, so an index into this table is also a record index. The text file test builds
// its expected labels from these strings, so a changed spelling changes what that test demands.
const char* const NAMES[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};

// Lets numbers padded to different widths compare equal: "00010001" becomes "10001". An empty
// string or one of zeros alone becomes "0".
std::string strip_zeros(std::string h) {
    size_t i = h.find_first_not_of('0');
    return i == std::string::npos ? "0" : h.substr(i);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(c));
    return s;
}

// Number i of a binary key file, by its own record's word count, as hex.
std::string record_number(const bytes& file, int i) {
    // The stored count is in words, so 64 means 256 bytes. Reading by the record's own count keeps
    // the filler behind the number out of the result.
    size_t count = 4 * get32(file, i * RECORD + 544);
    bytes be(file.begin() + i * RECORD, file.begin() + i * RECORD + count);
    // Numbers are stored least significant byte first. E is held as 01 00 01 00, reversed to 00 01
    // 00 01, and comes out as "10001".
    std::reverse(be.begin(), be.end());
    return strip_zeros(hex(be));
}

// Keeps record order, which the text and openssl readers follow too, so the three vectors can be
// compared element by element.
std::vector<std::string> binary_numbers(const std::string& path) {
    bytes file = read_file(path);
    std::vector<std::string> v;
    for (int i = 0; i < 8; ++i) v.push_back(record_number(file, i));
    return v;
}

// Reads just the eight "NAME = digits" lines at the top and leaves the banner and C arrays below
// them alone. A shorter file yields a shorter vector, which then fails the comparison.
std::vector<std::string> text_numbers(const std::string& path) {
    std::istringstream in(read_text(path));
    std::vector<std::string> v;
    std::string line;
    for (int i = 0; i < 8 && std::getline(in, line); ++i)
        v.push_back(strip_zeros(lower(line.substr(line.find(" = ") + 3))));
    return v;
}

// The numbers as `openssl rsa -text` prints them.
std::vector<std::string> openssl_numbers(const std::string& pem) {
    run_result r = sh("openssl rsa -in " + quote(pem) + " -text -noout");
    EXPECT_EQ(r.status, 0);
    std::map<std::string, std::string> by_label;
    std::istringstream in(r.out);
    std::string line, label;
    while (std::getline(in, line)) {
        // openssl prints this value on the label's own line as decimal with hex in brackets, such
        // as "65537 (0x10001)". Taking the text between "(0x" and ")" gives "10001".
        if (line.rfind("publicExponent:", 0) == 0) {
            by_label["publicExponent"] = line.substr(line.find("(0x") + 3, line.find(')') - line.find("(0x") - 3);
        } else if (!line.empty() && line[0] != ' ') {
            // An unindented line starts a new label, and the indented lines after it belong to
            // that label until the next one. Headings such as the key size line become labels too,
            // but nobody asks for them.
            label = line.substr(0, line.find(':'));
        } else {
            // Dropping everything but hex digits removes the indentation and the colons between
            // bytes, so a number spread over several lines is joined into one string.
            for (char c : line)
                if (isxdigit(static_cast<unsigned char>(c))) by_label[label] += c;
        }
    }
    std::vector<std::string> v;
    // These are openssl's names in the record order N, E, D, P, Q, DP, DQ, QP. A label that was
    // not found gives an empty string and so "0", which shows up as a mismatch.
    for (const char* l :
         {"modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"})
        v.push_back(strip_zeros(lower(by_label[l])));
    return v;
}

// The base64 lines between a section's boundary lines, decoded by python.
bytes pem_section(const std::string& pem, const std::string& label) {
    // The script also checks the layout: full lines have exactly 64 characters and the last has 1
    // to 64. A missing boundary line or a failed assert ends python with a non-zero status, which
    // the check below reports with the section's label. The bytes come back as hex because the
    // output is captured as text.
    std::string py =
        std::string(python3_path()) +
        " -c 'import base64, sys\n"
        "t = open(sys.argv[1]).read().split(\"\\n\")\n"
        "a = t.index(\"-----BEGIN \" + sys.argv[2] + \"-----\"); b = t.index(\"-----END \" + sys.argv[2] + \"-----\")\n"
        "assert all(len(l) == 64 for l in t[a + 1:b - 1]) and 0 < len(t[b - 1]) <= 64\n"
        "sys.stdout.write(base64.b64decode(\"\".join(t[a + 1:b])).hex())' " +
        quote(pem) + " " + quote(label);
    run_result r = sh(py);
    EXPECT_EQ(r.status, 0) << label;
    return from_hex(r.out);
}


// Values sit at the odd positions, and tests rely on that: index 1 is the --ned value and index 0
// the option itself. The PEM-style file has no option here because its name is the --ned name plus
// ".pem", and callers add --aes themselves.
std::vector<std::string> named_key_args(const std::string& base) {
    return {"--ned", base + ".ned", "--nex", base + ".nex", "--nxd", base + ".nxd", "--txt", base + ".txt"};
}

// Takes its own copy of the list, so a caller's table of cases is not changed by putting the
// command in front.
std::vector<std::string> rsagen_args(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "--rsagen");
    return extra;
}

}  // namespace

TEST(Rsagen, NoOptionsWritesSixFilesUnderDateTimeNames) {
    scratch s;
    run_result r = tool({"--rsagen"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> files = list_dir(s.dir);
    ASSERT_EQ(files.size(), 6u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0], m, std::regex(R"((\d{14})\.qev_aes_key\.aes)"))) << files[0];
    const std::string stamp = m[1];
    const std::vector<std::string> expected = {
        stamp + ".qev_aes_key.aes",         stamp + ".qev_rsa_key_all_NED.k2a", stamp + ".qev_rsa_key_all_NED.k2a.pem",
        stamp + ".qev_rsa_key_all_TXT.txt", stamp + ".qev_rsa_key_prv_NXD.k2d", stamp + ".qev_rsa_key_pub_NEX.k2e",
    };
    EXPECT_EQ(files, expected);
    EXPECT_EQ(file_size(s.path(expected[0])), 32);
    for (int i : {1, 4, 5}) EXPECT_EQ(file_size(s.path(expected[i])), 4680);
    // Private key material is for the owner only; the public key is not.
    for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(file_mode(s.path(expected[i])), 0600) << expected[i];
    EXPECT_NE(file_mode(s.path(expected[5])), 0600);

    std::string pem = read_text(s.path(expected[2]));
    EXPECT_EQ(pem.find("AES KEY"), std::string::npos);
    EXPECT_NE(pem.find("-----BEGIN TOLVANE HELP INFO-----\nTolvane RSA2048[E=0x10001] key file\nFile : " + expected[2] +
                       "\nDate : "),
              std::string::npos);
    EXPECT_EQ(binary_numbers(s.path(expected[1])), text_numbers(s.path(expected[3])));
}

TEST(Rsagen, DefaultNamesNeverReplaceAFile) {
    // Date-time names are made up by the run: the set is linked in only
    // where no file stands (a second run in the same second must not
    // overwrite the first run's keys), and a taken name undoes the set.
    scratch s;
    write_text(s.path("taken.k1a"), "keep");
    qev_output given, made_up, taken;
    ASSERT_TRUE(qev_output_create(given, s.path("given.k1a").c_str(), true));
    ASSERT_TRUE(qev_output_create(made_up, s.path("free.k1e").c_str(), false));
    ASSERT_TRUE(qev_output_create(taken, s.path("taken.k1a").c_str(), true));
    made_up.keep_existing = taken.keep_existing = true;
    qev_output* set[] = {&given, &made_up, &taken};
    EXPECT_FALSE(qev_output_commit(set, 3));
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"taken.k1a"});
    EXPECT_EQ(read_text(s.path("taken.k1a")), "keep");

    qev_output again, free_name;
    ASSERT_TRUE(qev_output_create(again, s.path("given.k1a").c_str(), true));
    ASSERT_TRUE(qev_output_create(free_name, s.path("free.k1e").c_str(), false));
    free_name.keep_existing = true;
    qev_output* ok[] = {&again, &free_name};
    EXPECT_TRUE(qev_output_commit(ok, 2));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"free.k1e", "given.k1a", "taken.k1a"}));
    EXPECT_EQ(file_mode(s.path("given.k1a")), 0600);
    EXPECT_EQ(file_mode(s.path("free.k1e")), public_mode());
}

TEST(Rsagen, RefusesLengthAndExponentBeforeAnyFile) {
    scratch s;
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages show how the values are parsed. "abc" counts as length 0, and the exponent is
    // read as hex even without a prefix, so "65537" is refused as 0x65537 although decimal 65537
    // is the default E.
    const refusal cases[] = {
        {{"--keylen", "3072"},
         "qev log : Illegal RSA key size [3072]!\n\tRecommend key length :  1024, 2048 or 4096!\n"},
        {{"--keylen", "abc"}, "qev log : Illegal RSA key size [0]!\n\tRecommend key length :  1024, 2048 or 4096!\n"},
        {{"--exp", "65537"},
         "qev log : Illegal exponent for RSA key [0x65537]!\n\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n"},
        {{"--exp", "0x10003", "--keylen", "1024"},
         "qev log : Illegal exponent for RSA key [0x10003]!\n\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n"},
    };
    for (const refusal& c : cases) {
        run_result r = tool(rsagen_args(c.args), s.dir);
        EXPECT_EQ(r.status, 11957 % 256) << c.args[1];
        EXPECT_EQ(r.out, c.message + fail_line("rsagen", 11957));
        EXPECT_TRUE(list_dir(s.dir).empty()) << c.args[1];
    }
}

// Ties the four forms of a shared key together, with the binary full key as the reference the text
// file and openssl's reading are compared to.
TEST(Rsagen, SharedKeysAgreeWithOpenssl) {
    // Keys of every size: the PEM-style file's RSA section passes openssl's
    // check, and its numbers are those of the binary and text files.
    for (const char* key : {"rsa1024", "rsa2048_a", "rsa4096"}) {
        std::string k = key;
        run_result check = sh("openssl rsa -check -noout -in " + quote(test_key(k + ".pem")));
        EXPECT_EQ(check.out, "RSA key ok\n") << key;
        std::vector<std::string> binary = binary_numbers(test_key(k + ".ned"));
        EXPECT_EQ(openssl_numbers(test_key(k + ".pem")), binary) << key;
        EXPECT_EQ(text_numbers(test_key(k + ".txt")), binary) << key;
        EXPECT_EQ(binary[1], "10001");
        // The AES section: the AES key file's bytes, then 64 zero bytes.
        bytes aes = read_file(test_key(k + ".aes"));
        ASSERT_EQ(aes.size(), 32u);
        // Growing the 32 key bytes to 96 appends the 64 zero bytes the section is expected to
        // hold.
        aes.resize(96, 0);
        EXPECT_EQ(pem_section(test_key(k + ".pem"), "AES KEY"), aes) << key;
        std::string bits = k == "rsa1024" ? "1024" : k == "rsa4096" ? "4096" : "2048";
        EXPECT_NE(read_text(test_key(k + ".pem"))
                      .find("Tolvane RSA" + bits + "[E=0x10001] and AES key file\nFile : " + k + ".ned.pem\n"),
                  std::string::npos)
            << key;
    }
}

TEST(Rsagen, RecordsTrailersAndRandomRecord) {
    bytes full = read_file(test_key("rsa2048_a.ned")), pub = read_file(test_key("rsa2048_a.nex")),
          prv = read_file(test_key("rsa2048_a.nxd"));
    ASSERT_EQ(full.size(), 4680u);
    // 2048 bits are 64 words of 32 bits. The read lengths worked out below are derived from this
    // count.
    const uint32_t n_words = get32(full, 544);
    EXPECT_EQ(n_words, 64u);
    for (int i = 0; i < 8; ++i) {
        const size_t at = i * RECORD;
        const uint32_t c = get32(full, at + 544);
        // The number's byte length decides the count.
        size_t len = 4 * c;
        while (len > 0 && full[at + len - 1] == 0) --len;
        EXPECT_EQ(c, (len + 3) / 4) << NAMES[i];
        // Zero from the number's end up to what the loader reads for it.
        size_t loader = i == 1 ? 4 : (i == 0 || i == 2) ? 4 * n_words : 4 * (n_words / 2);
        for (size_t b = len; b < std::max<size_t>(loader, 4 * c); ++b)
            ASSERT_EQ(full[at + b], 0) << NAMES[i] << " " << b;
        // Random filler behind it.
        bytes filler(full.begin() + at + std::max<size_t>(loader, 4 * c), full.begin() + at + 544);
        // Random bytes cannot be predicted, so the test just demands that they are not all zero.
        // The range ends at 544, where the count begins.
        EXPECT_NE(filler, bytes(filler.size(), 0)) << NAMES[i];
        EXPECT_EQ(get32(full, at + 548), 0u) << NAMES[i];
    }
    // The public key: N, E, then one random record six times; the private
    // key has that record in place of E.
    bytes r(pub.begin() + 2 * RECORD, pub.begin() + 3 * RECORD);
    // The random record claims 64 words like N does, so its count gives no hint that it holds no
    // key number.
    EXPECT_EQ(get32(r, 544), 64u);
    // With r for the random record, the public file must read N, E, r, r, r, r, r, r and the
    // private file N, r, D, P, Q, DP, DQ, QP.
    for (int i = 0; i < 8; ++i) {
        bytes rec_full(full.begin() + i * RECORD, full.begin() + (i + 1) * RECORD);
        bytes rec_pub(pub.begin() + i * RECORD, pub.begin() + (i + 1) * RECORD);
        bytes rec_prv(prv.begin() + i * RECORD, prv.begin() + (i + 1) * RECORD);
        EXPECT_EQ(rec_pub, i < 2 ? rec_full : r) << NAMES[i];
        EXPECT_EQ(rec_prv, i == 1 ? r : rec_full) << NAMES[i];
    }
    // Trailers: the path, a zero byte, the tag, a zero byte.
    auto trailer_text = [](const bytes& f) {
        std::string t(f.begin() + 4416, f.end());
        std::string path = t.substr(0, t.find('\0'));
        std::string rest = t.substr(path.size() + 1);
        return path + "|" + rest.substr(0, rest.find('\0'));
    };
    EXPECT_EQ(trailer_text(full), "rsa2048_a.ned|@@@@RSA2048#E10001@qev_rsa_key_all_NED@@@@");
    EXPECT_EQ(trailer_text(pub), "rsa2048_a.nex|@@@@RSA2048#E10001@qev_rsa_key_pub_NEX@@@@");
    // The private file's tag carries no exponent, in line with the random record that stands in
    // place of E.
    EXPECT_EQ(trailer_text(prv), "rsa2048_a.nxd|@@@@RSA2048@qev_rsa_key_prv_NXD@@@@");
}

// Rebuilds the text file from the binary records and compares it byte for byte up to the creation
// time, so a change in spacing, letter case or line breaks fails here.
TEST(Rsagen, TextFileFromTheFullKeyRecords) {
    bytes full = read_file(test_key("rsa1024.ned"));
    std::string text = read_text(test_key("rsa1024.txt"));
    const std::string hashes(128, '#');
    const std::string banner =
        "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this file! Otherwise some uncorrectable "
        "error will come!\n#\n";
    std::string expected, arrays;
    for (int i = 0; i < 8; ++i) {
        size_t count = 4 * get32(full, i * RECORD + 544);
        std::string digits, items = "\n";
        for (size_t j = 0; j < count; ++j) {
            char item[8];
            // Text shows the most significant byte first while the record stores it last, so the
            // index runs down from count - 1 to 0.
            uint8_t b = full[i * RECORD + count - 1 - j];
            snprintf(item, sizeof item, "%02X", b);
            digits += item;
            items += "0x" + std::string(item) + ",";
            // Sixteen bytes to a line. N of a 1024-bit key has 128 bytes and fills eight lines,
            // while the four bytes of E never reach a break and the closing brace follows on the
            // same line.
            if ((j + 1) % 16 == 0) items += "\n";
        }
        expected += std::string(NAMES[i]) + " = " + digits + "\n";
        arrays += "\nunsigned char key_" + std::string(NAMES[i]) + "[] = {" + items + "};\n";
    }
    const std::string block = "\n\n" + hashes + banner + hashes + "\n\n";
    expected += block + arrays + block + "FILE : rsa1024.txt\n\nTolvane RSA1024[E=0x10001] key file\n\ncreated on ";
    // Has to stop the test when the file is short, because the later substr throws if its start
    // lies beyond the end of the text.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    // The time of creation is not known here, so its form alone is checked, along with the fact
    // that nothing follows it.
    EXPECT_TRUE(std::regex_match(text.substr(expected.size()), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\n)")));
    // The E line of a 0x10001 key carries four bytes.
    EXPECT_NE(text.find("\nE = 00010001\n"), std::string::npos);
}

TEST(Rsagen, ExponentsGivenNamesAndTheAesSection) {
    scratch s;
    struct exp_case {
        const char* option;
        const char* e_line;
        const char* tag;
        const char* der_e;  // E as the DER encoding writes it
    };
    // E is padded differently in each place. For 3 the text line has eight digits, the tag four
    // ("E0003") and the DER integer three bytes (00 00 03), while the help text says plain 0x3.
    const exp_case cases[] = {
        {"3", "E = 00000003", "@@@@RSA1024#E0003@qev_rsa_key_all_NED@@@@", "0203000003"},
        {"0x1374B", "E = 0001374B", "@@@@RSA1024#E1374B@qev_rsa_key_all_NED@@@@", "020301374b"},
    };
    for (const exp_case& c : cases) {
        std::vector<std::string> args = named_key_args("k");
        // --k and --n are abbreviations of keylen and ned (the first they begin).
        args.insert(args.end(), {"--exp", c.option, "--k", "1024", "--aes", "k.aes"});
        args[0] = "--n";
        run_result r = tool(rsagen_args(args), s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(read_text(s.path("k.txt")).find(std::string("\n") + c.e_line + "\n"), std::string::npos);
        bytes full = read_file(s.path("k.ned"));
        // The 6 covers "k.ned", five characters, and the zero byte after it. The tag's own
        // terminator is left out.
        std::string trailer(full.begin() + 4416, full.begin() + 4416 + 6 + strlen(c.tag));
        EXPECT_EQ(trailer, std::string("k.ned") + '\0' + c.tag);

        // Version 0, then N over 128 bytes with its zero byte (top bit set), then E.
        bytes der = pem_section(s.path("k.ned.pem"), "RSA PRIVATE KEY");
        // The checks below read up to byte 11 + 128 + 5 = 144, so a shorter section must end the
        // test first.
        ASSERT_GT(der.size(), 150u);
        // The first four bytes are the outer sequence header. Then 02 01 00 is version 0, and 02
        // 81 81 00 opens an integer of 129 bytes: the zero byte and the 128 bytes of N.
        EXPECT_EQ(hex(bytes(der.begin() + 4, der.begin() + 11)), "02010002818100");
        EXPECT_EQ(hex(bytes(der.begin() + 11 + 128, der.begin() + 11 + 128 + 5)), c.der_e);
        // Bytes 2 and 3 hold the sequence's length, high byte first. Adding the four header bytes
        // must give the whole section, so nothing trails the key.
        EXPECT_EQ(size_t{der[2]} * 256 + der[3] + 4, der.size());
        EXPECT_EQ(sh("openssl rsa -check -noout -in k.ned.pem", s.dir).out, "RSA key ok\n");

        std::string pem = read_text(s.path("k.ned.pem"));
        std::string help = std::string("Tolvane RSA1024[E=0x") + (c.option[0] == '3' ? "3" : "1374B") +
                           "] and AES key file\nFile : k.ned.pem\n";
        EXPECT_NE(pem.find(help), std::string::npos) << pem;
        bytes aes = read_file(s.path("k.aes"));
        aes.resize(96, 0);
        EXPECT_EQ(pem_section(s.path("k.ned.pem"), "AES KEY"), aes);
        // The tool must also accept its own pair of files, in addition to openssl accepting the
        // key.
        EXPECT_EQ(sh(std::string(tool_path()) + " --rsacheck --rsakey k.ned --pemkey k.ned.pem", s.dir).status, 0);
    }
}

TEST(Rsagen, GivenNamesAreReplacedAndMadePrivate) {
    scratch s;
    for (const char* f : {"k.ned", "k.nxd", "k.txt", "k.ned.pem", "k.aes"}) {
        write_text(s.path(f), std::string(9000, 'x'));
        chmod(s.path(f).c_str(), 0644);
    }
    // A symlink at an output name is replaced, never written through.
    write_text(s.path("precious"), "keep me");
    ASSERT_EQ(symlink("precious", s.path("k.nex").c_str()), 0);
    std::vector<std::string> args = named_key_args("k");
    args.insert(args.end(), {"--keylen", "1024", "--aes", "k.aes"});
    run_result r = tool(rsagen_args(args), s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"k.ned", "k.nxd", "k.txt", "k.ned.pem", "k.aes"}) EXPECT_EQ(file_mode(s.path(f)), 0600) << f;
    EXPECT_EQ(file_mode(s.path("k.nex")), public_mode());
    EXPECT_TRUE(regular_file_at(s.path("k.nex")));
    EXPECT_EQ(read_text(s.path("precious")), "keep me");
    EXPECT_EQ(file_size(s.path("k.nex")), 4680);
    EXPECT_EQ(file_size(s.path("k.aes")), 32);
    EXPECT_EQ(list_dir(s.dir).size(), 7u);
    EXPECT_EQ(sh(std::string(tool_path()) + " --rsacheck --rsakey k.ned --pemkey k.ned.pem", s.dir).status, 0);
}

TEST(Rsagen, LongPathStaysInsideTheTrailer) {
    scratch s;
    const std::string dir = std::string(120, 'd') + "/" + std::string(100, 'e');
    ASSERT_EQ(sh("mkdir -p " + dir, s.dir).status, 0);
    const std::string ned = dir + "/" + std::string(10, 'k');  // 231 characters
    std::vector<std::string> args = named_key_args("k");
    args[1] = ned;
    args.insert(args.end(), {"--keylen", "1024", "--aes", "k.aes"});
    run_result r = tool(rsagen_args(args), s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    bytes full = read_file(s.path(ned));
    ASSERT_EQ(full.size(), 4680u);
    const std::string tag = "@@@@RSA1024#E10001@qev_rsa_key_all_NED@@@@";
    std::string trailer(full.begin() + 4416, full.end());
    EXPECT_EQ(trailer.substr(0, 264 - tag.size() - 2), ned.substr(0, 264 - tag.size() - 2));
    EXPECT_EQ(trailer.substr(264 - tag.size() - 2, tag.size() + 2), std::string(1, '\0') + tag + '\0');
    EXPECT_TRUE(exists(s.path(ned + ".pem")));
    // The longest full-key name whose ".pem" name still fits (252 is refused below).
    args[1] = std::string(251, 'n');
    ASSERT_EQ(tool(rsagen_args(args), s.dir).status, 0);
    EXPECT_NE(read_text(s.path(args[1] + ".pem")).find("\nFile : " + args[1] + ".pem\n"), std::string::npos);
}

TEST(Rsagen, OutputsThatCannotBeMadeOrWrittenLeaveTheFolderAsItWas) {
    struct out_case {
        const char* what;
        std::vector<std::string> change;  // option, value
        std::string message;
        int code;
        long long file_limit;  // 0: none
    };
    const std::string long_name(252, 'n');
    const out_case cases[] = {
        {"AES key file", {"--aes", "none/k.aes"}, "File open error: none/k.aes\n", 11957, 0},
        {"PEM-style file over a folder", {"--ned", "p.ned"}, "File open error: p.ned.pem\n", 11957, 0},
        {"text file", {"--txt", "none/k.txt"}, "File open error: none/k.txt\n", 11957, 0},
        {"device", {"--nex", "/dev/null"}, "File open error: /dev/null\n", 11957, 0},
        {"two outputs, one file", {"--nxd", "k.ned"}, "File open error: k.ned\n", 11957, 0},
        {"AES key file over the text file", {"--aes", "./k.txt"}, "File open error: ./k.txt\n", 11957, 0},
        {"AES key file over the PEM-style file", {"--aes", "k.ned.pem"}, "File open error: k.ned.pem\n", 11957, 0},
        {"a hard link to another output", {"--nex", "hard"}, "File open error: hard\n", 11957, 0},
        {"name too long",
         {"--txt", long_name + "long"},
         "qev log: error! file name too long: " + long_name + "long\n",
         11957,
         0},
        {"PEM name too long", {"--ned", long_name}, "qev log: error! file name too long: " + long_name + ".pem\n",
         11957, 0},
        // The text file of a 1024-bit key is the one file beyond 5000 bytes.
        {"late write", {}, "File write error: k.txt\n", 12101, 5000},
    };
    for (const out_case& c : cases) {
        scratch s;
        ASSERT_EQ(sh("mkdir p.ned.pem", s.dir).status, 0);
        // Earlier keys under the names: they stay as they were.
        for (const char* f : {"k.ned", "k.txt", "k.ned.pem"}) write_text(s.path(f), std::string("old ") + f);
        write_text(s.path("precious"), "keep me");
        ASSERT_EQ(symlink("precious", s.path("k.nex").c_str()), 0);
        ASSERT_EQ(link(s.path("k.ned").c_str(), s.path("hard").c_str()), 0);
        std::vector<std::string> args = named_key_args("k");
        args.insert(args.end(), {"--keylen", "1024", "--aes", "k.aes"});
        args.insert(args.end(), c.change.begin(), c.change.end());
        const folder_state before = snapshot(s);
        run_result r = c.file_limit ? tool_with_file_limit(c.file_limit, rsagen_args(args), s.dir)
                                    : tool(rsagen_args(args), s.dir);
        EXPECT_EQ(r.status, c.code % 256) << c.what;
        EXPECT_EQ(r.out, c.message + fail_line("rsagen", c.code)) << c.what;
        EXPECT_EQ(changes_since(s, before), "") << c.what;
    }
}

// Encrypt ends its text with a zero byte and returns nothing the test uses. Decrypt returns the
// number of bytes decoded, not counting the zero byte it puts after them, so its buffer needs one
// byte extra.
TEST(Base64, RfcVectorsAndRoundTrip) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, coded] : vectors) {
        char out[32];
        Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out);
        EXPECT_EQ(std::string(out), coded);
        uint8_t back[32];
        // Filled with a non-zero value so that the zero byte found at back[n] must have been
        // written by Decrypt.
        memset(back, 0xAA, sizeof back);
        size_t n = Decrypt(coded.data(), coded.size(), back);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), plain);
        EXPECT_EQ(back[n], 0) << "a zero byte follows the output";
    }
    // Steps of 7 pass through all three remainders by 3 (1, 8, 15, ...), so two, one and no
    // padding characters are covered.
    for (size_t len = 1; len < 200; len += 7) {
        bytes data = pattern_bytes(len, static_cast<uint32_t>(len));
        // Four characters for every started group of three bytes, plus the terminator: 8 bytes
        // give 4 * 3 + 1 = 13. Going back, 12 characters need 3 * 3 + 1 = 10 bytes of room though
        // just 8 are data.
        std::vector<char> text(4 * ((len + 2) / 3) + 1);
        Encrypt(data.data(), len, text.data());
        bytes back(3 * (strlen(text.data()) / 4) + 1);
        ASSERT_EQ(Decrypt(text.data(), strlen(text.data()), back.data()), len);
        back.resize(len);
        EXPECT_EQ(back, data);
    }
    // Padding gets 64, one above the largest real digit value, so it can be told apart from a
    // digit.
    EXPECT_EQ(B64_offset[static_cast<uint8_t>('=')], 64);
    EXPECT_EQ(B64_offset[static_cast<uint8_t>('/')], 63);
}

TEST(Rsagen, RecordIsZeroUpToWhatTheLoaderReads) {
    // A number 5 bytes long, in a record whose loader reads 256 bytes: no
    // filler below byte 256, or the loader would read it as part of the number.
    mbedtls_mpi x;
    mbedtls_mpi_init(&x);
    ASSERT_EQ(mbedtls_mpi_read_string(&x, 16, "0A0B0C0D0E"), 0);
    // 256 makes the loader's length decide where the zeros end. With 0 the number's own size
    // decides: 5 bytes round up to two words, so zeros end at byte 8.
    for (size_t loader : {size_t{256}, size_t{0}}) {
        // The 0xEE fill makes sure that the zeros found later were written by the function and
        // were not there before.
        bytes rec(RECORD, 0xEE);
        qev_build_key_record(&x, loader, rec.data());
        EXPECT_EQ(hex(bytes(rec.begin(), rec.begin() + 5)), "0e0d0c0b0a");
        const size_t zero_end = std::max<size_t>(loader, 8);  // at least the two counted words
        EXPECT_EQ(bytes(rec.begin() + 5, rec.begin() + zero_end), bytes(zero_end - 5, 0)) << loader;
        EXPECT_NE(bytes(rec.begin() + zero_end, rec.begin() + 544), bytes(544 - zero_end, 0)) << loader;
        EXPECT_EQ(get32(rec, 544), 2u);
        EXPECT_EQ(get32(rec, 548), 0u);
    }
    mbedtls_mpi_free(&x);
}
