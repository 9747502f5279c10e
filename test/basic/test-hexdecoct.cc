// Tests for the digit helpers and the hexadecimal, base32hex and base64 encoders and decoders.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "death-text.h"
#include "hexdecoct.h"
#include "missing-peer.h"
#include "poisoned.h"

namespace {

// Every character of the alphabet maps to its index and back; every other byte is refused.
void check_alphabet(const std::string &alphabet, char (*to)(int), int (*from)(char)) {
        // For the ten decimal digits the wrap checked below is a remainder and not a bit mask: 13
        // has to print as '3', just as 3 does.
        for (size_t i = 0; i < alphabet.size(); i++) {
                EXPECT_EQ(to((int) i), alphabet[i]) << i;
                EXPECT_EQ(from(alphabet[i]), (int) i) << alphabet[i];
                // Only the low bits count.
                EXPECT_EQ(to((int) (i + alphabet.size())), alphabet[i]) << i;
        }
        // The range covers each value a char can hold, whether char is signed or not. NUL is among
        // them: the alphabet string does not contain its own terminator, so find() misses it and
        // the decoder has to refuse it.
        for (int c = -128; c < 128; c++) {
                if (alphabet.find((char) c) == std::string::npos) {
                        EXPECT_EQ(from((char) c), -EINVAL) << c;
                }
        }
}

} // namespace

TEST(HexDecOct, Digits) {
        check_alphabet("01234567", octchar, unoctchar);
        check_alphabet("0123456789", decchar, undecchar);
        check_alphabet("0123456789ABCDEFGHIJKLMNOPQRSTUV", base32hexchar, unbase32hexchar);

        // Hexadecimal output is lower case; input takes either case.
        for (int i = 0; i < 16; i++) {
                // check_alphabet() does not fit hexadecimal, because it would demand -EINVAL for
                // 'A' to 'F', which unhexchar() has to accept.
                EXPECT_EQ(hexchar(i), "0123456789abcdef"[i]);
                EXPECT_EQ(hexchar(i + 16), "0123456789abcdef"[i]);
                EXPECT_EQ(unhexchar("0123456789abcdef"[i]), i);
                EXPECT_EQ(unhexchar("0123456789ABCDEF"[i]), i);
        }
        // Where char is signed, 0xe9 is negative, so a range check or table lookup has to cope
        // with values below zero. 'g' and 'G' are the first letters past the digits in either
        // case.
        for (char c : {'g', 'G', ' ', '\0', (char) 0xe9})
                EXPECT_EQ(unhexchar(c), -EINVAL);

        // A negative number still gives a digit.
        EXPECT_EQ(decchar(-7), '7');
        // In two's complement -1 has every bit set, so its low three bits give 7. In the decimal
        // case above, -7 % 10 is -7 in C++, and the digit comes from its magnitude.
        EXPECT_EQ(octchar(-1), '7');
}

TEST(HexDecOct, Base64Digits) {
        const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string urlsafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // The two alphabets differ only at 62 ('+' or '-') and 63 ('/' or '_'). There are two
        // encoders but a single decoder, which takes both spellings.
        for (int i = 0; i < 64; i++) {
                EXPECT_EQ(base64char(i), standard[i]);
                EXPECT_EQ(urlsafe_base64char(i), urlsafe[i]);
                EXPECT_EQ(base64char(i + 64), standard[i]);
                EXPECT_EQ(unbase64char(standard[i]), i);
                EXPECT_EQ(unbase64char(urlsafe[i]), i);
        }
        for (char c : {'=', ' ', '\0', '.', (char) 0xff})
                EXPECT_EQ(unbase64char(c), -EINVAL) << c;
}

// Whole-buffer encoders and decoders, checked against the coreutils encoders on the same inputs.
namespace {

using vxtest::assertion_failed;

// The buffers wrapped here are released with free(), so the default delete of unique_ptr would not
// match how they were allocated. A null Buf is fine, since unique_ptr does not call its deleter
// then.
struct FreeDeleter {
        void operator()(void *p) const { free(p); }
};
using Buf = std::unique_ptr<char, FreeDeleter>;

// Runs a coreutils filter on `input`; nullopt when the program is not installed.
std::optional<std::string> run_peer(std::vector<std::string> argv, const std::string &input) {
        // The input goes into a memory file, not a pipe, so all of it is in place before the child
        // starts. With two pipes, parent and child could each block on a full one.
        int in = memfd_create("peer-input", MFD_CLOEXEC);
        if (in < 0)
                throw std::runtime_error("memfd_create failed");
        // The child's descriptor 0 will be a duplicate that shares this file offset. Without the
        // seek back to 0 the peer would start at the end and read nothing.
        if (write(in, input.data(), input.size()) != (ssize_t) input.size() || lseek(in, 0, SEEK_SET) != 0)
                throw std::runtime_error("writing the peer's input failed");
        // p[0] is the end read here and p[1] the child's standard output. Close-on-exec keeps the
        // original descriptors out of the peer, while the copies that dup2 makes on 0 and 1 stay
        // open across the exec.
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                throw std::runtime_error("pipe2 failed");

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        // These pointers refer into the strings of argv, which is taken by value so that data() is
        // writable. The strings must neither change nor go away before posix_spawnp() returns.
        std::vector<char *> args;
        for (auto &a : argv)
                args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid;
        // posix_spawnp() searches PATH and returns the error number directly, so r is tested and
        // not errno.
        int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in);
        // The parent's copy of the write end has to be closed before the read loop. While it is
        // open the pipe still has a writer, and read() would block instead of reporting end of
        // file.
        close(p[1]);
        // No child exists on this path, so there is nothing to wait for. Only ENOENT counts as
        // "not installed"; any other spawn error throws, so that it can't pass for a missing
        // program.
        if (r != 0) {
                close(p[0]);
                if (r == ENOENT)
                        return std::nullopt;
                throw std::runtime_error("posix_spawnp failed");
        }

        std::string output;
        char buf[4096];
        ssize_t n;
        // The output is drained before waitpid(). A peer that writes more than the pipe holds
        // would block, and waiting for it first would never end.
        while ((n = read(p[0], buf, sizeof buf)) > 0)
                output.append(buf, (size_t) n);
        close(p[0]);
        int status;
        // A peer that exits with a non-zero status or dies from a signal throws, so partial output
        // is never taken as a reference.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                throw std::runtime_error(argv[0] + " failed");
        return output;
}

// coreutils ends non-empty output with a line feed; the encoders here do not.
std::string peer_encode(std::vector<std::string> argv, const std::string &input) {
        auto out = run_peer(std::move(argv), input);
        if (!out)
                throw std::runtime_error("peer missing");
        // At most one line feed is dropped, so those between wrapped lines stay. The emptiness
        // test comes first because back() on an empty string is undefined.
        if (!out->empty() && out->back() == '\n')
                out->pop_back();
        return *out;
}

// The && tests whether each optional holds a value, not whether its text is empty. A program that
// is present but fails makes run_peer() throw.
bool peers_installed() {
        return run_peer({"base64", "--version"}, "") && run_peer({"basenc", "--version"}, "");
}

// Empty, 1 to 7 bytes (every remainder of both group sizes), every byte value, and long inputs
// that wrap many lines.
std::vector<std::string> sample_inputs() {
        std::vector<std::string> v{""};
        // The length is passed explicitly because the second byte is NUL: from the pointer alone,
        // the string would end after "\xff" for every n.
        for (size_t n = 1; n <= 7; n++)
                v.push_back(std::string("\xff\x00\x80\x7f\x01\xfe\x55", n));
        std::string all;
        for (int c = 0; c < 256; c++)
                all += (char) c;
        v.push_back(all);
        std::string noise;
        // The fixed non-zero seed gives the same bytes on each run, so a failure can be repeated.
        // Zero would not work, as shifts and xors of zero stay zero.
        uint32_t x = 2463534242u;
        // 4099 is 3 * 1366 + 1 and 5 * 819 + 4, so both group sizes end in a partial group. The
        // 1000-byte prefix leaves 1 byte over for base64 and none for base32hex.
        for (size_t i = 0; i < 4099; i++) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                noise += (char) (x >> 24);
        }
        v.push_back(noise);
        v.push_back(noise.substr(0, 1000));
        return v;
}

// The cast to unsigned char is needed because tolower() is undefined for negative values other
// than EOF.
std::string lower(std::string s) {
        for (auto &c : s)
                c = (char) tolower((unsigned char) c);
        return s;
}

std::string upper(std::string s) {
        for (auto &c : s)
                c = (char) toupper((unsigned char) c);
        return s;
}

// Removing every trailing '=' loses no data, since '=' is in none of the alphabets: "CO======"
// becomes "CO".
std::string strip_padding(std::string s) {
        while (!s.empty() && s.back() == '=')
                s.pop_back();
        return s;
}

// Decoder result: the data, or the error.
struct Decoded {
        // Zero on success, or a negative errno value. On failure data stays empty, so the case
        // tables can compare both fields on every row.
        int r;
        std::string data;
};

// Runs one decoder call and checks what all the decoders share. f receives the two output pointers
// and returns the decoder's result; the unhex(), unbase32() and unbase64() wrappers differ only in
// the call they pass in.
template <class F>
Decoded decode(F f) {
        vxtest::Poisoned<void *> pmem;
        vxtest::Poisoned<size_t> psize;
        int r = f(pmem.put(), psize.put());
        if (r < 0) {
                // Nothing is stored on failure.
                EXPECT_TRUE(pmem.untouched());
                EXPECT_TRUE(psize.untouched());
                return {r, {}};
        }
        // The outputs are taken only once the call is known to have succeeded. The pointer must be
        // non-null even for empty data, because the terminator at index size still needs a byte,
        // and Buf owns the memory from here on.
        void *mem = pmem.take();
        size_t size = psize.take();
        EXPECT_NE(mem, nullptr);
        Buf b(static_cast<char *>(mem));
        EXPECT_EQ(b.get()[size], '\0') << "decoded data is NUL-terminated";
        return {r, std::string(b.get(), size)};
}

// Passing s.size() instead of SIZE_MAX lets a test put a NUL inside the text without cutting it
// short there.
Decoded unhex(const std::string &s, bool secure = false) {
        return decode([&](void **m, size_t *l) { return unhexmem_full(s.data(), s.size(), secure, m, l); });
}
Decoded unbase32(const std::string &s, bool padding) {
        return decode([&](void **m, size_t *l) { return unbase32hexmem(s.data(), s.size(), padding, m, l); });
}
Decoded unbase64(const std::string &s, bool secure = false) {
        return decode([&](void **m, size_t *l) { return unbase64mem_full(s.data(), s.size(), secure, m, l); });
}

// The default width of SIZE_MAX gives a single line, which is what the peers print with "-w 0".
std::string b64(const std::string &in, size_t line_break = SIZE_MAX) {
        vxtest::Poisoned<char *> ps;
        ssize_t n = base64mem_full(in.data(), in.size(), line_break, ps.put());
        if (n < 0)
                throw std::runtime_error("base64mem_full failed");
        char *s = ps.take();
        Buf b(s);
        // The returned length counts line feeds but not the terminator: "abcd" at width 4 gives
        // "YWJj\nZA==", which is 9.
        EXPECT_EQ((size_t) n, strlen(s));
        return std::string(s, (size_t) n);
}

std::string b32(const std::string &in, bool padding) {
        Buf b(base32hexmem(in.data(), in.size(), padding));
        if (!b)
                throw std::runtime_error("base32hexmem failed");
        // The returned string is built from the pointer before b goes out of scope and frees it.
        return b.get();
}

std::string hex(const std::string &in) {
        Buf b(hexmem(in.data(), in.size()));
        if (!b)
                throw std::runtime_error("hexmem failed");
        return b.get();
}

// Tests on this fixture dereference the result of run_peer() without looking, so they rely on
// SetUp() having found both programs.
class Peer : public testing::Test {
      protected:
        void SetUp() override {
                if (!peers_installed())
                        VX_SKIP_MISSING_PEER() << "coreutils base64/basenc not installed";
        }
};

} // namespace

TEST_F(Peer, EncodersMatchCoreutils) {
        for (const auto &in : sample_inputs()) {
                SCOPED_TRACE("input of " + std::to_string(in.size()) + " bytes");

                std::string ref64 = peer_encode({"base64", "-w", "0"}, in);
                EXPECT_EQ(b64(in), ref64);
                // Width 1 breaks after every symbol, and 3 does not divide the group of 4, so
                // breaks fall inside groups and between padding signs. 4, 64 and 76 are multiples
                // of 4 and break between groups.
                for (size_t w : {1, 3, 4, 64, 76})
                        EXPECT_EQ(b64(in, w), peer_encode({"base64", "-w", std::to_string(w)}, in)) << "width " << w;

                std::string ref32 = peer_encode({"basenc", "--base32hex", "-w", "0"}, in);
                EXPECT_EQ(b32(in, true), ref32);
                EXPECT_EQ(b32(in, false), strip_padding(ref32));

                // basenc prints upper-case hexadecimal and hexmem() lower case, so the reference
                // is converted before comparing.
                EXPECT_EQ(hex(in), lower(peer_encode({"basenc", "--base16", "-w", "0"}, in)));
        }
}

TEST_F(Peer, DecodersReadCoreutilsOutputAndBack) {
        for (const auto &in : sample_inputs()) {
                SCOPED_TRACE("input of " + std::to_string(in.size()) + " bytes");

                // Wrapped text: line feeds are skipped, the final one included.
                auto wrapped64 = run_peer({"base64", "-w", "76"}, in);
                // run_peer() is used here, not peer_encode(), because the latter would remove the
                // final line feed that the decoder is meant to skip.
                auto d = unbase64(*wrapped64);
                EXPECT_EQ(d.r, 0);
                EXPECT_EQ(d.data, in);
                // URL-safe text decodes the same.
                auto url = run_peer({"basenc", "--base64url", "-w", "5"}, in);
                // Lines of 5 symbols split the groups of 4, so the decoder has to carry a partly
                // read group, or its padding, over a line feed.
                d = unbase64(*url);
                EXPECT_EQ(d.r, 0);
                EXPECT_EQ(d.data, in);

                // The two digits of a byte may sit on different lines.
                auto wrapped16 = run_peer({"basenc", "--base16", "-w", "7"}, in);
                d = unhex(*wrapped16);
                EXPECT_EQ(d.r, 0);
                EXPECT_EQ(d.data, in);

                // This text has to be on one line: unlike the other two decoders, unbase32hexmem()
                // refuses whitespace.
                std::string ref32 = peer_encode({"basenc", "--base32hex", "-w", "0"}, in);
                d = unbase32(ref32, true);
                EXPECT_EQ(d.r, 0);
                EXPECT_EQ(d.data, in);
                d = unbase32(strip_padding(ref32), false);
                EXPECT_EQ(d.r, 0);
                EXPECT_EQ(d.data, in);

                // And the peers read what the encoders write.
                EXPECT_EQ(*run_peer({"base64", "-d"}, b64(in, 4)), in);
                // A peer that rejects the text exits with an error, which run_peer() turns into an
                // exception, so malformed output can't pass as a short result.
                EXPECT_EQ(*run_peer({"basenc", "--base32hex", "-d"}, b32(in, true)), in);
                // basenc reads upper-case hexadecimal only.
                EXPECT_EQ(*run_peer({"basenc", "--base16", "-d"}, upper(hex(in))), in);
        }
}

TEST(Hex, EncodeDecode) {
        EXPECT_EQ(hex(std::string("\x00\xab", 2)), "00ab");
        EXPECT_EQ(hex(""), "");

        // -EPIPE means the text ended in the middle of a byte, -EINVAL that a character is neither
        // a digit nor skipped. "abc" yields 0xab and then a 'c' without a partner, hence -EPIPE. A
        // NUL within the given length is skipped like whitespace. Its literal is split in two
        // because "\01" would be read as one octal escape.
        struct {
                std::string text;
                int r;
                std::string data;
        } cases[] = {
                {"00 A b", 0, std::string("\x00\xab", 2)},
                {" \t\r\n", 0, ""},
                {"", 0, ""},
                {std::string("0\0"
                             "1\n",
                             4),
                 0, "\x01"},
                {"abc", -EPIPE, ""},
                {"a ", -EPIPE, ""},
                {"zz", -EINVAL, ""},
                {"0g", -EINVAL, ""},
                {"00-", -EINVAL, ""},
                {"\xc3\xa4", -EINVAL, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // The secure flag must not change the result, so every row has to give the same
                // code and data either way.
                for (bool secure : {false, true}) {
                        auto d = unhex(c.text, secure);
                        EXPECT_EQ(d.r, c.r);
                        EXPECT_EQ(d.data, c.data);
                }
        }

        // The length bounds the input; SIZE_MAX means up to the NUL.
        void *mem = nullptr;
        size_t size = 0;
        ASSERT_EQ(unhexmem_full("abcd", 2, false, &mem, &size), 0);
        EXPECT_EQ(size, 1u);
        // Read as uint8_t the byte is 171. Through a signed char it would be negative and never
        // equal 0xab.
        EXPECT_EQ(*static_cast<uint8_t *>(mem), 0xab);
        free(mem);
        ASSERT_EQ(unhexmem("cafe", &mem, &size), 0);
        EXPECT_EQ(std::string(static_cast<char *>(mem), size), "\xca\xfe");
        free(mem);

        // Validation only, and NULL with length 0.
        EXPECT_EQ(unhexmem_full("00", SIZE_MAX, false, nullptr, nullptr), 0);
        EXPECT_EQ(unhexmem_full("0", SIZE_MAX, false, nullptr, nullptr), -EPIPE);
        // The two outputs are optional independently of each other: here only the size is wanted.
        EXPECT_EQ(unhexmem_full(nullptr, 0, false, nullptr, &size), 0);
        EXPECT_EQ(size, 0u);
}

TEST(Base32Hex, EncodeDecode) {
        // 'f' is 01100110. The first five bits, 01100, are 12 or 'C'; the other three, filled up
        // with two zero bits, are 11000, 24 or 'O'.
        EXPECT_EQ(b32("f", false), "CO");
        EXPECT_EQ(b32("f", true), "CO======");
        EXPECT_EQ(b32("fooba", true), "CPNMUOJ1");
        EXPECT_EQ(b32("foobar", true), "CPNMUOJ1E8======");
        EXPECT_EQ(b32("", true), "");

        // A last group of 2, 4, 5 or 7 digits carries 1, 2, 3 or 4 bytes, and the bits left over
        // must be zero. 'O' is 11000 and passes as the second digit, while 'P' is 11001 and fails.
        // Text that is too short is -EINVAL here, where the hexadecimal and base64 decoders return
        // -EPIPE.
        struct {
                std::string text;
                bool padding;
                int r;
                std::string data;
        } cases[] = {
                {"CO======", true, 0, "f"},
                {"CPNMUOJ1", true, 0, "fooba"},
                {"CPNMUOJ1E8======", true, 0, "foobar"},
                {"CPNMU===", true, 0, "foo"},
                {"CPNMUOG=", true, 0, "foob"},
                {"CO", false, 0, "f"},
                {"", true, 0, ""},
                {"", false, 0, ""},
                {"co======", true, -EINVAL, ""},    // lower case
                {"CO=====", true, -EINVAL, ""},     // not a multiple of 8
                {"CO", true, -EINVAL, ""},          // padding missing
                {"CO======", false, -EINVAL, ""},   // padding where none is expected
                {"========", true, -EINVAL, ""},    // at most 7 "=" are padding
                {"COA=====", true, -EINVAL, ""},    // 3 digits carry no whole byte count
                {"CPNMUO==", true, -EINVAL, ""},    // neither do 6
                {"C", false, -EINVAL, ""},          //
                {"CPN", false, -EINVAL, ""},        //
                {"C=O=====", true, -EINVAL, ""},    // "=" inside the data
                {"CO =====", true, -EINVAL, ""},    // no whitespace
                {"CW======", true, -EINVAL, ""},    // outside the alphabet
                {"CP======", true, -EINVAL, ""},    // 2 unused bits set
                {"CPNN====", true, -EINVAL, ""},    // 4 unused bits set
                {"CPNMV===", true, -EINVAL, ""},    // 1 unused bit set
                {"CPNMUOH=", true, -EINVAL, ""},    // 3 unused bits set
                {"CPNMUOJ1CP", false, -EINVAL, ""}, // in the last group only
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                auto d = unbase32(c.text, c.padding);
                EXPECT_EQ(d.r, c.r);
                EXPECT_EQ(d.data, c.data);
        }

        void *mem = nullptr;
        size_t len = 0;
        // With SIZE_MAX the length is taken from the terminating NUL.
        ASSERT_EQ(unbase32hexmem("CPNMUOJ1", SIZE_MAX, true, &mem, &len), 0);
        EXPECT_EQ(std::string(static_cast<char *>(mem), len), "fooba");
        free(mem);
}

TEST(Base64, Encode) {
        EXPECT_EQ(b64("abc"), "YWJj");
        EXPECT_EQ(b64("ab"), "YWI=");
        EXPECT_EQ(b64("a"), "YQ==");
        EXPECT_EQ(b64(""), "");
        // The 24 bits split into 62, 63, 62, 63, so both symbols that differ between the alphabets
        // appear.
        EXPECT_EQ(b64("\xfb\xff\xbf"), "+/+/");

        // Lines hold exactly line_break characters, padding included, and no line feed ends the text.
        EXPECT_EQ(b64("abcdef", 4), "YWJj\nZGVm");
        EXPECT_EQ(b64("abcd", 4), "YWJj\nZA==");
        EXPECT_EQ(b64("abcd", 3), "YWJ\njZA\n==");
        EXPECT_EQ(b64("abcd", 7), "YWJjZA=\n=");
        EXPECT_EQ(b64("abc", 4), "YWJj");
        EXPECT_EQ(b64("ab", 1), "Y\nW\nI\n=");
        // Adding the symbol count to a width this large would wrap around in size_t, so the line
        // count can't be computed that way.
        EXPECT_EQ(b64("abc", SIZE_MAX - 1), "YWJj");

        char *s = nullptr;
        EXPECT_EQ(base64mem("abcdef", 6, &s), 8);
        EXPECT_STREQ(s, "YWJjZGVm");
        free(s);
}

TEST(Base64, Decode) {
        // -EPIPE: the text ends before a group of four is complete. -ENAMETOOLONG: anything but
        // whitespace or NUL follows a padded group, even a character outside the alphabet, as in
        // "YQ==*". -EINVAL: a bad symbol, a misplaced '=' or unused bits that are set. In "YR=="
        // the 'R' is 17, 010001, whose low four bits belong to no byte and are not zero; 'Q' is
        // 16, 010000, and passes.
        struct {
                std::string text;
                int r;
                std::string data;
        } cases[] = {
                {"YW Jj\n", 0, "abc"},
                {"YWI=", 0, "ab"},
                {"YQ==", 0, "a"},
                {"", 0, ""},
                {" \n", 0, ""},
                {"Y\tQ\r=\n= \n", 0, "a"},
                {std::string("YQ==\0", 5), 0, "a"},
                {"+/+/", 0, "\xfb\xff\xbf"},
                {"-_-_", 0, "\xfb\xff\xbf"},
                {"YWJjZGVm", 0, "abcdef"},
                {"YQ", -EPIPE, ""},
                {"Y", -EPIPE, ""},
                {"YWJjZ", -EPIPE, ""},
                {"YQ=", -EPIPE, ""},
                {"YWJ", -EPIPE, ""},
                {"YQ==YQ==", -ENAMETOOLONG, ""},
                {"YWI=YQ==", -ENAMETOOLONG, ""},
                {"YQ== x", -ENAMETOOLONG, ""},
                {"YQ==*", -ENAMETOOLONG, ""},
                {"YR==", -EINVAL, ""}, // unused bits of the second symbol set
                {"YY==", -EINVAL, ""},
                {"YWJ=", -EINVAL, ""}, // unused bits of the third symbol set
                {"=QQQ", -EINVAL, ""},
                {"Y=QQ", -EINVAL, ""},
                {"YQ=A", -EINVAL, ""},
                {"YW*j", -EINVAL, ""},
                {"YWJj.", -EINVAL, ""},
                {"YWJj\xc3\xa4", -EINVAL, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                for (bool secure : {false, true}) {
                        auto d = unbase64(c.text, secure);
                        EXPECT_EQ(d.r, c.r);
                        EXPECT_EQ(d.data, c.data);
                }
        }

        void *mem = nullptr;
        size_t size = 0;
        ASSERT_EQ(unbase64mem("YWJjZGVm", &mem, &size), 0);
        EXPECT_EQ(std::string(static_cast<char *>(mem), size), "abcdef");
        free(mem);
        // The length bounds the input.
        ASSERT_EQ(unbase64mem_full("YWJjZGVm", 4, false, &mem, &size), 0);
        EXPECT_EQ(std::string(static_cast<char *>(mem), size), "abc");
        free(mem);
        // Without outputs the text is still checked in full, so an incomplete group is reported as
        // usual.
        EXPECT_EQ(unbase64mem_full("YQ", SIZE_MAX, true, nullptr, nullptr), -EPIPE);
        EXPECT_EQ(unbase64mem_full(nullptr, 0, false, nullptr, &size), 0);
        EXPECT_EQ(size, 0u);
}

namespace {

// base64_append() on a copy of `prefix`, returning the resulting text.
std::string append(const std::string &prefix, const std::string &data, size_t indent, size_t width) {
        // An empty prefix is passed as a null string, so base64_append() has to create the text
        // itself. Otherwise the copy must be on the heap, because the function takes the address
        // of the pointer and may replace the string.
        char *s = prefix.empty() ? nullptr : strdup(prefix.c_str());
        ssize_t n = base64_append(&s, prefix.size(), data.data(), data.size(), indent, width);
        // Ownership is taken only after the call, when s has its final value. Wrapping it earlier
        // could leave b with a stale pointer.
        Buf b(s);
        if (n < 0)
                throw std::runtime_error("base64_append failed");
        // With an empty prefix and no data s is still null, and building a std::string from null
        // is undefined.
        std::string r = s ? s : "";
        EXPECT_EQ((size_t) n, r.size());
        return r;
}

} // namespace

TEST(Base64, AppendLayout) {
        const std::string data(100, 'x');
        // 100 bytes are 33 full groups and one single byte, so 34 * 4 = 136 symbols. That leaves
        // 67 after a first line of 69, or 60 after one of 76, so both layouts below take exactly
        // two lines.
        const std::string enc = b64(data); // 136 symbols
        const std::string p10(10, 'p'), p50(50, 'p');

        // A short prefix: continue after a space, further lines lined up under the first symbol
        // within the last column (80 - 11 = 69 symbols a line).
        EXPECT_EQ(append(p10, data, 4, 80),
                  p10 + " " + enc.substr(0, 69) + "\n" + std::string(11, ' ') + enc.substr(69));
        // A prefix longer than half the width: new lines indented by 4, 76 symbols a line.
        EXPECT_EQ(append(p50, data, 4, 80), p50 + "\n    " + enc.substr(0, 76) + "\n    " + enc.substr(76));
        // A prefix that leaves no room for the indentation.
        EXPECT_EQ(append(p10, "abc", 75, 80), p10 + "\n" + std::string(75, ' ') + "YWJj");
        // No prefix: no separator before the first line.
        EXPECT_EQ(append("", "abcdef", 2, 5), "YWJj\n ZGVm");
        // With an empty prefix, further lines are indented by one column, whatever the indent
        // argument is. The call above therefore has 5 - 1 = 4 symbols a line and one space,
        // although it asks for 2.
        EXPECT_EQ(append("", "abc", 4, 80), "YWJj");
        // No data: the string is left as it is.
        EXPECT_EQ(append(p10, "", 4, 80), p10);
        char *s = nullptr;
        // Null data is accepted with length 0, and nothing is allocated: the result is the old
        // length and s stays null.
        EXPECT_EQ(base64_append(&s, 0, nullptr, 0, 4, 80), 0);
        EXPECT_EQ(s, nullptr);
}

TEST(Base64, AppendNarrowTerminal) {
        // No room left for a single symbol: one symbol a line rather than a division by zero or
        // an undersized buffer.
        EXPECT_EQ(append("pppp", "a", 4, 4), "pppp\n    Y\n    Q\n    =\n    =");
        // Prefix and indentation need 2 + 10 = 12 columns and the width is 4, so the text starts
        // on a new line, and the indentation is kept in full although it exceeds the width.
        EXPECT_EQ(append("pp", "a", 10, 4), "pp\n" + std::string(10, ' ') + "Y\n" + std::string(10, ' ') + "Q\n" +
                                                    std::string(10, ' ') + "=\n" + std::string(10, ' ') + "=");
        // Width 0 is less than the single column of indentation, so an unchecked size_t
        // subtraction would wrap to a huge line length instead of yielding one symbol a line.
        EXPECT_EQ(append("", "a", 0, 0), "Y\n Q\n =\n =");
        // A width beyond any text: one line.
        EXPECT_EQ(append("pp", "abc", 4, SIZE_MAX), "pp YWJj");
}

TEST(HexDump, Layout) {
        auto dump = [](const std::string &data) {
                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                if (!f)
                        throw std::runtime_error("open_memstream failed");
                hexdump(f, data.data(), data.size());
                // open_memstream() guarantees buf and size only after a flush or close, so the
                // stream has to be closed before either is read. The buffer then belongs to the
                // caller, and Buf frees it.
                fclose(f);
                Buf b(buf);
                return std::string(buf, size);
        };

        // 3 bytes: 13 columns of three spaces and the extra space after the eighth column.
        EXPECT_EQ(dump("a\x01~"), "0000  61 01 7e " + std::string(5 * 3, ' ') + " " + std::string(8 * 3, ' ') + " a.~" +
                                          std::string(13, ' ') + "\n");
        EXPECT_EQ(dump(""), "");

        std::string data;
        // The 17 bytes fill one row and start a second. They begin just below the printable range:
        // 0x1e and 0x1f show as '.', and 0x20 as the space itself.
        for (int c = 0x1e; c < 0x1e + 17; c++)
                data += (char) c;
        // The second row holds just this byte, which is above ASCII and shows as '.'. Blanks stand
        // for the other 7 + 8 hexadecimal columns and 15 text columns, so the rows line up.
        data[16] = (char) 0xff;
        EXPECT_EQ(dump(data), "0000  1e 1f 20 21 22 23 24 25  26 27 28 29 2a 2b 2c 2d  .. !\"#$%&'()*+,-\n"
                              "0010  ff " +
                                      std::string(7 * 3, ' ') + " " + std::string(8 * 3, ' ') + " ." +
                                      std::string(15, ' ') + "\n");
}

// googletest runs suites whose names end in DeathTest before the others. Each statement runs in a
// child process, so s, mem and size keep their values here and nothing needs freeing.
TEST(HexDecOctDeathTest, Assertions) {
        char *s = nullptr;
        void *mem = nullptr;
        size_t size = 0;
        // The expected strings are the text of the asserted conditions, so rewording a condition
        // or renaming its parameter means changing it here as well.
        EXPECT_DEATH(base64mem_full("a", 1, 0, &s), assertion_failed("line_break > 0"));
        EXPECT_DEATH(base64mem_full(nullptr, 1, 4, &s), assertion_failed("p || l == 0"));
        EXPECT_DEATH(unbase64mem_full(nullptr, 1, false, &mem, &size), assertion_failed("p || l == 0"));
        // SIZE_MAX asks for the length of the string, so the null check has to come before any
        // strlen().
        EXPECT_DEATH(unbase64mem_full(nullptr, SIZE_MAX, false, &mem, &size), assertion_failed("p || l == 0"));
        EXPECT_DEATH(unhexmem_full(nullptr, 2, false, &mem, &size), assertion_failed("p || l == 0"));
        EXPECT_DEATH(unbase32hexmem(nullptr, 8, true, &mem, &size), assertion_failed("p || l == 0"));
        // unbase32hexmem() requires both outputs, so it has no validation-only mode like the
        // hexadecimal and base64 decoders.
        EXPECT_DEATH(unbase32hexmem("CO", 2, false, nullptr, &size), assertion_failed("mem"));
        EXPECT_DEATH(unbase32hexmem("CO", 2, false, &mem, nullptr), assertion_failed("len"));
        // A null string is allowed only with a prefix length of 0; here the length claims 3
        // characters that do not exist.
        EXPECT_DEATH(base64_append(&s, 3, "a", 1, 4, 80), assertion_failed("*prefix || plen == 0"));
}
