// The condition clause list and the tests of every condition kind.
#include "condition.h"

#include <fnmatch.h>
#include <initializer_list>
#include <utility>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "alloc-util.h"
#include "architecture.h"
#include "audit-util.h"
#include "battery-util.h"
#include "blockdev-util.h"
#include "cap-list.h"
#include "cgroup-util.h"
#include "confidential-virt.h"
#include "cpu-features.h"
#include "cpu-set-util.h"
#include "creds-util.h"
#include "efi-loader.h"
#include "efivars.h"
#include "env-file.h"
#include "env-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "glob-util.h"
#include "hostname-util.h"
#include "initrd-util.h"
#include "limits-util.h"
#include "log.h"
#include "lsm-util.h"
#include "mountpoint-util.h"
#include "os-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "proc-cmdline.h"
#include "process-util.h"
#include "psi-util.h"
#include "selinux-util.h"
#include "smack-util.h"
#include "special.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "tpm2-util.h"
#include "uid-classification.h"
#include "user-util.h"
#include "virt.h"
#include "vexmora/vx-id128.h"

// Creates, tests, prints and frees conditions kept in a doubly linked list. condition_test() picks
// a test function from condition_tests by the condition's type and reads its return as holding
// when positive, not holding when 0 and undecided when negative; negation and the stored result
// are applied there and not in the tests. condition_test_list() combines the outcomes: plain
// conditions must all hold, and of the trigger conditions at least one. The test table and the two
// type name tables are indexed by ConditionType, so all three must keep the order of that enum.
Condition *condition_new(ConditionType type, const char *parameter, bool trigger, bool negate) {
        assert_se(type >= 0 && type < _CONDITION_TYPE_MAX);
        assert_se(parameter);

        // The zeroed memory leaves prev and next null; linking the condition into a list is the
        // caller's job. The owner releases the struct with plain free(), which is enough because
        // on the failing paths no parameter has been stored yet.
        Owned<Condition, free> c{static_cast<Condition *>(calloc(1, sizeof(Condition)))};
        if (!c)
                return nullptr;
        c.get()->type = type;
        c.get()->trigger = trigger & 1;
        c.get()->negate = negate & 1;
        c.get()->result = CONDITION_UNTESTED;
        c.get()->parameter = strdup(parameter);
        if (!c.get()->parameter)
                return nullptr;
        return TAKE_PTR(c);
}

// Frees one condition without touching its neighbours, so one that sits in a list must be unlinked
// first, as condition_free_list_type() does.
void condition_free(Condition *c) {
        assert_se(c);
        free(c->parameter);
        free(c);
}

// Removes the conditions of one type, or all of them when type is negative, and returns the new
// head, null when nothing is left. The caller must replace its own head pointer with the result,
// since the old head may have been freed.
Condition *condition_free_list_type(Condition *head, ConditionType type) {
        Condition *next;
        for (Condition *c = head; c; c = next) {
                // Must be read before c is freed at the end of the round.
                next = c->next;
                if (type >= 0 && c->type != type)
                        continue;
                // Only a node without a predecessor moves head. Removing the type of A and C from
                // the list A, B, C first makes B the head with a null prev, then sets B's next to
                // null.
                if (c->prev)
                        c->prev->next = c->next;
                else
                        head = c->next;
                if (c->next)
                        c->next->prev = c->prev;
                condition_free(c);
        }
        return head;
}

// Turns a three-way comparison result into 1 or 0 for op: a k of -1 holds for LT, LE and NE. The
// string and glob operators have no meaning for an ordering and give -EINVAL.
int test_order(int k, CompareOperator op) {
        switch (op) {
        case COMPARE_LE:
                return k <= 0;
        case COMPARE_GE:
                return k >= 0;
        case COMPARE_LT:
                return k < 0;
        case COMPARE_GT:
                return k > 0;
        case COMPARE_EQ:
                return k == 0;
        case COMPARE_NE:
                return k != 0;
        default:
                return -EINVAL;
        }
}

// Compares a, the actual value, with b, the wanted one. The plain string operators accept null on
// either side, and two nulls are equal. The glob operators need both strings, because fnmatch()
// reads them without a check.
int version_or_fnmatch_compare(CompareOperator op, const char *a, const char *b) {
        switch (op) {
        case COMPARE_STR_EQ:
                return a == b || (a && b && streq(a, b));
        case COMPARE_STR_NE:
                return !(a == b || (a && b && streq(a, b)));
        case COMPARE_GLOB_EQ:
        case COMPARE_GLOB_NE: {
                // b is the pattern and a the text. With a "6.1.0" and b "6.*" r is 0, so
                // COMPARE_GLOB_EQ returns 1 and COMPARE_GLOB_NE returns 0. Any result other than a
                // match or FNM_NOMATCH is an fnmatch() error and must not be read as "differs".
                int r = fnmatch(b, a, 0);
                if (r != 0 && r != FNM_NOMATCH)
                        return -EINVAL;
                return (r == 0) == (op == COMPARE_GLOB_EQ);
        }
        case COMPARE_LE:
        case COMPARE_GE:
        case COMPARE_LT:
        case COMPARE_GT:
        case COMPARE_EQ:
        case COMPARE_NE:
                return test_order(strverscmp_improved(a, b), op);
        default:
                return -EINVAL;
        }
}

// Shared by the SMBIOS, kernel version and os-release tests so that they accept the same
// operators. The memory and CPU count tests pass no flags, as they only compare numbers.
static const CompareOperatorParseFlags VERSION_MODE = COMPARE_ALLOW_GLOB | COMPARE_EQUAL_BY_STRING;

// Compares the architecture reported by the running kernel with the wanted one. "native" stands
// for the architecture this code was built for, so it can be false for a 32-bit build on a 64-bit
// kernel.
static int condition_test_architecture(Condition *c, char **) {
        Architecture a = uname_architecture();
        if (a < 0)
                return a;
        Architecture b;
        if (streq(c->parameter, "native"))
                b = NATIVE_ARCHITECTURE;
        else {
                b = architecture_from_string(c->parameter);
                if (b < 0) // unknown names never hold, they are not errors
                        return 0;
        }
        return a == b;
}

// FIELD op VALUE of "smbios-field(...)" against /sys/class/dmi/id/FIELD.
static int condition_test_firmware_smbios_field(const char *expression) {
        const char *p = expression;
        // The field name runs up to the first operator character. In "board_name = X1" n is 11,
        // still counting the blank, which is trimmed afterwards to leave "board_name". An empty
        // name or an expression without an operator is malformed.
        size_t n = strcspn(p, "!<=>$");
        if (n == 0 || p[n] == '\0')
                return -EINVAL;
        OwnedStr field{strndup(p, n)};
        if (!field)
                return -ENOMEM;
        delete_trailing_chars(field.get(), WHITESPACE);
        p += n;

        CompareOperator op = parse_compare_operator(&p, VERSION_MODE);
        if (op < 0)
                return -EINVAL;

        OwnedStr value;
        // Exactly one word may follow the operator, so a value with blanks in it has to be quoted;
        // anything left over after it is an error.
        int r = extract_first_word(&p, value.put(), nullptr, EXTRACT_UNQUOTE);
        if (r < 0)
                return r;
        if (r == 0 || !isempty(p))
                return -EINVAL;

        // Keeps the field to a single path component. A slash or ".." would otherwise lead the
        // path built below out of the DMI directory.
        if (!filename_is_valid(field.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid SMBIOS field name.");

        OwnedStr path{path_join("/sys/class/dmi/id/", field.get())};
        if (!path)
                return -ENOMEM;
        OwnedStr contents;
        r = read_virtual_file(path.get(), SIZE_MAX, contents.put(), nullptr);
        // A field that this machine does not have means the condition does not hold, whatever the
        // operator, "!=" included. Other read errors are passed on.
        if (r < 0) {
                log_debug_errno(r, "Failed to read %s: %m", path.get());
                return r == -ENOENT ? 0 : r;
        }
        // Values in sysfs end with a newline, which would make an exact comparison fail.
        delete_trailing_chars(contents.get(), WHITESPACE);

        return version_or_fnmatch_compare(op, contents.get(), value.get());
}

// Searches a list of NUL-terminated strings for one that equals dtcarg exactly. Failed reads and
// unexpected contents count as "not compatible" and never as an error, so a negated condition
// holds in those cases.
static int condition_test_firmware_devicetree_compatible(const char *dtcarg) {
        static const char compatible[] = "/proc/device-tree/compatible";
        OwnedStr dtcompat;
        size_t size;
        int r = read_virtual_file(compatible, SIZE_MAX, dtcompat.put(), &size);
        if (r < 0) {
                if (r != -ENOENT)
                        log_debug_errno(r, "Failed to open() '%s', assuming machine is incompatible: %m", compatible);
                return 0;
        }
        if (size == 0) {
                log_debug("%s has zero length, assuming machine is incompatible", compatible);
                return 0;
        }
        // The loop below finds its way with strlen(), so the last string has to end within size.
        if (dtcompat.get()[size - 1] != '\0') {
                log_debug("%s is in an unknown format, assuming machine is incompatible", compatible);
                return 0;
        }
        // Steps over one string and its NUL at a time: for the six bytes "ab\0cd\0" i is 0, then
        // 3, then 6, which ends the loop.
        for (size_t i = 0; i < size; i += strlen(dtcompat.get() + i) + 1)
                if (streq(dtcompat.get() + i, dtcarg))
                        return 1;
        return 0;
}

// The text between "name(" and a final ")", or NULL when malformed.
static char *firmware_argument(const char *start) {
        // Taking the last parenthesis and requiring it to end the string lets the argument contain
        // parentheses itself: "a(b))" yields "a(b)". The result is allocated and belongs to the
        // caller.
        const char *end = strrchr(start, ')');
        if (!end || end[1] != '\0')
                return nullptr;
        return strndup(start, end - start);
}

// Chooses the check by the form of the parameter. An unknown keyword or a malformed
// device-tree-compatible() counts as not holding, and so succeeds when negated; a malformed
// smbios-field() returns an error, which negation leaves alone.
static int condition_test_firmware(Condition *c, char **) {
        const char *arg;

        if (streq(c->parameter, "device-tree")) {
                if (access("/sys/firmware/devicetree/", F_OK) < 0) {
                        if (errno != ENOENT)
                                log_debug_errno(errno,
                                                "Unexpected error when checking for /sys/firmware/devicetree/: %m");
                        return 0;
                }
                return 1;
        }
        if ((arg = startswith(c->parameter, "device-tree-compatible("))) {
                const char *end = strrchr(arg, ')');
                if (!end || end[1] != '\0') {
                        log_debug("Malformed ConditionFirmware=%s", c->parameter);
                        return 0;
                }
                // The closing parenthesis was checked just above, so null can only mean that
                // memory ran out.
                OwnedStr name{firmware_argument(arg)};
                if (!name)
                        return -ENOMEM;
                return condition_test_firmware_devicetree_compatible(name.get());
        }
        if (streq(c->parameter, "uefi"))
                return is_efi_boot();
        if ((arg = startswith(c->parameter, "smbios-field("))) {
                const char *end = strrchr(arg, ')');
                if (!end || end[1] != '\0')
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Malformed ConditionFirmware=%s.",
                                               c->parameter);
                OwnedStr expression{firmware_argument(arg)};
                if (!expression)
                        return -ENOMEM;
                int r = condition_test_firmware_smbios_field(expression.get());
                if (r < 0)
                        return log_debug_errno(r, "Malformed ConditionFirmware=%s: %m", c->parameter);
                return r;
        }
        log_debug("Unsupported Firmware condition \"%s\"", c->parameter);
        return 0;
}

static int condition_test_virtualization(Condition *c, char **) {
        // Tested before detect_virtualization() runs, so a failing detection cannot affect the
        // answer for user namespaces.
        if (streq(c->parameter, "private-users"))
                return running_in_userns();

        Virtualization v = detect_virtualization();
        if (v < 0)
                return v;

        // A boolean asks about virtualization of any kind: "no" gives b 0, which holds when v is
        // VIRTUALIZATION_NONE. Text that is not a boolean gives a negative b and goes on to the
        // keywords and names below.
        int b = parse_boolean(c->parameter);
        if (b >= 0)
                return b == (v != VIRTUALIZATION_NONE);
        // This and the container test rely on each group being one unbroken range of the enum; a
        // new kind has to be added inside the range it belongs to.
        if (streq(c->parameter, "vm"))
                return v >= VIRTUALIZATION_VM_FIRST && v <= VIRTUALIZATION_VM_LAST;
        if (streq(c->parameter, "container"))
                return v >= VIRTUALIZATION_CONTAINER_FIRST && v <= VIRTUALIZATION_CONTAINER_LAST;
        // Without the first check, the name of VIRTUALIZATION_NONE would match on a machine that
        // is not virtualized.
        return v != VIRTUALIZATION_NONE && streq(c->parameter, strempty(virtualization_to_string(v)));
}

// A parameter that parses as a 128-bit ID is compared with the machine ID only, even if a host has
// that text as its name. Anything else is a shell pattern matched against the host name without
// regard to case.
static int condition_test_host(Condition *c, char **) {
        vx_id128_t x;
        if (vx_id128_from_string(c->parameter, &x) >= 0) {
                vx_id128_t y;
                if (int r = vx_id128_get_machine(&y); r < 0)
                        return r;
                return vx_id128_equal(x, y);
        }

        OwnedStr h;
        if (gethostname_full(GETHOSTNAME_ALLOW_LOCALHOST | GETHOSTNAME_FALLBACK_DEFAULT, h.put()) < 0)
                return -ENOMEM;
        int r = fnmatch(c->parameter, h.get(), FNM_CASEFOLD);
        if (r != 0 && r != FNM_NOMATCH)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "fnmatch() failed.");
        return r == 0;
}

// Whether some entry of l equals word, or (for a word without "=") begins with word followed by "=".
static bool strv_has_assignment_or_word(char **l, const char *word) {
        // A word with "=" must equal an entry in full. Without it, "quiet" matches "quiet" and
        // "quiet=1" but not "quieter", because the character after the prefix has to be "=".
        bool with_value = strchr(word, '=');
        for (const char *i : strv_range(l)) {
                if (streq(i, word))
                        return true;
                if (!with_value) {
                        const char *rest = startswith(i, word);
                        if (rest && *rest == '=')
                                return true;
                }
        }
        return false;
}

// "root" holds for any root= argument, while "root=/dev/sda" holds only for that exact one; values
// are compared as plain text.
static int condition_test_kernel_command_line(Condition *c, char **) {
        OwnedStrv args;
        if (int r = proc_cmdline_strv(args.put()); r < 0)
                return r;
        return strv_has_assignment_or_word(args.get(), c->parameter);
}

// Splits the parameter into words that must all hold, so ">=5.4 <6.0" describes a range. The first
// word that does not hold, or that fails to parse, ends the test and later words are not looked
// at. A parameter without words holds.
static int condition_test_kernel_version(Condition *c, char **) {
        struct utsname u;
        assert_se(uname(&u) >= 0);

        const char *p = c->parameter;
        for (bool first = true;; first = false) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse condition string \"%s\": %m", strempty(p));
                if (r == 0)
                        return 1;

                const char *s = strstrip(word.get());
                CompareOperator op = parse_compare_operator(&s, VERSION_MODE);
                if (op < 0)
                        op = COMPARE_GLOB_EQ; // no operator: the whole word is a pattern
                // Blanks can follow the operator when the word was quoted, as in ">= 5.4" written
                // inside quotes.
                s += strspn(s, WHITESPACE);

                OwnedStr next;
                if (isempty(s)) {
                        // Only the first word may be a bare operator that takes the next word as
                        // its value: ">= 5.4" is accepted, but an operator standing alone later in
                        // the parameter is an error.
                        if (!first)
                                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unexpected end of expression: %s",
                                                       strempty(p));
                        // "OP VALUE" written as two words
                        r = extract_first_word(&p, next.put(), nullptr, ExtractFlags(0));
                        if (r < 0)
                                return log_debug_errno(r, "Failed to parse condition string \"%s\": %m", strempty(p));
                        if (r == 0)
                                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unexpected end of expression: %s",
                                                       strempty(p));
                        s = next.get();
                }

                r = version_or_fnmatch_compare(op, u.release, s);
                if (r <= 0)
                        return r;
        }
}

// Looks for the name first among the plain credentials, then among the encrypted ones. A name that
// is not valid cannot exist, so it returns 0 and not an error.
static int condition_test_credential(Condition *c, char **) {
        if (!credential_name_valid(c->parameter))
                return 0;

        for (int (*get)(const char **) : {get_credentials_dir, get_encrypted_credentials_dir}) {
                const char *dir;
                int r = get(&dir);
                // This code means that the process was not given such a directory; the other one
                // may still be there.
                if (r == -ENXIO)
                        continue;
                if (r < 0)
                        return r;
                OwnedStr j{path_join(dir, c->parameter)};
                if (!j)
                        return -ENOMEM;
                // Only the presence of the entry counts. Its contents are not read, and as a
                // symbolic link is not followed, a dangling one is present too.
                if (faccessat(AT_FDCWD, j.get(), F_OK, AT_SYMLINK_NOFOLLOW) >= 0)
                        return 1;
                if (errno != ENOENT)
                        return -errno;
        }
        return 0;
}

// Each keyword maps to one probe of the system. An unknown keyword returns 0 like a feature that
// is off, so its negated form succeeds.
static int condition_test_security(Condition *c, char **) {
        const char *p = c->parameter;
        if (streq(p, "selinux"))
                return mac_selinux_use();
        if (streq(p, "smack"))
                return mac_smack_use();
        if (streq(p, "apparmor"))
                return mac_apparmor_use();
        if (streq(p, "audit"))
                return use_audit();
        if (streq(p, "ima"))
                return use_ima();
        if (streq(p, "tomoyo"))
                return mac_tomoyo_use();
        if (streq(p, "uefi-secureboot"))
                return is_efi_secure_boot();
        // Every bit of the mask is required; support from the firmware alone or the subsystem
        // alone does not satisfy the test.
        if (streq(p, "tpm2"))
                return tpm2_support_full(TPM2_SUPPORT_FIRMWARE_AND_SUBSYSTEM) == TPM2_SUPPORT_FIRMWARE_AND_SUBSYSTEM;
        if (streq(p, "cvm"))
                return detect_confidential_virtualization() > CONFIDENTIAL_VIRTUALIZATION_NONE;
        if (streq(p, "measured-uki"))
                return efi_measured_uki(LOG_DEBUG);
        return 0;
}

// Checks the capability bounding set of this process, not its effective set: a capability that is
// not held now counts as long as it has not been dropped from the bounds.
static int condition_test_capability(Condition *c, char **) {
        int value = capability_from_name(c->parameter);
        if (value < 0)
                return -EINVAL;

        OwnedFile f{fopen("/proc/self/status", "re")};
        if (!f)
                return -errno;

        uint64_t capabilities = UINT64_MAX; // no line: every capability is in the bounding set
        for (;;) {
                OwnedStr line;
                int r = read_line(f.get(), 1024 * 1024, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                const char *p = startswith(line.get(), "CapBnd:");
                if (!p)
                        continue;
                unsigned long long ll;
                if (sscanf(p, "%llx", &ll) != 1)
                        return -EIO;
                capabilities = ll;
                break;
        }
        // Capability 21 tests the mask 0x200000. The !! matters for numbers from 32 up: their bit
        // would be lost when the 64-bit value is converted to the int result.
        return !!(capabilities & (UINT64_C(1) << value));
}

static int condition_test_ac_power(Condition *c, char **) {
        int r = parse_boolean(c->parameter);
        if (r < 0)
                return r;
        // Any non-zero answer counts as being on AC power, so when on_ac_power() fails with a
        // negative value, "true" holds and "false" does not.
        return (on_ac_power() != 0) == !!r;
}

// An optional ordering operator at the start of *p, ">=" when there is none.
static CompareOperator parse_ordering_operator(const char **p) {
        // Without an operator the caller reads its number from *p, so "4" is treated as ">=4".
        CompareOperator op = parse_compare_operator(p, CompareOperatorParseFlags(0));
        return op < 0 ? COMPARE_GE : op;
}

static int condition_test_memory(Condition *c, char **) {
        const char *p = c->parameter;
        CompareOperator op = parse_ordering_operator(&p);
        uint64_t m;
        if (int r = parse_size(p, 1024, &m); r < 0)
                return log_debug_errno(r, "Failed to parse size '%s': %m", p);
        uint64_t have = physical_memory();
        // The sizes are compared and not subtracted, because the difference of two uint64_t values
        // wraps around and need not fit an int. With 4 GiB present and ">=2G" asked for, the first
        // argument is 1 and the test holds.
        return test_order(have < m ? -1 : have > m ? 1 : 0, op);
}

// Counts the CPUs this process is allowed to run on, not those in the machine: when pinned to two
// of eight CPUs, the parameter is compared with 2.
static int condition_test_cpus(Condition *c, char **) {
        int n = cpus_in_affinity_mask();
        if (n < 0)
                return log_debug_errno(n, "Failed to determine CPUs in affinity mask: %m");

        const char *p = c->parameter;
        CompareOperator op = parse_ordering_operator(&p);
        unsigned m;
        if (int r = safe_atou_full(p, 0, &m); r < 0)
                return log_debug_errno(r, "Failed to parse number of CPUs: %m");
        // n was checked to be non-negative above, so the cast keeps its value and both sides
        // compare as unsigned.
        unsigned have = static_cast<unsigned>(n);
        return test_order(have < m ? -1 : have > m ? 1 : 0, op);
}

// Uses the environment the caller gave to condition_test(), which need not be that of this
// process. This is the one test that reads its env argument.
static int condition_test_environment(Condition *c, char **env) {
        return strv_has_assignment_or_word(env, c->parameter);
}

static int condition_test_cpu_feature(Condition *c, char **) {
        // The parameter is lowered in place, so a later log line or dump shows it in lower case.
        return has_cpu_with_flag(ascii_strlower(c->parameter));
}

// Takes a list of KEY, operator, VALUE words, such as "ID=foo VERSION_ID>=12", which must all
// hold. The first that does not hold ends the test, and a parameter without words holds.
static int condition_test_os_release(Condition *c, char **) {
        const char *parameter = c->parameter;
        for (;;) {
                OwnedStr condition;
                int r = extract_first_word(&parameter, condition.put(), nullptr, EXTRACT_UNQUOTE);
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse parameter: %m");
                if (r == 0)
                        return 1;

                const char *word = condition.get();
                OwnedStr key;
                // Stops at the operator and leaves it unread: "VERSION_ID>=12" gives the key
                // "VERSION_ID" and leaves ">=12" in word for the operator parser.
                r = extract_first_word(&word, key.put(), "!<=>$", EXTRACT_STOP_AT_SEPARATOR);
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse parameter: %m");
                if (r == 0 || isempty(word) || !env_name_is_valid(key.get()))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Failed to parse parameter, key/value format expected.");

                CompareOperator op = parse_compare_operator(&word, VERSION_MODE);
                // Refuses a missing value and also blanks after the operator, as in a quoted
                // "VERSION_ID>= 12", unlike the kernel version test, which skips them.
                if (op < 0 || isempty(word) || strchr(WHITESPACE, *word))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Failed to parse parameter, key/value format expected.");

                OwnedStr actual;
                r = parse_os_release(static_cast<const char *>(nullptr), key.get(), actual.put());
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse os-release: %m");

                // A key that os-release does not contain compares as an empty string, so "KEY!=x"
                // holds for it.
                r = version_or_fnmatch_compare(op, actual.get() ?: "", word);
                if (r <= 0)
                        return r;
        }
}

// Matches if either the real or the effective user fits. The numeric and fixed forms come first
// because they need no user database, which PID 1 must not query.
static int condition_test_user(Condition *c, char **) {
        uid_t id;

        if (parse_uid(c->parameter, &id) >= 0)
                return id == getuid() || id == geteuid();
        if (streq(c->parameter, "root"))
                return getuid() == 0 || geteuid() == 0;
        if (streq(c->parameter, "nobody"))
                return getuid() == UID_NOBODY || geteuid() == UID_NOBODY;
        if (streq(c->parameter, "@system"))
                return uid_is_system(getuid()) || uid_is_system(geteuid());

        // The service manager must not ask the user database: it may need units to answer.
        if (getpid_cached() == 1)
                return 0;

        OwnedStr username{getusername_malloc()};
        if (!username)
                return -ENOMEM;
        if (streq(username.get(), c->parameter))
                return 1;

        const char *u = c->parameter;
        // Several names can share one UID, so a name that differs from the current one is resolved
        // and compared by number. A name that is unknown or cannot be looked up is no match, not
        // an error.
        if (get_user_creds(&u, &id, nullptr, nullptr, nullptr, USER_CREDS_ALLOW_MISSING) < 0)
                return 0;
        return id == getuid() || id == geteuid();
}

static int condition_test_group(Condition *c, char **) {
        gid_t id;
        if (parse_gid(c->parameter, &id) >= 0)
                return in_gid(id);
        // PID 1 keeps away from the group database for the reason given in condition_test_user(),
        // so "root" is the only group name that holds for it; numeric IDs were handled above.
        if (getpid_cached() == 1)
                return streq(c->parameter, "root");
        // The comparison turns a failed lookup into "not a member" instead of an error.
        return in_group(c->parameter) > 0;
}

// "v2" and "v1" ask about the layout of the hierarchy; any other text is read as a list of
// controllers, all of which must be supported.
static int condition_test_control_group_controller(Condition *c, char **) {
        if (streq(c->parameter, "v2"))
                return cg_all_unified();
        if (streq(c->parameter, "v1")) {
                int r = cg_all_unified();
                // An error has to be returned before the negation, since !r would turn a negative
                // code into 0. "v1" holds for every layout that is not fully unified, mixed ones
                // included.
                return r < 0 ? r : !r;
        }

        CGroupMask system_mask;
        if (int r = cg_mask_supported(&system_mask); r < 0)
                return log_debug_errno(r, "Failed to determine supported controllers: %m");

        CGroupMask wanted_mask = CGroupMask(0);
        if (cg_mask_from_string(c->parameter, &wanted_mask) < 0 || wanted_mask == 0) {
                // Such a condition holds, but a typo in a controller name should not go unseen.
                log_warning("Failed to parse cgroup string: %s", c->parameter);
                return 1;
        }
        // Asking for cpu and memory where only cpu is supported returns 0; a partial overlap is
        // not enough.
        return (system_mask & wanted_mask) == wanted_mask;
}

// access() follows symbolic links and checks with the real user ID. Any failure counts as missing,
// so a dangling link or a directory that may not be searched gives 0.
static int condition_test_path_exists(Condition *c, char **) {
        return access(c->parameter, F_OK) >= 0;
}

static int condition_test_path_exists_glob(Condition *c, char **) {
        return glob_first(c->parameter, nullptr) > 0;
}

// Like the symbolic link and mount point tests below, this compares with 1 so that a negative
// error becomes a plain 0. The test then never ends in CONDITION_ERROR, and its negated form holds
// for a path that cannot be checked.
static int condition_test_path_is_directory(Condition *c, char **) {
        return is_dir(c->parameter, true) == 1;
}

static int condition_test_path_is_symbolic_link(Condition *c, char **) {
        return is_symlink(c->parameter) == 1;
}

// The link is followed, so a symbolic link that leads to a mount point holds.
static int condition_test_path_is_mount_point(Condition *c, char **) {
        return path_is_mount_point_full(c->parameter, nullptr, AT_SYMLINK_FOLLOW) == 1;
}

static int condition_test_path_is_read_write(Condition *c, char **) {
        int r = path_is_read_only_fs(c->parameter);
        // Only a read-only or missing file system fails; an undecidable one counts as writable.
        return r == 0 || (r < 0 && r != -ENOENT);
}

// When encryption cannot be determined, the path counts as unencrypted. The reason is logged
// except for a missing path, which is an ordinary outcome.
static int condition_test_path_is_encrypted(Condition *c, char **) {
        int r = path_is_encrypted(c->parameter);
        if (r < 0 && r != -ENOENT)
                log_debug_errno(r, "Failed to determine if '%s' is encrypted: %m", c->parameter);
        return r > 0;
}

// dir_is_empty_at() gives 0 for a directory with entries. A missing path or one that is not a
// directory does not hold, but any other error, such as a denied read, counts as "not empty".
static int condition_test_directory_not_empty(Condition *c, char **) {
        int r = dir_is_empty_at(AT_FDCWD, c->parameter, true);
        return r == 0 || (r < 0 && r != -ENOENT && r != -ENOTDIR);
}

// Only regular files qualify, so a directory does not pass although its size is often above zero.
// stat() follows symbolic links, which makes the target's type and size count.
static int condition_test_file_not_empty(Condition *c, char **) {
        struct stat st;
        return stat(c->parameter, &st) >= 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// One execute bit for owner, group or others is enough. Whether this process may run the file is
// not checked: mode 0100 passes for a user who is not the owner.
static int condition_test_file_is_executable(Condition *c, char **) {
        struct stat st;
        return stat(c->parameter, &st) >= 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// Returns 1 on a first boot and 0 otherwise. Only a valid environment override is kept in cached,
// for the life of the process; without one the flag file is looked up again on each call.
static int first_boot_state(void) {
        static int cached = -1;
        if (cached >= 0)
                return cached;

        // secure_getenv() returns null in a set-user-ID process, which then goes by the flag file.
        const char *e = secure_getenv("VEXMORA_FIRST_BOOT");
        if (e) {
                int r = parse_boolean(e);
                if (r >= 0)
                        return cached = r;
                log_debug_errno(r, "Failed to parse $VEXMORA_FIRST_BOOT, ignoring: %m");
        }

        // Not remembered: the flag file is created and removed while the manager runs.
        if (access("/run/vexmora/first-boot", F_OK) >= 0)
                return 1;
        if (errno != ENOENT)
                log_debug_errno(errno, "Failed to check if /run/vexmora/first-boot exists, assuming no: %m");
        return 0;
}

// Compares two values of 0 or 1, so "no" holds on every boot that is not the first.
static int condition_test_first_boot(Condition *c, char **) {
        int r = parse_boolean(c->parameter);
        if (r < 0)
                return r;
        return r == first_boot_state();
}

// Decides whether the tree named by the parameter, such as /etc, has fallen behind /usr/, by
// comparing the modification time of /usr/ with that of the .updated stamp inside the tree. The
// kernel command line can fix the answer beforehand; an initrd or a read-only file system means
// no, and a missing or unreadable stamp means yes.
static int condition_test_needs_update(Condition *c, char **) {
        bool b;
        // b is used only when r is above 0, that is, when the argument was given; a malformed one
        // is logged and the normal checks follow.
        int r = proc_cmdline_get_bool("vexmora.condition_needs_update", ProcCmdlineFlags(0), &b);
        if (r < 0)
                log_debug_errno(r, "Failed to parse vexmora.condition_needs_update= kernel command line argument, "
                                   "ignoring: %m");
        else if (r > 0)
                return b;

        if (in_initrd()) {
                log_debug("We are in an initrd, not doing any updates.");
                return 0;
        }
        if (!path_is_absolute(c->parameter)) {
                log_debug("Specified condition parameter '%s' is not absolute, assuming an update is needed.",
                          c->parameter);
                return 1;
        }

        // A read-only tree could not take the update, so the test does not hold. Failing to find
        // out is no reason to stop, and the time stamps decide.
        r = path_is_read_only_fs(c->parameter);
        if (r < 0)
                log_debug_errno(r, "Failed to determine if '%s' is read-only, ignoring: %m", c->parameter);
        else if (r > 0)
                return 0;

        OwnedStr p{strjoin(c->parameter, "/.updated")};
        if (!p)
                return -ENOMEM;
        struct stat other, usr;
        if (lstat(p.get(), &other) < 0) {
                if (errno != ENOENT)
                        log_debug_errno(errno, "Failed to stat() '%s', assuming an update is needed: %m", p.get());
                return 1;
        }
        if (lstat("/usr/", &usr) < 0) {
                log_debug_errno(errno, "Failed to stat() /usr/, assuming an update is needed: %m");
                return 1;
        }

        // Whole seconds decide when they differ: /usr/ at 1000 s and the stamp at 900 s means an
        // update is needed. The nanoseconds only matter on a tie.
        if (usr.st_mtim.tv_sec != other.st_mtim.tv_sec)
                return usr.st_mtim.tv_sec > other.st_mtim.tv_sec;

        // A stamp on a file system that keeps whole seconds only carries the nanoseconds inside.
        if (usr.st_mtim.tv_nsec != 0 && other.st_mtim.tv_nsec == 0) {
                OwnedStr timestamp_str;
                r = parse_env_file(static_cast<FILE *>(nullptr), p.get(), "TIMESTAMP_NSEC", timestamp_str.put());
                // Using the mtimes here comes down to returning 1: the seconds are equal, /usr/
                // has nanoseconds above 0 and the stamp has exactly 0, so /usr/ is newer. The two
                // checks below return 1 on the same ground.
                if (r < 0) {
                        log_debug_errno(r, "Failed to parse timestamp file '%s', using mtime: %m", p.get());
                        return 1;
                }
                if (isempty(timestamp_str.get())) {
                        log_debug("No data in timestamp file '%s', using mtime.", p.get());
                        return 1;
                }
                unsigned long long timestamp;
                r = safe_atollu_full(timestamp_str.get(), 0, &timestamp);
                if (r < 0) {
                        log_debug_errno(r, "Failed to parse timestamp value '%s' in file '%s', using mtime: %m",
                                        timestamp_str.get(), p.get());
                        return 1;
                }
                // Both sides are whole times in nanoseconds, not just the fraction: 1000 s and 500
                // ns is 1000000000500. An equal value means the tree is up to date.
                return timestamp < timespec_load_nsec(&usr.st_mtim);
        }
        return usr.st_mtim.tv_nsec > other.st_mtim.tv_nsec;
}

// Serves the memory, CPU and I/O conditions, told apart by c->type. The parameter is a limit,
// optionally with a slice before it and a time span after it: "10%" checks the whole system over
// five minutes, "foo.slice:10%/1min" one slice over one minute. The condition holds while the
// average stays at or below the limit. Where the system offers no such figures it holds too, while
// a malformed parameter is an error.
static int condition_test_psi(Condition *c, char **) {
        const char *controller = c->type == CONDITION_MEMORY_PRESSURE ? "memory"
                                 : c->type == CONDITION_CPU_PRESSURE  ? "cpu"
                                                                      : "io";
        CGroupMask mask = c->type == CONDITION_MEMORY_PRESSURE ? CGROUP_MASK_MEMORY
                          : c->type == CONDITION_CPU_PRESSURE  ? CGROUP_MASK_CPU
                                                               : CGROUP_MASK_IO;

        if (is_pressure_supported() == 0) {
                log_debug("Pressure Stall Information (PSI) is not supported, skipping.");
                return 1;
        }

        OwnedStr first, second;
        const char *p = c->parameter;
        int r = extract_first_word(&p, first.put(), ":", ExtractFlags(0));
        if (r <= 0)
                return log_debug_errno(r < 0 ? r : SYNTHETIC_ERRNO(EINVAL),
                                       "Failed to parse condition parameter %s: %m", c->parameter);
        r = extract_first_word(&p, second.put(), ":", ExtractFlags(0));
        if (r < 0)
                return log_debug_errno(r, "Failed to parse condition parameter %s: %m", c->parameter);

        OwnedStr pressure_path;
        PressureType pressure_type;
        const char *rest;
        // Without a colon there is no second part, and the first one is the limit for the whole
        // system.
        if (!second) {
                pressure_path.reset(path_join("/proc/pressure", controller));
                if (!pressure_path)
                        return log_oom_debug();
                // System-wide, the kernel has no meaningful "full" figure for the CPU, since some
                // task is running whenever others wait for it; "some" is used instead.
                pressure_type = c->type == CONDITION_CPU_PRESSURE ? PRESSURE_TYPE_SOME : PRESSURE_TYPE_FULL;
                rest = first.get();
        } else {
                const char *slice = strstrip(first.get());
                if (isempty(slice))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse condition parameter %s.",
                                               c->parameter);

                // Pressure files of single cgroups belong to the unified hierarchy, so on another
                // layout there is nothing to compare and the condition holds.
                r = cg_all_unified();
                if (r < 0)
                        return log_debug_errno(r,
                                               "Failed to determine whether the unified cgroups hierarchy is used: %m");
                if (r == 0) {
                        log_debug("PSI condition check requires the unified cgroups hierarchy, skipping.");
                        return 1;
                }

                CGroupMask supported;
                if ((r = cg_mask_supported(&supported)) < 0)
                        return log_debug_errno(r, "Failed to get supported cgroup controllers: %m");
                if (!(supported & mask)) {
                        log_debug("Cgroup %s controller not available, skipping PSI condition check.", controller);
                        return 1;
                }

                OwnedStr slice_path;
                if ((r = cg_slice_to_path(slice, slice_path.put())) < 0)
                        return log_debug_errno(r, "Cannot determine slice \"%s\" cgroup path: %m", slice);

                // The slice path is relative to the manager's tree, whose root need not be "/",
                // for example in a container. Cutting the init scope from the end of the path
                // leaves that root: with "/a" and "foo.slice" the result is "/a/foo.slice". An
                // empty root or "/" adds nothing and is left out.
                OwnedStr root;
                if ((r = cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, 0, root.put())) < 0)
                        return log_debug_errno(r, "Failed to get root cgroup path: %m");
                if (char *e = static_cast<char *>(endswith(root.get(), SPECIAL_INIT_SCOPE_LEAF.s)))
                        *e = '\0';
                if (!isempty(root.get()) && !streq(root.get(), "/")) {
                        OwnedStr joined{path_join(root.get(), slice_path.get())};
                        if (!joined)
                                return log_oom_debug();
                        slice_path = std::move(joined);
                }

                OwnedStr attribute{strjoin(controller, ".pressure")};
                if (!attribute)
                        return log_oom_debug();
                if ((r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, slice_path.get(), attribute.get(),
                                     pressure_path.put())) < 0)
                        return log_debug_errno(r, "Error getting cgroup pressure path from %s: %m", slice_path.get());
                // For a slice the CPU condition asks for "full" as well; where that figure is
                // lacking, the second read below takes over.
                pressure_type = PRESSURE_TYPE_FULL;
                rest = second.get();
        }

        OwnedStr third, fourth;
        const char *q = rest;
        // Splits the limit from the time span. A missing span leaves fourth null and timespan at
        // its five minute default.
        r = extract_first_word(&q, third.put(), "/", ExtractFlags(0));
        if (r <= 0)
                return log_debug_errno(r < 0 ? r : SYNTHETIC_ERRNO(EINVAL),
                                       "Failed to parse condition parameter %s: %m", c->parameter);
        r = extract_first_word(&q, fourth.put(), "/", ExtractFlags(0));
        if (r < 0)
                return log_debug_errno(r, "Failed to parse condition parameter %s: %m", c->parameter);

        enum { AVG10, AVG60, AVG300 } timespan = AVG300;
        if (fourth) {
                const char *t = fourth.get() + strspn(fourth.get(), WHITESPACE);
                if (startswith(t, "10sec"))
                        timespan = AVG10;
                else if (startswith(t, "1min"))
                        timespan = AVG60;
                else if (startswith(t, "5min"))
                        timespan = AVG300;
                else
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse condition parameter %s.",
                                               c->parameter);
        }

        // A permyriad is a hundredth of a percent: "12.5%" gives 1250, which is split into 12 and
        // 50 hundredths and stored in the same fixed-point form as the averages it is compared
        // with.
        int permyriad = parse_permyriad(strstrip(third.get()));
        if (permyriad < 0)
                return log_debug_errno(permyriad, "Failed to parse permyriad: %s", c->parameter);
        uint64_t limit;
        if ((r = store_loadavg_fixed_point(permyriad / 100, permyriad % 100, &limit)) < 0)
                return log_debug_errno(r, "Failed to parse loadavg: %s", c->parameter);

        ResourcePressure pressure;
        // -ENODATA is taken as a file without a "full" line, and "some" is read in its place.
        // "some" is never below "full", so the same limit is then harder to meet.
        r = read_resource_pressure(pressure_path.get(), pressure_type, &pressure);
        if (r == -ENODATA && pressure_type == PRESSURE_TYPE_FULL)
                r = read_resource_pressure(pressure_path.get(), PRESSURE_TYPE_SOME, &pressure);
        if (r == -ENOENT) {
                log_debug("\"%s\" not found, skipping PSI check.", pressure_path.get());
                return 1;
        }
        if (r < 0)
                return log_debug_errno(r, "Error parsing pressure from %s: %m", pressure_path.get());

        unsigned long avg = timespan == AVG10 ? pressure.avg10 : timespan == AVG60 ? pressure.avg60 : pressure.avg300;
        // An average exactly at the limit still holds.
        return avg <= limit;
}

// Entry i must test the ConditionType with value i. The size is fixed by _CONDITION_TYPE_MAX, so
// an entry left out at the end would be a null pointer that condition_test() calls.
// condition_test_psi stands here three times, once for each kind of pressure, and tells them apart
// by c->type.
static int (*const condition_tests[_CONDITION_TYPE_MAX])(Condition *c, char **env) = {
        condition_test_architecture,
        condition_test_firmware,
        condition_test_virtualization,
        condition_test_host,
        condition_test_kernel_command_line,
        condition_test_kernel_version,
        condition_test_credential,
        condition_test_security,
        condition_test_capability,
        condition_test_ac_power,
        condition_test_memory,
        condition_test_cpus,
        condition_test_environment,
        condition_test_cpu_feature,
        condition_test_os_release,
        condition_test_psi,
        condition_test_psi,
        condition_test_psi,
        condition_test_needs_update,
        condition_test_first_boot,
        condition_test_path_exists,
        condition_test_path_exists_glob,
        condition_test_path_is_directory,
        condition_test_path_is_symbolic_link,
        condition_test_path_is_mount_point,
        condition_test_path_is_read_write,
        condition_test_path_is_encrypted,
        condition_test_directory_not_empty,
        condition_test_file_not_empty,
        condition_test_file_is_executable,
        condition_test_user,
        condition_test_group,
        condition_test_control_group_controller,
};

// Returns 1 or 0 with negation applied, or the negative error of the test, and stores the matching
// state in c->result for logging and dumping. Each call tests afresh; an earlier result is
// overwritten and not reused.
int condition_test(Condition *c, char **env) {
        assert_se(c->type >= 0 && c->type < _CONDITION_TYPE_MAX);

        int r = condition_tests[c->type](c, env);
        if (r < 0) { // negation does not turn an error into success
                c->result = CONDITION_ERROR;
                return r;
        }
        // Comparing with negate flips the outcome: r 0 on a negated condition gives true. This
        // needs negate to be exactly 0 or 1, which condition_new() sees to by masking.
        bool b = (r > 0) != c->negate;
        c->result = b ? CONDITION_SUCCEEDED : CONDITION_FAILED;
        return b;
}

// Returns 1 when all plain conditions hold and, if there are trigger conditions, at least one of
// those does; an empty list holds. With plain A true, trigger B false and trigger C true,
// triggered goes from -1 to 0 to 1 and the list holds. Errors count as failures and are not
// returned, so a logger is the way to learn of them at once.
int condition_test_list(Condition *first, char **env, const char *(*to_string)(ConditionType t),
                        ConditionTestLogger logger, void *userdata) {
        // Three states: -1 while no trigger condition has been seen, 0 when those seen did not
        // hold, 1 once one did. The return tests for non-zero so that a list without trigger
        // conditions succeeds.
        int triggered = -1;

        Condition *next;
        for (Condition *c = first; c; c = next) {
                next = c->next;
                int r = condition_test(c, env);

                // Logging comes before the early return below, so the condition that ends the loop
                // is reported too. to_string is called only when there is a logger.
                if (logger) {
                        if (r < 0)
                                logger(userdata, LOG_WARNING, r, PROJECT_FILE, __LINE__, __func__,
                                       "Couldn't determine result for %s=%s%s%s, assuming failed: %m",
                                       to_string(c->type), c->trigger ? "|" : "", c->negate ? "!" : "", c->parameter);
                        else
                                logger(userdata, LOG_DEBUG, 0, PROJECT_FILE, __LINE__, __func__, "%s=%s%s%s %s.",
                                       to_string(c->type), c->trigger ? "|" : "", c->negate ? "!" : "", c->parameter,
                                       condition_result_to_string(c->result));
                }

                // The first plain condition that fails or cannot be decided settles the list. The
                // conditions after it are not tested and keep whatever result they had before.
                if (!c->trigger && r <= 0)
                        return 0;
                // A trigger condition in error counts as not holding. Once one has held, later
                // ones are still tested and logged but cannot take the success back.
                if (c->trigger && triggered <= 0)
                        triggered = r > 0;
        }
        return triggered != 0;
}

// Writes one line, such as "ConditionHost: !foo failed" after the prefix and a tab, and returns
// the number of characters written or a negative value. The result shown is that of the last test,
// or "untested".
int condition_dump(Condition *c, FILE *f, const char *prefix, const char *(*to_string)(ConditionType t)) {
        assert_se(c && f && to_string);
        return fprintf(f, "%s\t%s: %s%s%s %s\n", strempty(prefix), to_string(c->type), c->trigger ? "|" : "",
                       c->negate ? "!" : "", c->parameter, condition_result_to_string(c->result));
}

// Stops at the first failed write and passes its negative value on; the character counts of
// successful writes are dropped, so success is 0.
int condition_dump_list(Condition *first, FILE *f, const char *prefix, const char *(*to_string)(ConditionType t)) {
        for (Condition *c = first; c; c = c->next) {
                int r = condition_dump(c, f, prefix, to_string);
                if (r < 0)
                        return r;
        }
        return 0;
}

// The position of a name is its ConditionType, so it must match both the enum and condition_tests.
// Swapping two names would make a setting run the other one's test without any error.
static const char *const _condition_type_table[_CONDITION_TYPE_MAX] = {
        "ConditionArchitecture",
        "ConditionFirmware",
        "ConditionVirtualization",
        "ConditionHost",
        "ConditionKernelCommandLine",
        "ConditionKernelVersion",
        "ConditionCredential",
        "ConditionSecurity",
        "ConditionCapability",
        "ConditionACPower",
        "ConditionMemory",
        "ConditionCPUs",
        "ConditionEnvironment",
        "ConditionCPUFeature",
        "ConditionOSRelease",
        "ConditionMemoryPressure",
        "ConditionCPUPressure",
        "ConditionIOPressure",
        "ConditionNeedsUpdate",
        "ConditionFirstBoot",
        "ConditionPathExists",
        "ConditionPathExistsGlob",
        "ConditionPathIsDirectory",
        "ConditionPathIsSymbolicLink",
        "ConditionPathIsMountPoint",
        "ConditionPathIsReadWrite",
        "ConditionPathIsEncrypted",
        "ConditionDirectoryNotEmpty",
        "ConditionFileNotEmpty",
        "ConditionFileIsExecutable",
        "ConditionUser",
        "ConditionGroup",
        "ConditionControlGroupController",
};
DEFINE_STRING_TABLE_LOOKUP(condition_type, ConditionType, _condition_type_table)

static const char *const _assert_type_table[_CONDITION_TYPE_MAX] = {
        "AssertArchitecture",
        "AssertFirmware",
        "AssertVirtualization",
        "AssertHost",
        "AssertKernelCommandLine",
        "AssertKernelVersion",
        "AssertCredential",
        "AssertSecurity",
        "AssertCapability",
        "AssertACPower",
        "AssertMemory",
        "AssertCPUs",
        "AssertEnvironment",
        "AssertCPUFeature",
        "AssertOSRelease",
        "AssertMemoryPressure",
        "AssertCPUPressure",
        "AssertIOPressure",
        "AssertNeedsUpdate",
        "AssertFirstBoot",
        "AssertPathExists",
        "AssertPathExistsGlob",
        "AssertPathIsDirectory",
        "AssertPathIsSymbolicLink",
        "AssertPathIsMountPoint",
        "AssertPathIsReadWrite",
        "AssertPathIsEncrypted",
        "AssertDirectoryNotEmpty",
        "AssertFileNotEmpty",
        "AssertFileIsExecutable",
        "AssertUser",
        "AssertGroup",
        "AssertControlGroupController",
};
// Conditions and assertions share one enum and therefore one set of tests. Only the name differs,
// which is why the list functions above take to_string from their caller.
DEFINE_STRING_TABLE_LOOKUP(assert_type, ConditionType, _assert_type_table)

static const char *const _condition_result_table[_CONDITION_RESULT_MAX] = {
        "untested",
        "succeeded",
        "failed",
        "error",
};
// Provides condition_result_to_string(), which the logging and dump code above relies on.
DEFINE_STRING_TABLE_LOOKUP(condition_result, ConditionResult, _condition_result_table)
