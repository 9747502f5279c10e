// A unit process for the memory pressure tests: writes "watch" and "write" with the values of
// $MEMORY_PRESSURE_WATCH and $MEMORY_PRESSURE_WRITE ("unset" when missing), adds the library's memory-pressure source
// to an event loop, lets the loop arm its trigger once, and writes "add R", "enabled E" (0 when the kernel refused the
// trigger) and "file PATH" (what its descriptor opened) to standard output.
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vexmora/vx-event.h"

namespace {

// The target of the process's descriptor that opened a pressure file.
std::string pressure_file() {
        DIR *d = opendir("/proc/self/fd");
        if (!d)
                return "error";
        std::string found = "none";
        while (dirent *de = readdir(d)) {
                char target[PATH_MAX] = "";
                std::string link = std::string("/proc/self/fd/") + de->d_name;
                ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                if (n > 0 && strstr(target, "pressure"))
                        found.assign(target, static_cast<size_t>(n));
        }
        closedir(d);
        return found;
}

} // namespace

int main() {
        const char *watch = getenv("MEMORY_PRESSURE_WATCH"), *write = getenv("MEMORY_PRESSURE_WRITE");
        printf("watch %s\nwrite %s\n", watch ? watch : "unset", write ? write : "unset");
        vx_event *e = nullptr;
        if (vx_event_new(&e) < 0)
                return 1;
        vx_event_source *s = nullptr;
        int r = vx_event_add_memory_pressure(e, &s, nullptr, nullptr);
        printf("add %d\n", r);
        if (r >= 0) {
                // One iteration writes the trigger; a refused one turns the source off.
                (void) vx_event_run(e, 0);
                int enabled = -1;
                (void) vx_event_source_get_enabled(s, &enabled);
                printf("enabled %d\nfile %s\n", enabled, pressure_file().c_str());
                vx_event_source_unref(s);
        }
        vx_event_unref(e);
        return fflush(stdout) == 0 ? 0 : 99;
}
