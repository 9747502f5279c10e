// Stands in for the executor in bench-exec-spawn's count of the executor's start: the manager pins this
// program and executes it with the executor's arguments, and it executes the real executor
// ($VX_EXECUTOR_REAL) under the tool $VX_TOOL names (the tool's words, separated by spaces), so that
// what the tool counts starts with the executor's own exec. It links only the C library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
        const char *real = getenv("VX_EXECUTOR_REAL"), *tool = getenv("VX_TOOL");
        if (!real || !tool)
                return 2;
        char *words = strdup(tool);
        char **args = static_cast<char **>(calloc(static_cast<size_t>(argc) + 64, sizeof(char *)));
        if (!words || !args)
                return 2;
        size_t n = 0;
        for (char *save = nullptr, *w = strtok_r(words, " ", &save); w && n < 60; w = strtok_r(nullptr, " ", &save))
                args[n++] = w;
        args[n++] = const_cast<char *>(real);
        for (int i = 1; i < argc; i++)
                args[n++] = argv[i];
        execvp(args[0], args);
        perror(args[0]);
        return 127;
}
