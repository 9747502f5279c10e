// Fuzz target for the line reader, the whole-stream reader with its decoders and the /proc field parser.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"

namespace {

// Every byte is consumed exactly once, and no line holds a byte that ends one.
void fuzz_lines(std::string &text, ReadLineFlags flags, size_t limit) {
        OwnedFile f{fmemopen(text.data(), text.size(), "r")};
        assert_se(f);

        size_t consumed = 0;
        for (;;) {
                char *line = nullptr;
                int r = read_line_full(f.get(), limit, flags, &line);
                if (r == -ENOBUFS)
                        return;
                assert_se(r >= 0);
                OwnedStr l{line};
                if (r == 0)
                        break;
                size_t n = strlen(line);
                assert_se(n < limit && n <= (size_t) r);
                if (!(flags & READ_LINE_ONLY_NUL))
                        assert_se(!strpbrk(line, "\n\r"));
                consumed += (size_t) r;
        }
        assert_se(consumed == text.size());
}

// The decoded or raw bytes come with a NUL behind them and within the limits asked for.
void fuzz_stream(std::string &text, ReadFullFileFlags flags, size_t size, bool want_size) {
        OwnedFile f{fmemopen(text.data(), text.size(), "r")};
        assert_se(f);

        char *buf = nullptr;
        size_t n = 0;
        int r = read_full_stream_full(f.get(), nullptr, UINT64_MAX, size, flags, &buf, want_size ? &n : nullptr);
        if (r < 0)
                return;
        OwnedStr b{buf};
        if (!want_size)
                n = strlen(buf);
        assert_se(buf[n] == 0);
        if (size != SIZE_MAX && (flags & READ_FULL_FILE_FAIL_WHEN_LARGER))
                assert_se(n <= size);
        if (!(flags & (READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_UNHEX)))
                assert_se(n <= text.size() && memcmp(buf, text.data(), n) == 0);
}

// A value found is cut at the first terminator.
void fuzz_proc_field(const std::string &text, const char *pattern, const char *terminator) {
        OwnedFd fd(memfd_create("fuzz-fileio", MFD_CLOEXEC));
        assert_se(fd);
        assert_se(write(fd.get(), text.data(), text.size()) == (ssize_t) text.size());

        char *value = nullptr;
        if (get_proc_field(format_proc_fd_path(fd.get()), pattern, terminator, &value) < 0)
                return;
        OwnedStr v{value};
        assert_se(!strpbrk(value, terminator));
}

} // namespace

// The first byte picks the reader and its flags, the second a limit; the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 3)
                return 0;

        const uint8_t mode = data[0], limit = data[1];
        std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
        switch (mode & 3) {
        case 0:
                fuzz_lines(text, ReadLineFlags((mode >> 2) & 7), limit == 0xff ? SIZE_MAX : limit);
                break;
        case 1: {
                static const ReadFullFileFlags decoders[] = {ReadFullFileFlags(0), READ_FULL_FILE_UNBASE64,
                                                             READ_FULL_FILE_UNHEX, ReadFullFileFlags(0)};
                ReadFullFileFlags flags = decoders[(mode >> 2) & 3];
                if (mode & 0x10)
                        flags |= READ_FULL_FILE_ERASE;
                if ((mode & 0x20) && limit != 0xff)
                        flags |= READ_FULL_FILE_FAIL_WHEN_LARGER;
                fuzz_stream(text, flags, limit == 0xff ? SIZE_MAX : limit, mode & 0x40);
                break;
        }
        default:
                fuzz_proc_field(text, mode & 4 ? "CapEff" : "Name", mode & 8 ? "\n" : " \t\n");
                break;
        }
        return 0;
}
