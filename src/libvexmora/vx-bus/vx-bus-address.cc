// Bus addresses: the list grammar and its four transports, the standard addresses of the system,
// user, remote and container buses, the walk over the list, and opening a connection in one step.
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "af-list.h"
#include "alloc-util.h"
#include "bus-container.h"
#include "bus-internal.h"
#include "bus-socket.h"
#include "fd-util.h"
#include "hexdecoct.h"
#include "hostname-util.h"
#include "log.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "vx-bus-private.h"

// Turns address lists into connection attempts and builds such lists for the standard, remote and
// container buses. The opening functions pick a BusClientKind and an address setter, and
// bus_open_client applies both before it starts the connection. bus_start_address tries the
// transport parsed last and, on failure, has bus_parse_next_address fill in the next entry, until
// an attempt gets under way or the list is used up. The connection carries the state between these
// steps: the list, the position in it, the parsed fields and the last connect error.
#define BUS_ARGV_INDEX_MAX 256U
#define DEFAULT_SYSTEM_BUS_ADDRESS "unix:path=/run/dbus/system_bus_socket"
#define CONTAINER_SYSTEM_BUS_PATH "/var/run/dbus/system_bus_socket"

// Takes one key=value pair at *p: 1 when taken, 0 with *p unmoved when another key stands there,
// or a negative errno. A NULL key reads a bare value, which parse_exec_address needs after it has
// taken the argv prefix itself. The value ends at a comma or semicolon; the comma is stepped over,
// while the semicolon stays for the caller.
int parse_address_key(const char **p, const char *key, char **value) {
        const char *a = *p;
        if (key) {
                // The equals sign must follow at once, so path does not match a longer key that
                // merely begins with it.
                const char *v = startswith(a, key);
                if (!v || *v != '=')
                        return 0;
                // A value that is already set means the key was given before in this entry.
                if (*value)
                        return -EINVAL;
                a = v + 1;
        }

        // Unescaping only shortens the text.
        OwnedStr r{static_cast<char *>(malloc(strcspn(a, ",;") + 1))};
        if (!r)
                return -ENOMEM;
        size_t n = 0;
        while (*a && *a != ',' && *a != ';') {
                if (*a == '%') {
                        // A text that ends right after the percent sign fails at the first digit,
                        // so a[2] is not read beyond the terminator. For %2f, x is 2 and y is 15,
                        // and 2 << 4 | 15 is 0x2f, a slash.
                        int x = unhexchar(a[1]);
                        if (x < 0)
                                return x;
                        int y = unhexchar(a[2]);
                        if (y < 0)
                                return y;
                        r.get()[n++] = static_cast<char>(x << 4 | y);
                        a += 3;
                        continue;
                }
                r.get()[n++] = *a++;
        }
        r.get()[n] = 0;
        if (*a == ',')
                a++;

        // Both outputs are written last, so a bad escape leaves *p and *value as they were.
        free(*value);
        *value = TAKE_PTR(r);
        *p = a;
        return 1;
}

// Steps over a key this transport does not know, together with its value. A semicolon is left in
// place, because the callers' loops end on it.
void skip_address_key(const char **p) {
        *p += strcspn(*p, ",;");
        if (**p == ',')
                (*p)++;
}

// Every value of one entry, each key at most once.
struct AddressKeys {
        // A transport fills just the keys it asks for, and the rest stay null. Values not moved
        // out are freed on return.
        OwnedStr guid, path, abstract, uid, gid, host, port, family, machine, pid;
};

// Parses the keys that the transport knows (names[i] into *slots[i]) up to the end of the entry;
// others are skipped with their value.
template <size_t N>
static int parse_keys(const char **p, const char *const (&names)[N], OwnedStr *const (&slots)[N]) {
        // Each round consumes one pair. With path=/a,foo=1; the first round fills path, the second
        // finds no known key and skips foo=1, and the semicolon ends the loop.
        while (**p != 0 && **p != ';') {
                int r = 0;
                for (size_t i = 0; i < N && r == 0; i++) {
                        // The value passes through a plain pointer and goes back to its owner even
                        // on failure. A repeated key is thus seen as already set, and its first
                        // value is still freed.
                        char *v = slots[i]->release();
                        r = parse_address_key(p, names[i], &v);
                        slots[i]->reset(v);
                }
                if (r < 0)
                        return r;
                if (r == 0)
                        skip_address_key(p);
        }
        return 0;
}

static int parse_guid(vx_bus *bus, const char *guid) {
        // Without a guid, server_id keeps the null ID from bus_reset_parsed_address. A guid that
        // cannot be parsed fails the entry.
        if (!guid)
                return 0;
        return vx_id128_from_string(guid, &bus->server_id);
}

static int parse_unix_address(vx_bus *bus, const char **p) {
        AddressKeys k;
        if (int r = parse_keys(p, {"guid", "path", "abstract", "uid", "gid"},
                               {&k.guid, &k.path, &k.abstract, &k.uid, &k.gid});
            r < 0)
                return r;
        // Exactly one of the two must be given; both or neither make the two sides equal.
        if (!!k.path == !!k.abstract)
                return -EINVAL;

        // The value -1 stands for a key that was not given.
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
        if (k.uid)
                if (int r = parse_uid(k.uid.get(), &uid); r < 0)
                        return r;
        if (k.gid)
                if (int r = parse_gid(k.gid.get(), &gid); r < 0)
                        return r;

        bus->sockaddr = {};
        bus->sockaddr.un.sun_family = AF_UNIX;
        if (k.path) {
                size_t l = strlen(k.path.get());
                // The terminating NUL needs room too, so a sun_path of 108 bytes takes a path of
                // up to 107 characters. The size counts the NUL: /run/dbus/system_bus_socket has
                // 27 characters, which gives 2 + 27 + 1 = 30.
                if (l >= sizeof(bus->sockaddr.un.sun_path))
                        return -E2BIG;
                memcpy(bus->sockaddr.un.sun_path, k.path.get(), l);
                bus->sockaddr_size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + l + 1);
        } else {
                // An abstract name follows a leading zero byte, left there by the clearing above,
                // and has no terminator, as the size alone marks its end. The name abc gives 2 + 1
                // + 3 = 6; counting one byte more would name a different socket.
                size_t l = strlen(k.abstract.get());
                if (l >= sizeof(bus->sockaddr.un.sun_path) - 1)
                        return -E2BIG;
                memcpy(bus->sockaddr.un.sun_path + 1, k.abstract.get(), l);
                bus->sockaddr_size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + l);
        }
        bus->connect_uid = uid;
        bus->connect_gid = gid;
        bus->local_transport = true;
        return parse_guid(bus, k.guid.get());
}

static int parse_tcp_address(vx_bus *bus, const char **p) {
        AddressKeys k;
        if (int r = parse_keys(p, {"guid", "host", "port", "family"}, {&k.guid, &k.host, &k.port, &k.family}); r < 0)
                return r;
        if (!k.host || !k.port)
                return -EINVAL;

        // AF_UNSPEC admits IPv4 and IPv6 alike; the family key narrows the lookup to one of them.
        struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
        if (k.family) {
                hints.ai_family = af_from_ipv4_ipv6(k.family.get());
                if (hints.ai_family == AF_UNSPEC)
                        return -EINVAL;
        }

        struct addrinfo *result = nullptr;
        // The lookup blocks until the resolver answers, and just the first result is used.
        // EAI_SYSTEM is the code that leaves its cause in errno; other failures become
        // -EADDRNOTAVAIL.
        int r = getaddrinfo(k.host.get(), k.port.get(), &hints, &result);
        if (r == EAI_SYSTEM)
                return -errno;
        if (r != 0 || !result)
                return -EADDRNOTAVAIL;
        Owned<struct addrinfo, freeaddrinfo> owner{result};
        // The length comes from the resolver, so it is checked against the fixed field before the
        // copy.
        if (result->ai_addrlen > sizeof(bus->sockaddr))
                return -EADDRNOTAVAIL;

        bus->sockaddr = {};
        memcpy(&bus->sockaddr, result->ai_addr, result->ai_addrlen);
        bus->sockaddr_size = result->ai_addrlen;
        bus->local_transport = false;
        return parse_guid(bus, k.guid.get());
}

static int parse_exec_address(vx_bus *bus, const char **p) {
        OwnedStr guid, path;
        // Indices 0 to 256 are accepted, hence 257 places. The arguments may come in any order.
        char *argv[BUS_ARGV_INDEX_MAX + 1] = {};
        size_t n_argv = 0; // one past the highest index given
        // Frees whatever is still in the array on return; entries moved into the final vector are
        // null by then.
        ScopeGuard free_argv{[&argv] {
                for (char *a : argv)
                        free(a);
        }};

        while (**p != 0 && **p != ';') {
                char *v = TAKE_PTR(guid);
                int r = parse_address_key(p, "guid", &v);
                guid.reset(v);
                if (r == 0) {
                        v = TAKE_PTR(path);
                        r = parse_address_key(p, "path", &v);
                        path.reset(v);
                }
                if (r == 0) {
                        if (const char *a = startswith(*p, "argv")) {
                                unsigned idx = 0;
                                // The limit is tested after each digit, so a long number is
                                // refused before idx can overflow: 2570 already stops at 257.
                                for (; *a >= '0' && *a <= '9'; a++) {
                                        idx = idx * 10 + static_cast<unsigned>(*a - '0');
                                        if (idx > BUS_ARGV_INDEX_MAX)
                                                return -EINVAL;
                                }
                                if (*a != '=' || argv[idx])
                                        return -EINVAL;
                                *p = a + 1;
                                // Prefix and equals sign are consumed, so the NULL key reads the
                                // value alone. An entry with just argv3 makes n_argv 4.
                                r = parse_address_key(p, nullptr, &argv[idx]);
                                if (r >= 0 && idx + 1 > n_argv)
                                        n_argv = idx + 1;
                        }
                }
                if (r < 0)
                        return r;
                if (r == 0)
                        skip_address_key(p);
        }

        if (!path)
                return -EINVAL;
        // Index 0 may be absent, as the program path takes its place below, but any other gap is
        // an error. With argv1 and argv3 alone, n_argv is 4 and the null at index 2 fails the
        // entry.
        for (size_t i = 1; i < n_argv; i++)
                if (!argv[i])
                        return -EINVAL;

        OwnedStrv v;
        // Without any argv key the vector stays null, and so does exec_argv.
        if (n_argv > 0) {
                if (!argv[0]) {
                        argv[0] = strdup(path.get());
                        if (!argv[0])
                                return -ENOMEM;
                }
                // One place more than there are arguments: calloc leaves the last one null, which
                // terminates the vector.
                v.reset(static_cast<char **>(calloc(n_argv + 1, sizeof(char *))));
                if (!v)
                        return -ENOMEM;
                for (size_t i = 0; i < n_argv; i++)
                        v.get()[i] = TAKE_PTR(argv[i]);
        }

        // The connection is changed from here on, after the other keys have been checked; only the
        // guid can still fail.
        free(bus->exec_path);
        bus->exec_path = TAKE_PTR(path);
        strv_free(bus->exec_argv);
        bus->exec_argv = TAKE_PTR(v);
        bus->local_transport = false;
        return parse_guid(bus, guid.get());
}

static int parse_container_unix_address(vx_bus *bus, const char **p) {
        AddressKeys k;
        if (int r = parse_keys(p, {"guid", "machine", "pid"}, {&k.guid, &k.machine, &k.pid}); r < 0)
                return r;
        // A container is given by machine or by pid, never both. Each branch below clears the
        // other's field, because bus_start_address takes either one as the sign of a container.
        if (!!k.machine == !!k.pid)
                return -EINVAL;

        if (k.machine) {
                if (!hostname_is_valid(k.machine.get(), HOSTNAME_ALLOW_DOT_HOST))
                        return -EINVAL;
                free(bus->machine);
                bus->machine = TAKE_PTR(k.machine);
                bus->nspid = 0;
        } else {
                pid_t pid;
                if (int r = parse_pid(k.pid.get(), &pid); r < 0)
                        return r;
                bus->nspid = pid;
                free(bus->machine);
                bus->machine = nullptr;
        }

        bus->sockaddr = {};
        bus->sockaddr.un.sun_family = AF_UNIX;
        // The fixed path has 31 characters and fits into sun_path with its NUL.
        strcpy(bus->sockaddr.un.sun_path, CONTAINER_SYSTEM_BUS_PATH);
        bus->sockaddr_size =
                static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strlen(CONTAINER_SYSTEM_BUS_PATH) + 1);
        bus->local_transport = false;
        return parse_guid(bus, k.guid.get());
}

// Has to run before each entry is parsed. bus_start_address picks the transport by the fields that
// are set and looks at exec_path first, so a leftover would win over the new address. The list and
// the position in it are kept.
void bus_reset_parsed_address(vx_bus *bus) {
        bus->sockaddr = {};
        bus->sockaddr_size = 0;
        bus->exec_argv = strv_free(bus->exec_argv);
        free(bus->exec_path);
        bus->exec_path = nullptr;
        bus->server_id = VX_ID128_NULL;
        free(bus->machine);
        bus->machine = nullptr;
        bus->nspid = 0;
}

int bus_parse_next_address(vx_bus *bus) {
        if (!bus->address)
                return 0;
        // The walk resumes where the last entry ended, which is at its semicolon or at the end of
        // the text.
        const char *a = bus->address + bus->address_pos;

        for (;;) {
                // Passes the separator of the previous entry and any empty entries.
                while (*a == ';')
                        a++;
                if (*a == 0) {
                        bus->address_pos = static_cast<unsigned>(a - bus->address);
                        return 0;
                }

                bus_reset_parsed_address(bus);
                int r;
                // Each parser gets the text after its prefix and moves a to the end of the entry.
                // A malformed entry of a known transport ends the walk with its error, without
                // advancing address_pos.
                if (const char *e = startswith(a, "unix:"))
                        a = e, r = parse_unix_address(bus, &a);
                else if ((e = startswith(a, "tcp:")))
                        a = e, r = parse_tcp_address(bus, &a);
                else if ((e = startswith(a, "unixexec:")))
                        a = e, r = parse_exec_address(bus, &a);
                else if ((e = startswith(a, "x-machine-unix:")))
                        a = e, r = parse_container_unix_address(bus, &a);
                else {
                        // An unknown transport is passed over, not refused. For foo:x;unix:path=/a
                        // the first entry is skipped here, and the second returns 1 with
                        // address_pos at 18, the end of the text.
                        a += strcspn(a, ";");
                        continue;
                }
                if (r < 0)
                        return r;
                bus->address_pos = static_cast<unsigned>(a - bus->address);
                return 1;
        }
}

static void bus_kill_exec_child(vx_bus *bus) {
        if (bus->busexec_pid > 0) {
                pid_t pid = bus->busexec_pid;
                // Cleared before the wait, so the same process is not signalled a second time
                // through this field.
                bus->busexec_pid = 0;
                (void) sigterm_wait(pid);
        }
}

int bus_start_address(vx_bus *bus) {
        for (;;) {
                // Whatever an earlier attempt left behind goes first: its descriptors, the inotify
                // watch, the peer's pidfd and the transport program.
                bus_close_io_fds(bus);
                bus_close_inotify_fd(bus);
                bus->peer_pidfd = safe_close(bus->peer_pidfd);
                bus_kill_exec_child(bus);

                bool tried = true;
                int r = 0;
                // The container test must come before the plain one. parse_container_unix_address
                // fills sockaddr as well, and its path would otherwise be connected to as a local
                // socket.
                if (bus->exec_path)
                        r = bus_socket_exec(bus);
                else if ((bus->nspid > 0 || bus->machine) && bus->sockaddr.sa.sa_family != AF_UNSPEC)
                        r = bus_container_connect_socket(bus);
                else if (bus->sockaddr.sa.sa_family != AF_UNSPEC)
                        r = bus_socket_connect(bus);
                else
                        tried = false;

                if (tried) {
                        // The result is passed on as it is, including 1 for a connect still in
                        // progress. A failure to attach the event sources is not the fault of the
                        // address, so it ends the walk instead of trying the next entry.
                        if (r >= 0) {
                                if (int k = bus_attach_io_events(bus); k < 0)
                                        return k;
                                if (int k = bus_attach_inotify_event(bus); k < 0)
                                        return k;
                                return r;
                        }
                        // Kept for the end of the list, where the last failure is reported: if two
                        // entries fail with -ENOENT and then -EACCES, the caller gets -EACCES.
                        bus->connect_error = -r;
                }

                r = bus_parse_next_address(bus);
                if (r < 0)
                        return r;
                // -ECONNREFUSED is the answer when no connect error is recorded, for example for a
                // list of unknown transports.
                if (r == 0)
                        return bus->connect_error != 0 ? -bus->connect_error : -ECONNREFUSED;
        }
}

int bus_next_address(vx_bus *bus) {
        // With the parsed fields cleared, bus_start_address has nothing to try and moves on in the
        // list. Without this, the address that just failed would be tried again.
        bus_reset_parsed_address(bus);
        return bus_start_address(bus);
}

// Standard addresses.

int bus_set_address_system(vx_bus *bus) {
        // secure_getenv returns NULL in a program that runs with raised privileges, such as a
        // set-user-ID one, so the environment cannot redirect the connection there.
        const char *e = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
        int r = vx_bus_set_address(bus, e ?: DEFAULT_SYSTEM_BUS_ADDRESS);
        if (r >= 0)
                bus->scope = 0;
        return r;
}

int bus_set_address_user(vx_bus *bus) {
        int r;
        // An explicit session address wins. Otherwise the socket is expected under the name bus in
        // the runtime directory.
        if (const char *a = secure_getenv("DBUS_SESSION_BUS_ADDRESS"))
                r = vx_bus_set_address(bus, a);
        else {
                const char *e = secure_getenv("XDG_RUNTIME_DIR");
                if (!e)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOMEDIUM),
                                               "vx-bus: $XDG_RUNTIME_DIR not set, cannot connect to user bus.");
                // The directory may contain characters with a meaning in the address grammar, such
                // as a comma, which would end the value early.
                OwnedStr ee{bus_address_escape(e)};
                if (!ee)
                        return -ENOMEM;
                OwnedStr address{strjoin("unix:path=", ee.get(), "/bus")};
                if (!address)
                        return -ENOMEM;
                r = vx_bus_set_address(bus, address.get());
        }
        if (r >= 0)
                bus->scope = 1;
        return r;
}

// The remote and container addresses below are built from a host and machine name of at most a few
// hundred bytes given by the caller: aborting when even that text cannot be allocated is acceptable.
static bool all_digits(const std::string &s) {
        // Empty text does not count as digits, so a missing port or machine is not taken for a
        // number.
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

static int escape_into(std::string &out, const std::string &s) {
        OwnedStr e{bus_address_escape(s.c_str())};
        if (!e)
                return -ENOMEM;
        out += e.get();
        return 0;
}

static int replace_address(vx_bus *bus, const std::string &address) {
        // The copy is made first, so a failed allocation leaves the old address in place.
        char *copy = strdup(address.c_str());
        if (!copy)
                return -ENOMEM;
        free(bus->address);
        bus->address = copy;
        return 0;
}

int bus_set_address_system_remote(vx_bus *bus, const char *host) {
        std::string h, rest;
        // Brackets keep the colons of an IPv6 address apart from the one before the port:
        // root@[::1]:22 gives h as root@::1 and rest as :22.
        if (const char *lb = strchr(host, '[')) {
                const char *rb = strchr(lb + 1, ']');
                if (!rb)
                        return -EINVAL;
                h = std::string(host, lb) + std::string(lb + 1, rb);
                rest = rb + 1;
        } else {
                size_t n = strcspn(host, ":/");
                h.assign(host, n);
                rest = host + n;
        }
        size_t at = h.find('@');
        // The user part is optional, but a host must follow the @, and a second @ is refused.
        if (at != std::string::npos && (at + 1 == h.size() || h.find('@', at + 1) != std::string::npos))
                return -EINVAL;

        std::string port, machine;
        // Digits after the colon are a port, and other text is a machine name. In :2222/box the
        // slash is at 5, so substr(1, 4) gives 2222 and the machine is box. :box names a machine
        // alone, while :box/x is refused.
        if (rest[0] == ':') {
                size_t slash = rest.find('/');
                std::string p = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
                if (all_digits(p))
                        port = p;
                else {
                        if (!hostname_is_valid(p.c_str(), ValidHostnameFlags{}) || slash != std::string::npos)
                                return -EINVAL;
                        machine = p;
                }
                if (slash != std::string::npos)
                        machine = rest.substr(slash + 1);
        } else if (rest[0] == '/')
                machine = rest.substr(1);
        // A machine name that is only digits, or no host name at all, is left out.
        if (all_digits(machine) || !hostname_is_valid(machine.c_str(), ValidHostnameFlags{}))
                machine.clear();

        // The result is a program address. For srv:2222/box and the default program, the arguments
        // from argv1 on are -xT, -p, 2222, --, srv, vexmora-stdio-bridge and --machine=box.
        const char *ssh = secure_getenv("VEXMORA_SSH") ?: "ssh";
        std::string a = "unixexec:path=";
        if (int r = escape_into(a, ssh); r < 0)
                return r;
        a += ",argv1=-xT";
        // The next free argument index: 2 without a port and 4 with one. The numbering must have
        // no gap, or parse_exec_address rejects the address.
        unsigned n = 2;
        if (!port.empty()) {
                a += ",argv2=-p,argv3=";
                if (int r = escape_into(a, port); r < 0)
                        return r;
                n = 4;
        }
        // The double dash ends the options, so a host that begins with a dash is not read as one.
        a += ",argv" + std::to_string(n) + "=--,argv" + std::to_string(n + 1) + "=";
        if (int r = escape_into(a, h); r < 0)
                return r;
        a += ",argv" + std::to_string(n + 2) + "=vexmora-stdio-bridge";
        if (!machine.empty()) {
                a += ",argv" + std::to_string(n + 3) + "=";
                if (int r = escape_into(a, "--machine=" + machine); r < 0)
                        return r;
        }

        return replace_address(bus, a);
}

int bus_set_address_machine(vx_bus *bus, int scope, const char *machine) {
        const char *at = strchr(machine, '@');
        std::string a;
        // A named user or a user bus is reached by starting the bridge through vexmora-run, while
        // the plain system bus of a container goes through its socket.
        if (at || scope == 1) {
                std::string user, name;
                if (at) {
                        user.assign(machine, at);
                        name = at + 1;
                        // An empty user before the @ means the calling user. Without any @, a user
                        // bus is taken to be root's.
                        if (user.empty()) {
                                OwnedStr u{getusername_malloc()};
                                if (!u)
                                        return -ENOMEM;
                                user = u.get();
                        }
                } else {
                        user = "root";
                        name = machine;
                }
                // Text such as user@ leaves no machine name, and .host stands in for it.
                if (name.empty())
                        name = ".host";

                a = "unixexec:path=vexmora-run,argv1=-M";
                if (int r = escape_into(a, name); r < 0)
                        return r;
                // %3d is an escaped equals sign that parse_address_key turns back, so the program
                // is given -pUser= with the name.
                a += ",argv2=-PGq,argv3=--wait,argv4=-pUser%3d";
                if (int r = escape_into(a, user); r < 0)
                        return r;
                a += ",argv5=-pPAMName%3dlogin,argv6=vexmora-stdio-bridge";
                // The escapes decode to a dollar sign and braces, so the variable is handed on by
                // name and not filled in from this process.
                if (scope == 1)
                        a += ",argv7=-punix:path%3d%24%7bXDG_RUNTIME_DIR%7d/bus";
        } else {
                a = "x-machine-unix:machine=";
                if (int r = escape_into(a, machine); r < 0)
                        return r;
        }

        return replace_address(bus, a);
}

int user_and_machine_equivalent(const char *user_and_machine) {
        if (streq(user_and_machine, "@.host"))
                return 1;
        uid_t uid = geteuid();
        // For root, the bare machine name and the two spellings of the root user mean the caller
        // as well.
        if (uid == 0 && (streq(user_and_machine, ".host") || streq(user_and_machine, "root@.host") ||
                         streq(user_and_machine, "0@.host")))
                return 1;

        // What follows the UID or user name must be exactly @ or @.host. For UID 1000, the text
        // 10005@ leaves 5@ and does not match.
        auto rest_names_us = [](const char *rest) { return rest && (streq(rest, "@") || streq(rest, "@.host")); };
        if (rest_names_us(startswith(user_and_machine, std::to_string(uid).c_str())))
                return 1;
        OwnedStr un{getusername_malloc()};
        if (!un)
                return -ENOMEM;
        return rest_names_us(startswith(user_and_machine, un.get()));
}

int user_and_machine_valid(const char *user_and_machine) {
        const char *at = strchr(user_and_machine, '@');
        if (!at)
                return hostname_is_valid(user_and_machine, HOSTNAME_ALLOW_DOT_HOST);

        OwnedStr user{strndup(user_and_machine, static_cast<size_t>(at - user_and_machine))};
        if (!user)
                return -ENOMEM;
        // An empty user is allowed here, since @machine means the calling user.
        if (!isempty(user.get()) && !valid_user_group_name(user.get(), VALID_USER_RELAX | VALID_USER_ALLOW_NUMERIC))
                return 0;
        const char *machine = at + 1;
        // An empty machine is accepted after a user name, but a lone @ is not valid.
        if (isempty(machine))
                return !isempty(user.get());
        return hostname_is_valid(machine, HOSTNAME_ALLOW_DOT_HOST);
}

// Opening in one step.

#define BUS_CREDS_CLIENT_DEFAULT (VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_EFFECTIVE_CAPS)

// What a client connection of one kind is trusted with and asks of its peer.
struct BusClientKind {
        bool trusted;
        bool local_transport;
        uint64_t creds_mask; // added to the ones every connection asks for
        // REMOTE_SYSTEM gives 0 here because bus_set_address_system_remote and
        // bus_set_address_machine leave the scope alone.
        int scope;           // or -1: as setting the address left it
};

// The buses of this machine and those reached through a program; the user's own buses are trusted.
// A user's bus in a container gets no scope, and the starter's bus is known by its address alone.
static constexpr BusClientKind LOCAL_SYSTEM = {
        .trusted = false, .local_transport = true, .creds_mask = BUS_CREDS_CLIENT_DEFAULT, .scope = -1};
static constexpr BusClientKind LOCAL_USER = {.trusted = true, .local_transport = true, .creds_mask = 0, .scope = -1};
static constexpr BusClientKind STARTER = {
        .trusted = false, .local_transport = false, .creds_mask = BUS_CREDS_CLIENT_DEFAULT, .scope = -1};
static constexpr BusClientKind REMOTE_SYSTEM = {
        .trusted = false, .local_transport = false, .creds_mask = 0, .scope = 0};
static constexpr BusClientKind REMOTE_USER = {.trusted = true, .local_transport = false, .creds_mask = 0, .scope = -1};

// Opens a client connection of kind on the address set_address gives a new connection, and starts it.
template <class SetAddress>
static int bus_open_client(vx_bus **ret, const char *description, const BusClientKind &kind, SetAddress set_address) {
        // Drops the new connection on each early return; *ret is written on success only.
        OwnedBus b;
        if (int r = vx_bus_new(b.put()); r < 0)
                return r;
        if (description)
                if (int r = vx_bus_set_description(b.get(), description); r < 0)
                        return r;
        if (int r = set_address(b.get()); r < 0)
                return r;
        // Applied after the address and before the start, so the connection begins its work with
        // these settings. The credentials are added to the existing mask, not put in its place.
        b.get()->bus_client = true;
        b.get()->trusted = kind.trusted;
        b.get()->local_transport = kind.local_transport;
        b.get()->creds_mask |= kind.creds_mask;
        if (kind.scope >= 0)
                b.get()->scope = kind.scope;
        if (int r = vx_bus_start(b.get()); r < 0)
                return r;
        *ret = TAKE_PTR(b);
        return 0;
}

int vx_bus_open_system_with_description(vx_bus **ret, const char *description) {
        assert_return(ret, -EINVAL);
        return bus_open_client(ret, description, LOCAL_SYSTEM, bus_set_address_system);
}

int vx_bus_open_system(vx_bus **ret) {
        return vx_bus_open_system_with_description(ret, nullptr);
}

int vx_bus_open_user_with_description(vx_bus **ret, const char *description) {
        assert_return(ret, -EINVAL);
        return bus_open_client(ret, description, LOCAL_USER, bus_set_address_user);
}

int vx_bus_open_user(vx_bus **ret) {
        return vx_bus_open_user_with_description(ret, nullptr);
}

int vx_bus_open_with_description(vx_bus **ret, const char *description) {
        assert_return(ret, -EINVAL);

        switch (bus_pick_default_kind()) {
        case BUS_KIND_SYSTEM:
                return vx_bus_open_system_with_description(ret, description);
        case BUS_KIND_USER:
                return vx_bus_open_user_with_description(ret, description);
        case BUS_KIND_STARTER:
                break;
        }

        const char *address = secure_getenv("DBUS_STARTER_ADDRESS");
        // The setter takes just the connection, so the lambda carries the address along.
        return bus_open_client(ret, nullptr, STARTER, [&](vx_bus *b) { return vx_bus_set_address(b, address); });
}

int vx_bus_open(vx_bus **ret) {
        return vx_bus_open_with_description(ret, nullptr);
}

int vx_bus_open_system_remote(vx_bus **ret, const char *host) {
        assert_return(host, -EINVAL);
        assert_return(ret, -EINVAL);
        return bus_open_client(ret, nullptr, REMOTE_SYSTEM,
                               [&](vx_bus *b) { return bus_set_address_system_remote(b, host); });
}

// A bus in a container, or of a user there. A name that means the caller here opens the local bus
// instead, where open_local is given.
static int bus_open_machine(vx_bus **ret, const char *user_and_machine, int scope, int (*open_local)(vx_bus **)) {
        int r = user_and_machine_equivalent(user_and_machine);
        if (r < 0)
                return r;
        // A name that means the caller goes on to the container route when open_local is null,
        // instead of failing.
        if (r > 0 && open_local)
                return open_local(ret);
        r = user_and_machine_valid(user_and_machine);
        if (r < 0)
                return r;
        if (r == 0)
                return -EINVAL;
        return bus_open_client(ret, nullptr, scope == 0 ? REMOTE_SYSTEM : REMOTE_USER,
                               [&](vx_bus *b) { return bus_set_address_machine(b, scope, user_and_machine); });
}

int vx_bus_open_system_machine(vx_bus **ret, const char *user_and_machine) {
        assert_return(user_and_machine, -EINVAL);
        assert_return(ret, -EINVAL);
        return bus_open_machine(ret, user_and_machine, 0, vx_bus_open_system);
}

int vx_bus_open_user_machine(vx_bus **ret, const char *user_and_machine) {
        assert_return(user_and_machine, -EINVAL);
        assert_return(ret, -EINVAL);
        // The local user bus only where there is one to find.
        bool local = secure_getenv("DBUS_SESSION_BUS_ADDRESS") || secure_getenv("XDG_RUNTIME_DIR");
        // With neither variable set, even the caller's own user bus is reached through
        // vexmora-run.
        return bus_open_machine(ret, user_and_machine, 1, local ? vx_bus_open_user : nullptr);
}
