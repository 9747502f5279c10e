// Replay driver for fuzz targets when libFuzzer is not available: runs every seed file given (or
// found in a given directory), then a fixed number of deterministic mutations of each seed.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional, as with libFuzzer: set-up run once before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

using Bytes = std::vector<uint8_t>;

void run(const Bytes &input) {
        // A copy of exactly the input's size, so reads past the end hit the sanitizer's redzone.
        auto *buf = static_cast<uint8_t *>(malloc(input.size() ?: 1));
        if (!input.empty()) // an empty vector's data() may be NULL, which memcpy() must not get
                memcpy(buf, input.data(), input.size());
        LLVMFuzzerTestOneInput(buf, input.size());
        free(buf);
}

void collect(const std::string &path, std::vector<std::string> &files) {
        struct stat st;
        if (stat(path.c_str(), &st) < 0) {
                fprintf(stderr, "%s: %m\n", path.c_str());
                exit(EXIT_FAILURE);
        }
        if (!S_ISDIR(st.st_mode)) {
                files.push_back(path);
                return;
        }
        DIR *d = opendir(path.c_str());
        if (!d) {
                fprintf(stderr, "%s: %m\n", path.c_str());
                exit(EXIT_FAILURE);
        }
        std::vector<std::string> names;
        while (struct dirent *de = readdir(d))
                if (de->d_name[0] != '.')
                        names.push_back(path + "/" + de->d_name);
        closedir(d);
        std::sort(names.begin(), names.end()); // fixed order, so a failure reproduces
        files.insert(files.end(), names.begin(), names.end());
}

Bytes mutate(Bytes b, std::mt19937_64 &rng) {
        std::uniform_int_distribution<int> op(0, 4), byte(0, 255);
        unsigned n = 1 + rng() % 4;
        for (unsigned i = 0; i < n; i++) {
                size_t pos = b.empty() ? 0 : rng() % b.size();
                switch (op(rng)) {
                case 0: // flip a bit
                        if (!b.empty())
                                b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
                        break;
                case 1: // insert a byte, often one of the interesting ASCII ones
                        b.insert(b.begin() + pos, rng() % 2 ? static_cast<uint8_t>(byte(rng))
                                                            : static_cast<uint8_t>("\\\"' \t\n:=0x$"[rng() % 12]));
                        break;
                case 2: // delete a byte
                        if (!b.empty())
                                b.erase(b.begin() + pos);
                        break;
                case 3: // duplicate a run
                        if (!b.empty()) {
                                size_t len = 1 + rng() % std::min<size_t>(8, b.size() - pos);
                                Bytes run(b.begin() + pos, b.begin() + pos + len);
                                b.insert(b.begin() + pos, run.begin(), run.end());
                        }
                        break;
                default: // truncate
                        b.resize(pos);
                }
        }
        return b;
}

} // namespace

int main(int argc, char **argv) {
        if (LLVMFuzzerInitialize)
                LLVMFuzzerInitialize(&argc, &argv);

        unsigned long mutations = 0;
        std::vector<std::string> files;
        for (int i = 1; i < argc; i++) {
                if (strncmp(argv[i], "--mutations=", 12) == 0)
                        mutations = strtoul(argv[i] + 12, nullptr, 10);
                else
                        collect(argv[i], files);
        }

        std::mt19937_64 rng(1);
        for (const auto &f : files) {
                std::ifstream in(f, std::ios::binary);
                Bytes seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                run(seed);
                for (unsigned long m = 0; m < mutations; m++)
                        run(mutate(seed, rng));
        }
        fprintf(stderr, "%zu seeds, %lu mutations each: no failure\n", files.size(), mutations);
        return EXIT_SUCCESS;
}
