// A PAM module for the session tests: appends a line for each call to the file of its "record="
// argument ("<call> user=<user> pid=<pid> uid=<uid>"), gives an opened session the variables
// VXPAM_SESSION (the opener's PID) and VXPAM_DROPPED, and with "fail" refuses to open the session.
#include <security/pam_modules.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

struct Arguments {
        std::string record;
        bool fail = false;
};

Arguments parse(int argc, const char **argv) {
        Arguments a;
        for (int i = 0; i < argc; i++) {
                if (strncmp(argv[i], "record=", 7) == 0)
                        a.record = argv[i] + 7;
                else if (strcmp(argv[i], "fail") == 0)
                        a.fail = true;
        }
        return a;
}

// One write, so that lines of the session's processes stay whole.
int record(pam_handle_t *handle, const Arguments &a, const char *call) {
        const void *user = nullptr;
        if (pam_get_item(handle, PAM_USER, &user) != PAM_SUCCESS || !user)
                user = "-";
        std::string line = std::string(call) + " user=" + static_cast<const char *>(user) +
                           " pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) + "\n";
        int fd = open(a.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
                return PAM_SYSTEM_ERR;
        bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        return ok ? PAM_SUCCESS : PAM_SYSTEM_ERR;
}

} // namespace

extern "C" int pam_sm_acct_mgmt(pam_handle_t *handle, int, int argc, const char **argv) {
        return record(handle, parse(argc, argv), "account");
}

extern "C" int pam_sm_setcred(pam_handle_t *handle, int flags, int argc, const char **argv) {
        return record(handle, parse(argc, argv), flags & PAM_DELETE_CRED ? "setcred-delete" : "setcred-establish");
}

extern "C" int pam_sm_open_session(pam_handle_t *handle, int, int argc, const char **argv) {
        Arguments a = parse(argc, argv);
        if (a.fail) {
                (void) record(handle, a, "open-refused");
                return PAM_SESSION_ERR;
        }
        if (int r = record(handle, a, "open"); r != PAM_SUCCESS)
                return r;
        std::string session = "VXPAM_SESSION=" + std::to_string(getpid());
        if (int r = pam_putenv(handle, session.c_str()); r != PAM_SUCCESS)
                return r;
        return pam_putenv(handle, "VXPAM_DROPPED=yes");
}

extern "C" int pam_sm_close_session(pam_handle_t *handle, int, int argc, const char **argv) {
        return record(handle, parse(argc, argv), "close");
}
