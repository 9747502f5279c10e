// Record display: golden text with colours off and each colour mode forced (in a child each, as the
// mode is decided once per process), and the group lines with members from the user database.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "glyph-util.h"
#include "json-text.h"
#include "sandbox.h"
#include "strv.h"
#include "time-util.h"
#include "user-record-show.h"

namespace {

// Turns JSON text into user and group records, lets the display functions print them, and compares
// the captured standard output with golden text. A record comes from load or load_group, a test
// may then overwrite some of its fields, and shown or user_lines hands back what was printed. Each
// test does this inside in_mode, because the colour mode and time zone must be in the environment
// before the first output of the process. Colour expectations are built from the palettes table
// through paint, so one set of rows serves each mode. The flag mask declared here goes to both
// loaders.
constexpr UserRecordLoadFlags kAll = 0x1f8080;
// Kept 64 bits wide because the sizes below exceed 32 bits: 200 * GiB is 214748364800, which would
// overflow an int multiplication.
constexpr uint64_t GiB = UINT64_C(1) << 30;

// Parses the text and loads the result into a fresh record, which the caller owns. A failed load
// is reported along with the JSON text, but the record is still returned, so later expectations of
// the same test run against it too.
OwnedUserRecord load(const std::string &text) {
        OwnedJsonVariant v = vxtest::json_parse(text.c_str());
        OwnedUserRecord u(user_record_new());
        // EXPECT and not ASSERT: a fatal gtest assertion returns without a value and so can't be
        // used in a function that returns a record.
        EXPECT_EQ(user_record_load(u.get(), v.get(), kAll), 0) << text;
        return u;
}

// Group counterpart of load, with the same mask and the same non-fatal check.
OwnedGroupRecord load_group(const std::string &text) {
        OwnedJsonVariant v = vxtest::json_parse(text.c_str());
        OwnedGroupRecord g(group_record_new());
        EXPECT_EQ(group_record_load(g.get(), v.get(), kAll), 0) << text;
        return g;
}

// Returns what show prints to standard output as one string. gtest allows a single stdout capture
// at a time, so show must not call shown itself.
std::string shown(const std::function<void()> &show) {
        // Empties the stdio buffer before the redirection. Text still pending from earlier would
        // otherwise be written into the capture and appear at the front of the result.
        fflush(stdout);
        testing::internal::CaptureStdout();
        show();
        // Pushes the display's buffered text out while standard output still points at the
        // capture.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
}

// Runs body in a child whose colour mode is mode ("off", "16", "256", "24bit"), in UTC.
void in_mode(const char *mode, const std::function<void()> &body) {
        // The environment changes and the colour mode decided from them end with the child, so a
        // test can call in_mode several times with different modes. A failing ASSERT in the setup
        // returns from the lambda before body runs, so nothing is compared under the wrong
        // settings.
        vxtest::run_in_child([&] {
                // The last argument makes setenv replace a value inherited from the caller's
                // environment.
                ASSERT_EQ(setenv("VEXMORA_COLORS", mode, 1), 0);
                ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
                // Makes the C library take up the new TZ. The golden dates depend on it:
                // 1700000000 seconds has to print as Tue 2023-11-14 22:13:20 UTC on any machine.
                tzset();
                body();
        });
}

// The lines of the record's display, shown in mode.
std::string user_lines(UserRecord *u, bool resolve = false) {
        // With resolve set, the display also looks up the primary group's name and the auxiliary
        // groups, as the Groups test checks. The default leaves that out, so the other tests don't
        // depend on the user database of the machine.
        return shown([&] { user_record_show(u, resolve); });
}

// The line of text starting with prefix, "" when there is none.
std::string line_of(const std::string &text, const std::string &prefix) {
        // Walks the text line by line, with at on the start of the current line. For "A: 1\nB:
        // 2\n" and the prefix "B:", the first newline is at 4, so at moves to 5 and "B: 2\n" is
        // returned.
        for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                // The extra 1 keeps the newline in the result, so callers compare complete lines.
                // A last line without a newline is taken to the end of the text.
                std::string l = text.substr(at, end == std::string::npos ? end : end - at + 1);
                // Only the start of the line counts, so a prefix must carry the label's leading
                // spaces, as in "    Login OK:". The first match wins, and continuation lines
                // below it are not part of the result.
                if (l.starts_with(prefix))
                        return l;
                // The unterminated last line has been tested, and going on would make end + 1 wrap
                // around to 0 and start over.
                if (end == std::string::npos)
                        break;
                // After a final newline this equals text.size(), which ends the loop.
                at = end + 1;
        }
        return "";
}

// The list expected for a regular user whose record names no self-modifiable fields. Order and
// indentation are compared too: the label with its colon fills 13 columns, and each further entry
// is indented by 14 so that it lines up below the first.
constexpr const char SELF_MODIFY_DEFAULTS[] = " Self Modify: realName\n"
                                              "              emailAddress\n"
                                              "              iconName\n"
                                              "              location\n"
                                              "              shell\n"
                                              "              umask\n"
                                              "              environment\n"
                                              "              timeZone\n"
                                              "              preferredLanguage\n"
                                              "              additionalLanguages\n"
                                              "              preferredSessionLauncher\n"
                                              "              preferredSessionType\n"
                                              "              pkcs11TokenUri\n"
                                              "              fido2HmacCredential\n"
                                              "              recoveryKeyType\n"
                                              "              lastChangeUSec\n"
                                              "              lastPasswordChangeUSec\n";
// Expected for both the bare and the full record: FULL sets its own field and blob lists but none
// for the privileged section, so the defaults still show there.
constexpr const char PRIVILEGED_DEFAULTS[] = " (Privileged) passwordHint\n"
                                             "              hashedPassword\n"
                                             "              pkcs11EncryptedKey\n"
                                             "              fido2HmacSalt\n"
                                             "              recoveryKey\n"
                                             "              sshAuthorizedKeys\n";

// Checks what the display fills in when a record holds little more than a name and a uid. The GID
// repeats the uid, and home directory, storage and shell come from defaults. Login and password
// are separate verdicts: the login is fine although no password is set.
TEST(UserRecordShow, BareRecord) {
        in_mode("off", [] {
                OwnedUserRecord u = load(R"({"userName":"bare","uid":1000})");
                // The first piece is wrapped in std::string because two string literals or
                // character arrays can't be joined with +.
                EXPECT_EQ(user_lines(u.get()), std::string("   User name: bare\n"
                                                           " Disposition: regular\n"
                                                           "    Login OK: yes\n"
                                                           " Password OK: no (none set)\n"
                                                           "         UID: 1000\n"
                                                           "         GID: 1000\n"
                                                           "   Directory: /home/bare\n"
                                                           "     Storage: classic\n"
                                                           "       Shell: /bin/bash\n"
                                                           "   Passwords: none\n") +
                                                       SELF_MODIFY_DEFAULTS +
                                                       "      (Blobs) avatar\n"
                                                       "              login-background\n" +
                                                       PRIVILEGED_DEFAULTS);

                // A system user has no self-modifiable defaults, and no "none" colour for its passwords.
                OwnedUserRecord sys = load(R"({"userName":"daemon1","uid":500,"shell":"/bin/sh"})");
                // The uid alone moves this record to the system disposition: 500 gives "system"
                // where 1000 gave "regular". With that the home directory becomes / instead of a
                // path below /home, and all three self-modify lists read "none". The shell is
                // given in the JSON, so this case says nothing about a default shell.
                EXPECT_EQ(user_lines(sys.get()), "   User name: daemon1\n"
                                                 " Disposition: system\n"
                                                 "    Login OK: yes\n"
                                                 " Password OK: no (none set)\n"
                                                 "         UID: 500\n"
                                                 "         GID: 500\n"
                                                 "   Directory: /\n"
                                                 "     Storage: classic\n"
                                                 "       Shell: /bin/sh\n"
                                                 "   Passwords: none\n"
                                                 " Self Modify: none\n"
                                                 "      (Blobs) none\n"
                                                 " (Privileged) none\n");
        });
}

constexpr const char FULL[] = R"({
        "userName":"full","realm":"example.org","aliases":["fu","fl"],"uid":60100,"gid":60100,
        "uuid":"0123456789abcdef0123456789abcdef","realName":"Full Record","emailAddress":"full@example.org",
        "location":"Room\u001b[2J 7","iconName":"avatar-full","timeZone":"Europe/Berlin",
        "preferredLanguage":"de_DE.UTF-8","additionalLanguages":["en_US.UTF-8"],
        "lastChangeUSec":1700000000000000,"lastPasswordChangeUSec":1690000000000000,
        "homeDirectory":"/home/full","shell":"/bin/zsh","umask":23,"niceLevel":5,
        "resourceLimits":{"RLIMIT_NOFILE":{"cur":1024,"max":4096}},"locked":false,
        "notBeforeUSec":1600000000000000,"notAfterUSec":4102444800000000,
        "storage":"luks","diskSize":107374182400,"accessMode":448,"tasksMax":512,"memoryHigh":1073741824,
        "memoryMax":2147483648,"cpuWeight":200,"ioWeight":300,"tmpLimit":1048576,"tmpLimitScale":1073741824,
        "capabilityBoundingSet":["CAP_CHOWN","CAP_KILL"],"capabilityAmbientSet":["CAP_KILL"],
        "luksDiscard":true,"luksOfflineDiscard":false,"luksCipher":"aes","luksCipherMode":"xts-plain64",
        "luksVolumeKeySize":64,"luksPbkdfType":"argon2id","luksPbkdfHashAlgorithm":"sha512",
        "luksPbkdfForceIterations":4,"luksPbkdfTimeCostUSec":2000000,"luksPbkdfMemoryCost":67108864,
        "luksPbkdfParallelThreads":2,"luksSectorSize":4096,"fileSystemType":"ext4",
        "luksUuid":"11111111111111111111111111111111","cifsUserName":"fu","cifsDomain":"EXAMPLE",
        "skeletonDirectory":"/etc/skel-full","enforcePasswordPolicy":true,
        "passwordChangeMinUSec":86400000000,"passwordChangeMaxUSec":315576000000000,"passwordChangeWarnUSec":172800000000,
        "passwordChangeNow":false,"dropCaches":true,"autoResizeMode":"grow",
        "rebalanceWeight":0,"pkcs11TokenUri":["pkcs11:token=a","pkcs11:token=b"],"recoveryKeyType":["modhex64"],
        "autoLogin":false,"preferredSessionLauncher":"plasma","preferredSessionType":"wayland","killProcesses":true,
        "stopDelayUSec":10000000,"service":"io.example.Home","selfModifiableFields":["realName","location"],
        "selfModifiableBlobs":["avatar"],
        "privileged":{"passwordHint":"the\nusual","hashedPassword":["$6$salt$hash"],"sshAuthorizedKeys":["ssh-ed25519 AAAA k1","ssh-ed25519 AAAA k2"]}
})";

// Sets fields that FULL does not carry by writing to the record directly. It has to run after load
// and before the display.
void tweak_full(UserRecord *u) {
        // The one byte above 20 GiB makes rounding visible: of a 100 GiB disk this is just over
        // 20%, and the golden text expects 20.1%, so the share is rounded up to the next tenth.
        // The size itself still prints as 20G.
        u->disk_usage = 20 * GiB + 1;
        u->disk_free = 80 * GiB;
        u->disk_floor = GiB;
        u->disk_ceiling = 200 * GiB;
        u->good_authentication_counter = 7;
        u->bad_authentication_counter = 2;
        // In microseconds, 100 seconds after the record's lastChangeUSec: 22:13:20 becomes
        // 22:15:00 in the expected text. The failed login below is another 100 seconds later, at
        // 22:16:40.
        u->last_good_authentication_usec = UINT64_C(1700000100000000);
        u->last_bad_authentication_usec = UINT64_C(1700000200000000);
        // A heap copy given to the record; the test doesn't free it itself.
        u->state = strdup("active");
        u->signed_locally = 1;
}

// Pins the order, labels and formatting of a nearly complete display. A new line in the display,
// or a changed default such as the authentication limit or the mount flags, shows up here.
TEST(UserRecordShow, FullRecord) {
        in_mode("off", [] {
                OwnedUserRecord u = load(FULL);
                tweak_full(u.get());
                // Some values are derived and not taken over as they are. The realm is appended to
                // the user name, and the image path is built from that longer name. SSH keys,
                // recovery keys and hashed passwords appear only as counts, while the password
                // hint is printed, with its newline escaped. Passw. Chg. turns microseconds into
                // spans: 86400000000 is 1d, 172800000000 is 2d, and 315576000000000 is 10y with
                // years of 365.25 days.
                EXPECT_EQ(user_lines(u.get()), std::string("   User name: full@example.org\n"
                                                           "       Alias: fu, fl\n"
                                                           "       State: active\n"
                                                           " Disposition: regular\n"
                                                           " Last Change: Tue 2023-11-14 22:13:20 UTC\n"
                                                           " Last Passw.: Sat 2023-07-22 04:26:40 UTC\n"
                                                           "    Login OK: yes\n"
                                                           " Password OK: yes\n"
                                                           "         UID: 60100\n"
                                                           "         GID: 60100\n"
                                                           "        UUID: 01234567-89ab-cdef-0123-456789abcdef\n"
                                                           "   Real Name: Full Record\n"
                                                           "   Directory: /home/full\n"
                                                           "     Storage: luks (strong encryption)\n"
                                                           "  Image Path: /home/full@example.org.home\n"
                                                           "   Removable: no\n"
                                                           "       Shell: /bin/zsh\n"
                                                           "       Email: full@example.org\n"
                                                           "    Location: Room\\x1b[2J 7\n"
                                                           " Passw. Hint: the\\x0ausual\n"
                                                           "   Icon Name: avatar-full\n"
                                                           "   Time Zone: Europe/Berlin\n"
                                                           "   Languages: de_DE.UTF-8, en_US.UTF-8\n"
                                                           "      Locked: no\n"
                                                           "  Not Before: Sun 2020-09-13 12:26:40 UTC\n"
                                                           "   Not After: Fri 2100-01-01 00:00:00 UTC\n"
                                                           "       UMask: 0027\n"
                                                           "        Nice: 5\n"
                                                           "       Limit: RLIMIT_NOFILE=1024:4096\n"
                                                           "   Tasks Max: 512\n"
                                                           " Memory High: 1G\n"
                                                           "  Memory Max: 2G\n"
                                                           "  CPU Weight: 200\n"
                                                           "   IO Weight: 300\n"
                                                           "   TMP Limit: 1M or 25%\n"
                                                           " Access Mode: 0700\n"
                                                           " Bound. Caps: cap_chown cap_kill\n"
                                                           "Ambient Caps: cap_kill\n"
                                                           "LUKS Discard: online=yes offline=no\n"
                                                           "   LUKS UUID: 11111111-1111-1111-1111-111111111111\n"
                                                           " File System: ext4\n"
                                                           " LUKS Cipher: aes\n"
                                                           " Cipher Mode: xts-plain64\n"
                                                           "  Volume Key: 512bit\n"
                                                           "  PBKDF Type: argon2id\n"
                                                           "  PBKDF Hash: sha512\n"
                                                           " PBKDF Iters: 4\n"
                                                           "  PBKDF Time: 2s\n"
                                                           " PBKDF Bytes: 64M\n"
                                                           "PBKDF Thread: 2\n"
                                                           " Sector Size: 4096\n"
                                                           "   CIFS User: fu\n"
                                                           " CIFS Domain: EXAMPLE\n"
                                                           " Mount Flags: nosuid nodev exec\n"
                                                           "  Skel. Dir.: /etc/skel-full\n"
                                                           "   Disk Size: 100G\n"
                                                           "  Disk Usage: 20G (= 20.1%)\n"
                                                           "   Disk Free: 80G (= 80.0%)\n"
                                                           "  Disk Floor: 1G\n"
                                                           "Disk Ceiling: 200G\n"
                                                           "  Good Auth.: 7\n"
                                                           "   Last Good: Tue 2023-11-14 22:15:00 UTC\n"
                                                           "   Bad Auth.: 2\n"
                                                           "    Last Bad: Tue 2023-11-14 22:16:40 UTC\n"
                                                           " Auth. Limit: 30 attempts per 1min\n"
                                                           " Passwd Pol.: yes\n"
                                                           " Passwd Chg.: min 1d … max 10y/warn 2d\n"
                                                           "Pas. Ch. Now: no\n"
                                                           " Drop Caches: yes\n"
                                                           " Auto Resize: grow\n"
                                                           "   Rebalance: off\n"
                                                           "SSH Pub. Key: 2\n"
                                                           "PKCS11 Token: pkcs11:token=a\n"
                                                           "              pkcs11:token=b\n"
                                                           "Recovery Key: 1\n"
                                                           "   Passwords: 1\n"
                                                           "  Local Sig.: yes\n"
                                                           "  Stop Delay: 10s\n"
                                                           "Autom. Login: no\n"
                                                           "Sess. Launch: plasma\n"
                                                           "Session Type: wayland\n"
                                                           "  Kill Proc.: yes\n"
                                                           "     Service: io.example.Home\n"
                                                           " Self Modify: realName\n"
                                                           "              location\n"
                                                           "      (Blobs) avatar\n") +
                                                       PRIVILEGED_DEFAULTS);
        });
}

// The sequences each mode uses, written out here rather than taken from the code.
struct Palette {
        // The mode is the value for VEXMORA_COLORS, the rest are the byte sequences expected in
        // it. Where there is no colour a field is the empty string and not null, since paint and
        // the tests join these pointers into strings.
        const char *mode, *red, *green, *yellow, *bold, *grey, *reset;
};
// Rows differ only in yellow and grey: mode 16 uses basic codes, while 256 and 24bit expect
// identical indexed colours. The comparison is byte for byte, so the colons in the yellow sequence
// and the semicolons in the grey one both matter.
constexpr Palette palettes[] = {
        {"off", "", "", "", "", "", ""},
        {"16", "\033[0;1;31m", "\033[0;1;32m", "\033[0;1;33m", "\033[0;1;39m", "\033[0;90m", "\033[0m"},
        {"256", "\033[0;1;31m", "\033[0;1;32m", "\033[0;1;38:5:185m", "\033[0;1;39m", "\033[0;38;5;245m", "\033[0m"},
        {"24bit", "\033[0;1;31m", "\033[0;1;32m", "\033[0;1;38:5:185m", "\033[0;1;39m", "\033[0;38;5;245m", "\033[0m"},
};

// Wraps text in a colour and the reset. With the "off" palette all sequences are empty and the
// plain text remains, so expectations need no special case. Text that the display leaves
// uncoloured must not go through here, since in the other modes the reset would be added
// regardless.
std::string paint(const char *color, const std::string &text, const Palette &p) {
        return color + text + p.reset;
}

// Each row builds one record and checks one line of its display in each palette. Rows that differ
// in a single detail show which reason takes precedence when several apply.
TEST(UserRecordShow, Verdicts) {
        struct Row {
                // The JSON covers what doesn't depend on the clock. In the "empty set" row a
                // single empty hash decides the verdict although a valid one stands beside it, and
                // in "locked hash" the leading ! turns an otherwise valid hash into a locked one.
                const char *name, *json;
                // Optional last change to the loaded record, for fields that are relative to the
                // current time or set only in memory. Rows without one leave it as {}, which must
                // be tested before the call, because calling an empty std::function throws.
                std::function<void(UserRecord *, uint64_t now)> tweak;
                const char *prefix;                               // the line looked at
                // A function and not a string, because the expected bytes depend on the palette.
                std::function<std::string(const Palette &)> line; // "" when there must be none
        } rows[] = {
                {"none set",
                 R"({"userName":"v","uid":1000})",
                 {},
                 " Password OK:",
                 [](const Palette &p) { return " Password OK: " + paint(p.bold, "no", p) + " (none set)\n"; }},
                {"passwords none",
                 R"({"userName":"v","uid":1000})",
                 {},
                 "   Passwords:",
                 [](const Palette &p) { return "   Passwords: " + paint(p.yellow, "none", p) + "\n"; }},
                {"empty set",
                 R"({"userName":"v","uid":1000,"privileged":{"hashedPassword":["","$6$a$b"]}})",
                 {},
                 " Password OK:",
                 [](const Palette &p) { return " Password OK: " + paint(p.red, "no", p) + " (empty set)\n"; }},
                {"locked hash",
                 R"({"userName":"v","uid":1000,"privileged":{"hashedPassword":["!$6$a$b"]}})",
                 {},
                 " Password OK:",
                 [](const Palette &p) { return " Password OK: " + paint(p.bold, "no", p) + " (locked)\n"; }},
                {"valid hash",
                 R"({"userName":"v","uid":1000,"privileged":{"hashedPassword":["$6$a$b"]}})",
                 {},
                 " Password OK:",
                 [](const Palette &p) { return " Password OK: " + paint(p.green, "yes", p) + "\n"; }},
                {"incomplete without hashes", R"({"userName":"v","uid":1000})",
                 [](UserRecord *u, uint64_t) { u->incomplete = true; },
                 " Password OK:", [](const Palette &) { return std::string(); }},
                {"expired", R"({"userName":"v","uid":1000})",
                 [](UserRecord *u, uint64_t n) {
                         // Changed 10 days ago with a maximum age of 5 days, so the password ran
                         // out 5 days ago. The record has no hash either, yet the line reports the
                         // expiry and not "none set", so expiry is the stronger reason.
                         u->last_password_change_usec = n - 10 * USEC_PER_DAY;
                         u->password_change_max_usec = 5 * USEC_PER_DAY;
                 },
                 " Password OK:",
                 [](const Palette &p) {
                         // Yellow, because no inactivity period is set and changing the password
                         // still helps. The next row expects red for the state that can't be
                         // mended this way.
                         return " Password OK: " + paint(p.yellow, "expired", p) + " (change now!)\n";
                 }},
                {"expired for good", R"({"userName":"v","uid":1000})",
                 [](UserRecord *u, uint64_t n) {
                         u->last_password_change_usec = n - 10 * USEC_PER_DAY;
                         u->password_change_max_usec = 5 * USEC_PER_DAY;
                         // Adds one day of grace after the expiry. That ends 6 days after the
                         // change, which was 10 days ago, so the password has been out of reach
                         // for 4 days.
                         u->password_change_inactive_usec = USEC_PER_DAY;
                 },
                 " Password OK:",
                 [](const Palette &p) { return " Password OK: " + paint(p.red, "expired", p) + " (for good)\n"; }},
                {"no timestamp",
                 R"({"userName":"v","uid":1000,"passwordChangeMinUSec":1})",
                 {},
                 " Password OK:",
                 [](const Palette &p) { return " Password OK: " + paint(p.red, "no timestamp", p) + "\n"; }},
                {"locked wins", R"({"userName":"v","uid":1000,"locked":true})",
                 [](UserRecord *u, uint64_t n) { u->not_before_usec = n + USEC_PER_DAY; }, "    Login OK:",
                 [](const Palette &p) { return "    Login OK: " + paint(p.red, "no", p) + " (record is locked)\n"; }},
                {"not yet", R"({"userName":"v","uid":1000})",
                 [](UserRecord *u, uint64_t n) { u->not_before_usec = n + USEC_PER_DAY; }, "    Login OK:",
                 [](const Palette &p) {
                         // Uses the same not-before time as the "locked wins" row but no lock.
                         // Together the two rows show that the lock is reported ahead of the
                         // validity period.
                         return "    Login OK: " + paint(p.red, "no", p) + " (record not valid yet)\n";
                 }},
                {"nologin shell",
                 R"({"userName":"v","uid":1000,"shell":"/usr/sbin/nologin"})",
                 {},
                 "    Login OK:",
                 [](const Palette &p) { return "    Login OK: " + paint(p.red, "no", p) + " (nologin shell)\n"; }},
                {"state", R"({"userName":"v","uid":1000})", [](UserRecord *u, uint64_t) { u->state = strdup("dirty"); },
                 "       State:",
                 [](const Palette &p) { return "       State: " + paint(p.yellow, "dirty", p) + "\n"; }},
                {"unknown state", R"({"userName":"v","uid":1000})",
                 [](UserRecord *u, uint64_t) { u->state = strdup("odd"); },
                 "       State:", [](const Palette &) { return std::string("       State: odd\n"); }},
        };
        // One child per palette, with all rows inside it: a child can show only the mode it
        // started with, while the rows don't need to be kept apart.
        for (const auto &p : palettes)
                in_mode(p.mode, [&] {
                        for (const auto &row : rows) {
                                // Names mode and row in a failure message, since all rows share
                                // one expectation.
                                SCOPED_TRACE(std::string(p.mode) + ": " + row.name);
                                // Loaded anew for each row, so that a tweak can't carry over into
                                // the next one.
                                OwnedUserRecord u = load(row.json);
                                if (row.tweak)
                                        row.tweak(u.get(), now(CLOCK_REALTIME));
                                // For a line that must be absent, line_of and the row both yield
                                // "", so the same comparison covers that case.
                                EXPECT_EQ(line_of(user_lines(u.get()), row.prefix), row.line(p));
                        }
                });
}

// The manifest names wallpaper before avatar, but avatar is expected first, so the listing goes by
// name and not by the order in the JSON. The last entry gets a different tree glyph from the one
// before it.
TEST(UserRecordShow, BlobDirectory) {
        in_mode("off", [] {
                OwnedUserRecord u =
                        load(std::string(R"({"userName":"v","uid":1000,"blobDirectory":"/var/cache/blob-v",)") +
                             R"("blobManifest":{"wallpaper":")" + std::string(64, 'b') + R"(","avatar":")" +
                             std::string(64, 'a') + R"("}})");
                std::string text = user_lines(u.get());
                // The tree glyphs follow the locale.
                std::string branch = special_glyph_full(SPECIAL_GLYPH_TREE_BRANCH, false),
                            last = special_glyph_full(SPECIAL_GLYPH_TREE_RIGHT, false);
                // The blob list spans several lines, which line_of can't return, so the section is
                // cut out by hand from its own label up to the Storage label that follows it.
                size_t at = text.find("   Blob Dir.:");
                // Must be fatal: substr throws when it is given npos as its start.
                ASSERT_NE(at, std::string::npos) << text;
                EXPECT_EQ(text.substr(at, text.find("     Storage:") - at),
                          "   Blob Dir.: /var/cache/blob-v\n"
                          "              " +
                                  branch + " avatar (" + std::string(64, 'a') + ")\n" + "              " + last +
                                  " wallpaper (" + std::string(64, 'b') + ")\n");
        });
}

// The locked record whose last change lies ahead: the lock is the verdict, the warning follows the
// change line.
TEST(UserRecordShow, FutureLastChange) {
        // One coloured mode is enough here, so the sequences are written out in the expectations.
        in_mode("16", [] {
                OwnedUserRecord u = load(R"({"userName":"v","uid":1000,"locked":true})");
                // Set on the record because it depends on the clock. A whole day ahead leaves it
                // in the future however slowly the test runs.
                u->last_change_usec = now(CLOCK_REALTIME) + USEC_PER_DAY;
                std::string text = user_lines(u.get());
                size_t change = text.find(" Last Change: ");
                // Without this stop a missing line would go on with misleading positions: the
                // search from npos finds nothing, adding 1 gives 0, and the first line of the
                // display would be compared.
                ASSERT_NE(change, std::string::npos) << text;
                // Start of the line right after the change line, so the warning must follow
                // directly and not just appear somewhere in the text.
                size_t next = text.find('\n', change) + 1;
                // The count includes the closing newline. The warning has no label of its own and
                // is indented by 14 columns to sit below the values.
                EXPECT_EQ(
                        text.substr(next, text.find('\n', next) - next + 1),
                        "              \033[0;1;33mModification time lies in the future, system clock wrong?\033[0m\n");
                EXPECT_EQ(line_of(text, "    Login OK:"), "    Login OK: \033[0;1;31mno\033[0m (record is locked)\n");
        });
}

// Checks the colour of the free space against the size of the disk. The percentage alone doesn't
// decide: 15% of 10 GiB is yellow while 5% of 100 GiB has no colour. The same 1.5 GiB is yellow on
// both disks.
TEST(UserRecordShow, DiskFreeColours) {
        struct Row {
                // In bytes. An entry such as 3 * GiB / 2 is evaluated from the left in 64 bits,
                // giving 1610612736, which prints as 1.5G.
                uint64_t size, free;
                const char *color_name; // "", "yellow", "red"
                const char *text;
        } rows[] = {
                {100 * GiB, 5 * GiB, "", "5G (= 5.0%)"},      {100 * GiB, 3 * GiB / 2, "yellow", "1.5G (= 1.5%)"},
                {100 * GiB, GiB / 2, "red", "512M (= 0.5%)"}, {10 * GiB, 3 * GiB / 2, "yellow", "1.5G (= 15.0%)"},
                {10 * GiB, 3 * GiB, "", "3G (= 30.0%)"},
        };
        for (const auto &p : palettes)
                in_mode(p.mode, [&] {
                        for (const auto &row : rows) {
                                SCOPED_TRACE(std::string(p.mode) + ": " + row.text);
                                OwnedUserRecord u = load(R"({"userName":"v","uid":1000})");
                                // The size is needed as well as the free space, since the
                                // percentage is worked out from it: 1.5 GiB of 100 GiB gives 1.5%,
                                // of 10 GiB 15.0%.
                                u->disk_size = row.size;
                                u->disk_free = row.free;
                                // The std::string on one side makes == compare the text and not
                                // two pointers. With the "off" palette c is empty for each row.
                                std::string c = row.color_name == std::string("red")      ? p.red
                                                : row.color_name == std::string("yellow") ? p.yellow
                                                                                          : "";
                                // The reset is expected only after a colour. This is why paint
                                // isn't used: it would add a reset to the uncoloured rows too.
                                EXPECT_EQ(line_of(user_lines(u.get()), "   Disk Free:"),
                                          "   Disk Free: " + c + row.text + (c.empty() ? "" : p.reset) + "\n");
                        }
                });
}

// Calls the formatting function directly, without a whole record. The maximum value stands for
// "not given" in either field, so a row can have an absolute limit, a share or both.
TEST(UserRecordShow, TmpfsLimitForms) {
        struct Row {
                // The share is a fraction of 2^32: 0x80000000 is 50% and 0x40000000 is 25%. The
                // last member tells whether there is a limit at all; when it is false, nothing is
                // printed, not even the label.
                TmpfsLimit limit;
                // Repeats the scale held in the limit, since show_tmpfs_limit takes it as an
                // argument of its own.
                uint32_t scale;
                const char *line;
        } rows[] = {
                {{UINT64_MAX, 0x80000000u, true}, 0x80000000u, "   TMP Limit: 50%\n"},
                {{1048576, UINT32_MAX, true}, UINT32_MAX, "   TMP Limit: 1M\n"},
                {{1048576, 0x40000000u, true}, 0x40000000u, "   TMP Limit: 1M or 25%\n"},
                {{UINT64_MAX, UINT32_MAX, false}, UINT32_MAX, ""},
        };
        in_mode("off", [&] {
                for (const auto &row : rows)
                        EXPECT_EQ(shown([&] { show_tmpfs_limit("TMP", &row.limit, row.scale); }), row.line);
        });
}

// Covers the four combinations of the two lists that dump_self_modifiable takes. A null pointer
// and an empty list mean different things here, and the result depends on which of the two is
// passed.
TEST(UserRecordShow, SelfModifiable) {
        for (const auto &p : palettes)
                in_mode(p.mode, [&] {
                        SCOPED_TRACE(p.mode);
                        // Writable arrays, because the lists hold char * and a string literal
                        // doesn't convert to that in C++.
                        char own0[] = "realName", own1[] = "shell";
                        // Both lists end with a null pointer. The empty one consists of this
                        // terminator alone and is still a valid pointer, unlike the nullptr passed
                        // below.
                        char *own[] = {own0, own1, nullptr}, *empty[] = {nullptr};
                        // Neither list exists: plain "none" in bold. The label is passed without
                        // padding, and the function aligns it to 13 columns.
                        EXPECT_EQ(shown([] { dump_self_modifiable("Self Modify:", nullptr, nullptr); }),
                                  " Self Modify: " + paint(p.bold, "none", p) + "\n");
                        // Lists that exist but hold nothing are a deliberate setting and are shown
                        // as a red message instead of "none".
                        EXPECT_EQ(shown([&] { dump_self_modifiable("Self Modify:", empty, empty); }),
                                  " Self Modify: " + paint(p.red, "disabled by administrator", p) + "\n");
                        // When the first list is given, its entries are printed without colour.
                        EXPECT_EQ(shown([&] { dump_self_modifiable("(Blobs)", own, own); }),
                                  "      (Blobs) realName\n              shell\n");
                        // With only the second list given, the entries turn grey, which sets them
                        // apart from entries the record names itself. Each entry is coloured
                        // separately, and the indentation of the second line stays outside the
                        // colour.
                        EXPECT_EQ(shown([&] { dump_self_modifiable("(Blobs)", nullptr, own); }),
                                  "      (Blobs) " + paint(p.grey, "realName", p) + "\n              " +
                                          paint(p.grey, "shell", p) + "\n");
                });
}

// Groups and memberships from NSS files in the sandbox's /etc: resolved names, an unresolvable gid,
// and a group's own member list next to the one the database gives.
TEST(UserRecordShow, Groups) {
        // The sandbox provides a small user database, so the lookups give the same answers on any
        // machine. Alice has team (1500) as her primary group and is listed as a member of wheel
        // and dev.
        vxtest::SandboxOptions opts;
        // The nsswitch.conf entry limits the lookups to the files written here; other sources
        // configured on the machine could add groups or change the error text.
        opts.files = {
                {"/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n"},
                {"/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1500::/home/alice:/bin/sh\n"
                                "bob:x:1001:1001::/home/bob:/bin/sh\n"},
                {"/etc/group", "root:x:0:\nteam:x:1500:bob\nwheel:x:10:alice\ndev:x:1700:alice,bob\n"},
        };
        // A fatal failure within the sandbox call also ends this test, instead of letting it
        // continue as if the checks had run.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                in_mode("off", [] {
                        OwnedUserRecord alice = load(R"({"userName":"alice","uid":1000,"gid":1500})");
                        std::string text = user_lines(alice.get(), true);
                        // The number comes from the JSON, the name in brackets from /etc/group.
                        EXPECT_EQ(line_of(text, "         GID:"), "         GID: 1500 (team)\n");
                        size_t aux = text.find(" Aux. Groups:");
                        ASSERT_NE(aux, std::string::npos) << text;
                        // Cut out up to the Directory label because there is one group per line.
                        // Alice's primary group team isn't repeated here, and wheel comes before
                        // dev, so the list isn't sorted by name.
                        EXPECT_EQ(text.substr(aux, text.find("   Directory:") - aux),
                                  " Aux. Groups: wheel\n              dev\n");

                        // Neither this user nor the gid 1801 is in the sandbox's files, so both
                        // lookups come up empty.
                        OwnedUserRecord lost = load(R"({"userName":"lost","uid":1800,"gid":1801})");
                        text = user_lines(lost.get(), true);
                        // The gid is still shown, with the reason in brackets. "No such process"
                        // is the C library's text for ESRCH, the error with which the missing
                        // group is reported.
                        EXPECT_EQ(line_of(text, "         GID:"),
                                  "         GID: 1801 (unresolvable: No such process)\n");
                        // A user without auxiliary groups gets no such line at all, neither an
                        // empty one nor an error.
                        EXPECT_EQ(line_of(text, " Aux. Groups:"), "");

                        // The member in the record, carol, deliberately differs from alice and bob
                        // in /etc/group, so the output shows which source was used.
                        OwnedGroupRecord dev = load_group(
                                R"({"groupName":"dev","gid":1700,"members":["carol"],"administrators":["alice","bob"],"description":"Developers","service":"io.example"})");
                        // Without resolving, the members come from the record alone.
                        EXPECT_EQ(shown([&] { group_record_show(dev.get(), false); }), "  Group name: dev\n"
                                                                                       " Disposition: regular\n"
                                                                                       "         GID: 1700\n"
                                                                                       "     Members: carol\n"
                                                                                       "      Admins: alice\n"
                                                                                       "              bob\n"
                                                                                       " Description: Developers\n"
                                                                                       "     Service: io.example\n");
                        // With resolving, the members are those of /etc/group and carol is gone:
                        // the database list replaces the record's and is not merged with it. The
                        // administrators still come from the record.
                        EXPECT_EQ(shown([&] { group_record_show(dev.get(), true); }), "  Group name: dev\n"
                                                                                      " Disposition: regular\n"
                                                                                      "         GID: 1700\n"
                                                                                      "     Members: alice\n"
                                                                                      "              bob\n"
                                                                                      "      Admins: alice\n"
                                                                                      "              bob\n"
                                                                                      " Description: Developers\n"
                                                                                      "     Service: io.example\n");
                });
        }));
}

} // namespace
