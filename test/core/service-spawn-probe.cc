// A service process for the spawn tests: writes its environment ("env NAME=value") and its descriptors
// from 3 on ("fd N TYPE NAME", the name from LISTEN_FDNAMES, "-" past it) to the file named first.
// Started as the executor ("--deserialize FD ..."), it copies the state stream to /tmp/stream instead.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

const char *type_of(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return "bad";
        if (S_ISSOCK(st.st_mode))
                return "socket";
        if (S_ISFIFO(st.st_mode))
                return "fifo";
        if (S_ISREG(st.st_mode))
                return "file";
        return "other";
}

// The index-th name of the colon-separated list, or "-".
void name_of(const char *names, int index, char *buf, size_t size) {
        snprintf(buf, size, "-");
        for (int i = 0; names && *names; i++) {
                const char *end = strchrnul(names, ':');
                if (i == index) {
                        snprintf(buf, size, "%.*s", static_cast<int>(end - names), names);
                        return;
                }
                names = *end ? end + 1 : end;
        }
}

} // namespace

int main(int argc, char **argv) {
        if (argc < 2)
                return 99;
        if (strcmp(argv[1], "--deserialize") == 0) {
                int in = argc > 2 ? atoi(argv[2]) : -1;
                FILE *out = fopen("/tmp/stream", "we");
                if (in < 0 || !out || lseek(in, 0, SEEK_SET) < 0)
                        return 99;
                char buf[4096];
                for (ssize_t n; (n = read(in, buf, sizeof(buf))) > 0;)
                        fwrite(buf, 1, n, out);
                return fclose(out) == 0 ? 0 : 99;
        }
        FILE *f = fopen(argv[1], "we");
        if (!f)
                return 99;
        for (char **e = environ; *e; e++)
                fprintf(f, "env %s\n", *e);

        const char *names = getenv("LISTEN_FDNAMES");
        DIR *d = opendir("/proc/self/fd");
        if (!d)
                return 99;
        int skip[] = {dirfd(d), fileno(f)};
        for (struct dirent *de; (de = readdir(d));) {
                int fd = atoi(de->d_name);
                if (de->d_name[0] == '.' || fd < 3 || fd == skip[0] || fd == skip[1])
                        continue;
                char name[256];
                name_of(names, fd - 3, name, sizeof(name));
                fprintf(f, "fd %d %s %s\n", fd, type_of(fd), name);
        }
        closedir(d);
        return fclose(f) == 0 ? 0 : 99;
}
