// For the targets whose every input runs through thousands of edges (a manager loading a unit): libFuzzer's
// entropic schedule updates a frequency of each edge after each input, which costs more than the input
// itself. Under libFuzzer (not the replay driver) such a target runs with the plain schedule instead,
// "-entropic=0" added to its arguments: the same coverage, found at up to three times the pace.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" __attribute__((weak)) int LLVMFuzzerRunDriver(int *argc, char ***argv,
                                                         int (*callback)(const uint8_t *, size_t));

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
        if (!LLVMFuzzerRunDriver)
                return 0;
        // Kept for the whole run: libFuzzer reads the arguments again later.
        static char flag[] = "-entropic=0";
        static char **args = new char *[*argc + 2];
        for (int i = 0; i < *argc; i++)
                args[i] = (*argv)[i];
        // Ahead of the corpus directories, after the program's name; a later "-entropic=" still wins.
        for (int i = *argc; i > 1; i--)
                args[i] = args[i - 1];
        args[1] = flag;
        args[*argc + 1] = nullptr;
        (*argc)++;
        *argv = args;
        return 0;
}
