// Ini-style configuration files: the line reader and line parser, keyword-table lookups, main files
// with drop-ins, section identities and the stat records of the files read.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include "hash-funcs.h"
#include "hashmap.h"
#include "macro.h"

typedef enum ConfigParseFlags : unsigned {
        CONFIG_PARSE_RELAXED = 1 << 0, // unknown sections and keys, and assignments outside sections, pass silently
        CONFIG_PARSE_WARN = 1 << 1,    // problems with whole files are logged at warning or error level
} ConfigParseFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(ConfigParseFlags)

extern "C" {
#endif

// Parses one assignment: lvalue=rvalue of section (header at section_line) at filename:line, storing
// into data; unit names the unit the file belongs to (NULL for plain configuration files). ltype and
// data come from the keyword table row, userdata from the caller. Returns 1 when the value was stored,
// 0 when the assignment was ignored (after a logged message), or a negative errno that ends the parse
// of the whole file.
typedef int (*ConfigParserCallback)(const char *unit, const char *filename, unsigned line, const char *section,
                                    unsigned section_line, const char *lvalue, int ltype, const char *rvalue,
                                    void *data, void *userdata);

// Finds the parser of lvalue in section (NULL: none) in the caller's table. Returns 1 with the outs set
// (a NULL parser: the key is known and ignored), 0 for an unknown key, or a negative errno that ends the
// parse.
typedef int (*ConfigItemLookupCallback)(const void *table, const char *section, const char *lvalue,
                                        ConfigParserCallback *ret_func, int *ret_ltype, void **ret_data,
                                        void *userdata);

// A row of a linear keyword table; a row with a NULL lvalue ends the table.
typedef struct ConfigTableItem {
        const char *section; // NULL: only assignments outside any section
        const char *lvalue;
        ConfigParserCallback parse;
        int ltype;
        void *data;
} ConfigTableItem;

// A row of a perfect-hash keyword table, keyed by "Section.Key" (the key alone without sections); the
// parser's data is userdata advanced by offset bytes.
typedef struct ConfigPerfItem {
        const char *section_and_lvalue;
        ConfigParserCallback parse;
        int ltype;
        size_t offset;
} ConfigPerfItem;

// A perfect-hash table is its lookup function: the row of the key, or NULL. Called with a NULL key, it
// answers for the length alone, without reading any text: non-NULL (a row not to be used) when some key
// has that length, NULL when none has.
typedef const ConfigPerfItem *(*ConfigPerfItemLookup)(const char *section_and_lvalue, size_t length);

// One parser of an array indexed by the ltype that config_section_parse() is called with.
typedef struct ConfigSectionItem {
        ConfigParserCallback parser;
        int ltype;
        size_t offset;
} ConfigSectionItem;

// One occurrence of a section in one file: the key of the objects made from repeatable sections. One
// allocation holds the record and its file name; freed with free().
typedef struct ConfigSection {
        unsigned line; // of the header, never 0
        bool invalid;  // set by the users when the occurrence turned out unusable
        char filename[];
} ConfigSection;

// The run of config_parse() whose parser callback is running on this thread (nonzero, a new number for each
// file read outside a batch), or 0 outside any: within one run only the callbacks of its lines touch its target,
// so a parser may carry what it learned about a list (its end, an index of its entries) from one line to
// the next.
uint64_t config_parse_run(void);
// Makes every file config_parse() reads on this thread until the matching end one run, for files that
// extend the same targets one after the other and nothing else in between (a unit's drop-ins): each list
// is then walked once for all of them, not once for each file. Returns what the end takes back.
uint64_t config_parse_batch_begin(void);
void config_parse_batch_end(uint64_t outer);

// Parses one file through lookup and table. f is read from its position and left open; NULL opens
// filename. sections is a NUL-separated list ended by an empty string, where "-Name" marks a section
// skipped silently; NULL accepts every section and assignments before the first header. ret_stat
// (optional) gets the file's stat record (zeroed when the file is missing or f has no descriptor).
// Returns 1 when the file was read to its end, 0 when it does not exist, -ENOBUFS for a line or a
// continued assignment longer than 1 MiB, -EBADMSG for an invalid section header, -EINVAL for text
// that is not UTF-8, -ENOMEM, the open, stat and read errors, or what lookup or a parser failed with.
int config_parse(const char *unit, const char *filename, FILE *f, const char *sections, ConfigItemLookupCallback lookup,
                 const void *table, ConfigParseFlags flags, void *userdata, struct stat *ret_stat);
// config_parse() of the stream f whose stat record st the caller took already.
int config_parse_stream(const char *unit, const char *filename, FILE *f, const struct stat *st, const char *sections,
                        ConfigItemLookupCallback lookup, const void *table, ConfigParseFlags flags, void *userdata);

// Parses the first existing file of conf_files (paths that carry root), then the ".conf" drop-ins of
// dropin_dirname below each of conf_file_dirs (under root), sorted by file name, a name in an earlier
// directory hiding it in later ones. A main file that is one of the drop-ins is read once, as a
// drop-in. ret_stats_by_path gets the stat records of the files parsed, ret_dropin_files the drop-ins
// listed. Returns 0, or the first error of listing, opening or parsing (the files after it are not
// read; what was stored stays stored).
int config_parse_many(const char *const *conf_files, const char *const *conf_file_dirs, const char *dropin_dirname,
                      const char *root, const char *sections, ConfigItemLookupCallback lookup, const void *table,
                      ConfigParseFlags flags, void *userdata, Hashmap **ret_stats_by_path, char ***ret_dropin_files);

// config_parse_many() for file ("vexmora/sleep.conf") below "/etc/", "/run/", "/usr/local/lib/" and
// "/usr/lib/" under root, with the drop-ins of file + ".d" there. Returns as config_parse_many().
int config_parse_standard_file_with_dropins_full(const char *root, const char *file, const char *sections,
                                                 ConfigItemLookupCallback lookup, const void *table,
                                                 ConfigParseFlags flags, void *userdata, Hashmap **ret_stats_by_path,
                                                 char ***ret_dropin_files);

// The lookup over an array of ConfigTableItem: the first row of lvalue whose section equals section
// (two NULLs are equal). Returns 1 with the row's parser, ltype and data, or 0 with the outs cleared.
int config_item_table_lookup(const void *table, const char *section, const char *lvalue, ConfigParserCallback *ret_func,
                             int *ret_ltype, void **ret_data, void *userdata);
// The lookup over a perfect-hash table; table is its ConfigPerfItemLookup. Returns 1 with the row's
// parser and ltype and userdata advanced by its offset, 0 with the outs cleared, or -ENOMEM.
int config_item_perf_lookup(const void *table, const char *section, const char *lvalue, ConfigParserCallback *ret_func,
                            int *ret_ltype, void **ret_data, void *userdata);

// Calls parsers[ltype] with its own ltype and userdata advanced by its offset; returns its result.
int config_section_parse(const ConfigSectionItem *parsers, size_t n_parsers, const char *unit, const char *filename,
                         unsigned line, const char *section, unsigned section_line, const char *lvalue, int ltype,
                         const char *rvalue, void *userdata);

// A new section identity (line > 0). Returns 0 or -ENOMEM.
int config_section_new(const char *filename, unsigned line, ConfigSection **ret);
void config_section_hash_func(const ConfigSection *c, SipHash *state);
// By file name, then by line.
int config_section_compare_func(const ConfigSection *x, const ConfigSection *y);
// Keys are ConfigSection records; frees neither keys nor values.
extern const HashOps config_section_hash_ops;

// One more than the largest line of the ConfigSection keys of filename (of all keys for NULL), 1 when
// there are none. Returns 0, or -EFBIG when that line is the largest unsigned number.
int _hashmap_by_section_find_unused_line(HashmapBase *entries_by_section, const char *filename, unsigned *ret);

// Puts copies of path and st into *stats_by_path, created when NULL. Returns 0, -ENOMEM, or -EEXIST
// when path is there already.
int hashmap_put_stats_by_path(Hashmap **stats_by_path, const char *path, const struct stat *st);
// The stat records of the existing, non-empty files with suffix in dirs under root (listed with
// conf_files_list_strv() and flags, ConfFilesFlags), and with check_dropins those of their drop-ins.
// Returns 0, -EINVAL for a listed path that ends in "/", or the first listing or stat error.
int config_get_stats_by_path(const char *suffix, const char *root, unsigned flags, const char *const *dirs,
                             bool check_dropins, Hashmap **ret);
// Whether both maps name the same paths with the same, unmodified inodes.
bool stats_by_path_equal(Hashmap *a, Hashmap *b);

// The value parsers keyword tables name. Each takes the ConfigParserCallback arguments, stores into
// data and returns 1 when stored, 0 when the value was ignored after a message naming filename:line,
// or a negative errno that ends the parse: -ENOMEM, and -ENOEXEC for a bad value where ltype asks
// for it to be fatal. A value that is refused leaves the field as it was.
#define DECLARE_CONFIG_PARSER(name)                                                                                    \
        int name(const char *unit, const char *filename, unsigned line, const char *section, unsigned section_line,    \
                 const char *lvalue, int ltype, const char *rvalue, void *data, void *userdata)

// Numbers (int, int32_t, long, uint8_t, uint16_t, uint32_t, unsigned, uint64_t, double). The unsigned
// parsers take the base prefixes "0x", "0o", "0b" and a leading "0" for octal, except
// config_parse_unsigned, which reads decimal only. An empty value is refused.
DECLARE_CONFIG_PARSER(config_parse_int);
DECLARE_CONFIG_PARSER(config_parse_int32);
DECLARE_CONFIG_PARSER(config_parse_long);
DECLARE_CONFIG_PARSER(config_parse_uint8);
DECLARE_CONFIG_PARSER(config_parse_uint16);
DECLARE_CONFIG_PARSER(config_parse_uint32);
DECLARE_CONFIG_PARSER(config_parse_unsigned);
DECLARE_CONFIG_PARSER(config_parse_uint64);
DECLARE_CONFIG_PARSER(config_parse_double);
// Time spans: nsec_t (bare numbers are nanoseconds), usec_t (bare numbers are seconds); the
// def_infinity form stores infinity for an empty value, the fix_0 form for a span of 0.
DECLARE_CONFIG_PARSER(config_parse_nsec);
DECLARE_CONFIG_PARSER(config_parse_sec);
DECLARE_CONFIG_PARSER(config_parse_sec_def_infinity);
DECLARE_CONFIG_PARSER(config_parse_sec_fix_0);
// mode_t (octal, at most 07777), pid_t (above 0).
DECLARE_CONFIG_PARSER(config_parse_mode);
DECLARE_CONFIG_PARSER(config_parse_pid);
// Sizes with suffixes: size_t and uint64_t in base 1024, uint64_t in base 1000; the infinity form
// stores all bits set for "infinity".
DECLARE_CONFIG_PARSER(config_parse_iec_size);
DECLARE_CONFIG_PARSER(config_parse_iec_uint64);
DECLARE_CONFIG_PARSER(config_parse_si_uint64);
DECLARE_CONFIG_PARSER(config_parse_iec_uint64_infinity);
// int: 0..100, 0..1000, 0..10000.
DECLARE_CONFIG_PARSER(config_parse_percent);
DECLARE_CONFIG_PARSER(config_parse_permille);
DECLARE_CONFIG_PARSER(config_parse_permyriad);
// vx_id128_t, never the null ID.
DECLARE_CONFIG_PARSER(config_parse_id128);
// int: a boolean, or -1 for an empty value.
DECLARE_CONFIG_PARSER(config_parse_tristate);
// uint16_t: 1..65535, or 0 for an empty value.
DECLARE_CONFIG_PARSER(config_parse_ip_port);
// int: a signal name or number.
DECLARE_CONFIG_PARSER(config_parse_signal);
// int holding a syslog priority: the facility replaces the facility bits, the level the level bits
// (a negative old value is replaced by the level alone).
DECLARE_CONFIG_PARSER(config_parse_log_facility);
DECLARE_CONFIG_PARSER(config_parse_log_level);
// unsigned long: an architecture's personality; an empty value stores the invalid one.
DECLARE_CONFIG_PARSER(config_parse_personality);
// CalendarSpec *, owned; an empty value frees it.
DECLARE_CONFIG_PARSER(config_parse_calendar);
// char *, owned: a time zone with a zone file; an empty value frees it.
DECLARE_CONFIG_PARSER(config_parse_timezone);

// bool; a bad value is fatal (-ENOEXEC) when ltype is not 0.
DECLARE_CONFIG_PARSER(config_parse_bool);
// uint32_t flag bits, the mask in ltype (not 0): set by true, cleared by false and an empty value;
// the invert form the other way round.
DECLARE_CONFIG_PARSER(config_parse_uint32_flag);
DECLARE_CONFIG_PARSER(config_parse_uint32_invert_flag);

// char *, owned; an empty value frees it. ltype 0x1 refuses unsafe characters, 0x2 non-ASCII text.
DECLARE_CONFIG_PARSER(config_parse_string);
// char *, owned: an absolute path, simplified; an empty value frees it. A bad path is fatal
// (-ENOEXEC) when ltype is not 0.
DECLARE_CONFIG_PARSER(config_parse_path);
// char **, owned: appends the words of the value (quotes removed, backslashes kept), without those
// already held when ltype is not 0; an empty value frees the vector.
DECLARE_CONFIG_PARSER(config_parse_strv);
// char *, owned: a valid DNS name, a host name (that is also a valid DNS name), an interface name;
// an empty value frees it.
DECLARE_CONFIG_PARSER(config_parse_dns_name);
DECLARE_CONFIG_PARSER(config_parse_hostname);
DECLARE_CONFIG_PARSER(config_parse_ifname);
// char **, owned: appends the valid interface names (checked with the IfnameValidFlags in ltype)
// that it does not hold yet; an empty value frees the vector.
DECLARE_CONFIG_PARSER(config_parse_ifnames);

// HwAddr of the length in ltype (0: any); an empty value zeroes it.
DECLARE_CONFIG_PARSER(config_parse_hw_addr);
// Set * of HwAddr, owned: adds each valid address; an empty value frees the set.
DECLARE_CONFIG_PARSER(config_parse_hw_addrs);
// struct ether_addr *, owned; an empty value frees it.
DECLARE_CONFIG_PARSER(config_parse_ether_addr);
// Set * of struct ether_addr, owned, as config_parse_hw_addrs().
DECLARE_CONFIG_PARSER(config_parse_ether_addrs);
// InAddrUnion of the family in ltype (AF_INET or AF_INET6), never the any-address; an empty value
// zeroes it.
DECLARE_CONFIG_PARSER(config_parse_in_addr_non_null);
// InAddrData, any family; a NULL or empty value zeroes it.
DECLARE_CONFIG_PARSER(config_parse_in_addr_data);
// InAddrPrefix; a missing prefix length is assumed to be the full one, with a warning when ltype is
// not 0. A NULL or empty value zeroes it.
DECLARE_CONFIG_PARSER(config_parse_in_addr_prefix);
// uint32_t: an MTU for the family in ltype.
DECLARE_CONFIG_PARSER(config_parse_mtu);
// int: 0x88A8 for "802.1ad", 0x8100 for "802.1q" (either case), -1 for a NULL or empty value.
DECLARE_CONFIG_PARSER(config_parse_vlanprotocol);
// uint8_t: an IP protocol name or number (any number when ltype is not 0), 0 for a NULL or empty value.
DECLARE_CONFIG_PARSER(config_parse_ip_protocol);

// struct rlimit *[RLIMIT_NLIMITS], indexed by the resource in ltype: "soft[:hard]" in the
// resource's unit; a missing record is allocated.
DECLARE_CONFIG_PARSER(config_parse_rlimit);
// Stores nothing and returns 0, saying by ltype that the setting is compiled out (0, at debug level),
// removed (1) or not yet enabled (2).
DECLARE_CONFIG_PARSER(config_parse_warn_compat);

// Parses rvalue as a number in min..max into *ret. Returns 1; for a bad value 0 after a
// warning when ignoring, else the negative error (-ERANGE out of range) after an error message.
int config_parse_unsigned_bounded(const char *unit, const char *filename, unsigned line, const char *section,
                                  unsigned section_line, const char *lvalue, const char *rvalue, unsigned min,
                                  unsigned max, bool ignoring, unsigned *ret);

#ifdef __cplusplus
}

#include <iterator>

#include "perfect-hash.h"

template <HashTable T>
static inline int hashmap_by_section_find_unused_line(T *entries_by_section, const char *filename, unsigned *ret) {
        return _hashmap_by_section_find_unused_line(HASHMAP_BASE(entries_by_section), filename, ret);
}

// The table argument of config_item_perf_lookup().
static inline const void *config_perf_table(ConfigPerfItemLookup lookup) {
        return reinterpret_cast<const void *>(lookup);
}

// The generated lookup function of a constant table of rows, hashed while compiling:
//   static constexpr ConfigPerfItem items[] = {{"Unit.Description", config_parse_string, 0, 0}, …};
//   config_item_perf_lookup(config_perf_table(config_perf_item_find<items>), …)
template <const auto &Items>
const ConfigPerfItem *config_perf_item_find(const char *key, size_t length) {
        static constexpr PerfectHash<std::size(Items)> dictionary{
                perfect_hash_keys(Items, &ConfigPerfItem::section_and_lvalue)};
        static_assert(dictionary.found(), "no perfect hash for these keys");
        if (!key)
                return length >= dictionary.min_length() && length <= dictionary.max_length() ? &Items[0] : nullptr;
        ssize_t i = dictionary.find({key, length});
        return i < 0 ? nullptr : &Items[i];
}
#endif
