// Core-file and ELF object analysis through libdw and libelf, done in a forked child that hands its
// results back through pipes, so that a malformed file can only take the child down.
#include "elf-util.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <inttypes.h>
#include <libelf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "alloc-util.h"
#include "coredump-util.h"
#include "dlopen-util.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "hash-funcs.h"
#include "io-util.h"
#include "log.h"
#include "memstream-util.h"
#include "process-util.h"
#include "set.h"
#include "string-util.h"

namespace {

// Extracts stack traces, build IDs, package notes and dlopen notes from core files and other ELF
// objects, as text and as JSON. parse_elf_object() forks a child that runs parse_elf(), which
// hands core files on to parse_core(); there libdwfl walks modules and threads and calls back into
// module_callback() and thread_callback(). The callbacks share one CoreAnalysisContext, which
// carries the text stream and points at the results. The child passes its results to
// write_results(), and the parent reads the pipes once the child has ended. All library calls go
// through the sym_ pointers, so dlopen_dw() and dlopen_elf() must succeed before any parsing
// starts.
constexpr unsigned FRAMES_MAX = 64;
constexpr unsigned THREADS_MAX = 64;
constexpr size_t ELF_PACKAGE_METADATA_MAX = 1024 * 1024; // also the JSON pipes' size
// Longer text is cut to this many bytes, since all of it has to fit into the pipe's buffer while
// nobody is reading yet.
constexpr unsigned BACKTRACE_MAX = 1024 * 1024;
// parse_metadata() picks notes by these two types and passes over all others.
constexpr uint32_t ELF_NOTE_PACKAGE_METADATA_TYPE = 0xcafe1a7eU;
constexpr uint32_t ELF_NOTE_DLOPEN_METADATA_TYPE = 0x407c0c0aU;

void *dw_dl = nullptr;
void *elf_dl = nullptr;

// These pointers are null until dlopen_dw() has filled them; nothing here may be called before
// that.
decltype(&dwarf_getscopes) sym_dwarf_getscopes;
decltype(&dwarf_getscopes_die) sym_dwarf_getscopes_die;
decltype(&dwarf_tag) sym_dwarf_tag;
decltype(&dwarf_attr_integrate) sym_dwarf_attr_integrate;
decltype(&dwarf_formstring) sym_dwarf_formstring;
decltype(&dwarf_diename) sym_dwarf_diename;
decltype(&dwelf_elf_gnu_build_id) sym_dwelf_elf_gnu_build_id;
decltype(&dwelf_elf_begin) sym_dwelf_elf_begin;
decltype(&dwelf_elf_e_machine_string) sym_dwelf_elf_e_machine_string;
decltype(&dwfl_addrmodule) sym_dwfl_addrmodule;
decltype(&dwfl_frame_pc) sym_dwfl_frame_pc;
decltype(&dwfl_module_addrdie) sym_dwfl_module_addrdie;
decltype(&dwfl_module_addrname) sym_dwfl_module_addrname;
decltype(&dwfl_module_info) sym_dwfl_module_info;
decltype(&dwfl_module_build_id) sym_dwfl_module_build_id;
decltype(&dwfl_module_getelf) sym_dwfl_module_getelf;
decltype(&dwfl_begin) sym_dwfl_begin;
decltype(&dwfl_core_file_report) sym_dwfl_core_file_report;
decltype(&dwfl_report_end) sym_dwfl_report_end;
decltype(&dwfl_getmodules) sym_dwfl_getmodules;
decltype(&dwfl_core_file_attach) sym_dwfl_core_file_attach;
decltype(&dwfl_end) sym_dwfl_end;
decltype(&dwfl_errmsg) sym_dwfl_errmsg;
decltype(&dwfl_errno) sym_dwfl_errno;
decltype(&dwfl_build_id_find_elf) sym_dwfl_build_id_find_elf;
decltype(&dwfl_standard_find_debuginfo) sym_dwfl_standard_find_debuginfo;
decltype(&dwfl_thread_tid) sym_dwfl_thread_tid;
decltype(&dwfl_thread_getframes) sym_dwfl_thread_getframes;
decltype(&dwfl_getthreads) sym_dwfl_getthreads;
decltype(&dwfl_offline_section_address) sym_dwfl_offline_section_address;
// Newer than some libdw releases in use (and than their headers): looked up on its own, and only a
// root other than the host's needs it.
int (*sym_dwfl_set_sysroot)(Dwfl *dwfl, const char *sysroot);

// Filled by dlopen_elf(), separately from the libdw pointers above, so both loaders have to run.
decltype(&elf_begin) sym_elf_begin;
decltype(&elf_end) sym_elf_end;
decltype(&elf_getphdrnum) sym_elf_getphdrnum;
decltype(&elf_getdata_rawchunk) sym_elf_getdata_rawchunk;
decltype(&elf_errmsg) sym_elf_errmsg;
decltype(&elf_errno) sym_elf_errno;
decltype(&elf_memory) sym_elf_memory;
decltype(&elf_version) sym_elf_version;
decltype(&gelf_getehdr) sym_gelf_getehdr;
decltype(&gelf_getphdr) sym_gelf_getphdr;
decltype(&gelf_getnote) sym_gelf_getnote;

// Does not touch the library pointer for a null handle, so an empty owner can be destroyed even
// when libelf was never loaded.
Elf *elf_end_wrapper(Elf *e) {
        if (e)
                sym_elf_end(e);
        return nullptr;
}
// Takes null for the same reason as elf_end_wrapper().
Dwfl *dwfl_end_wrapper(Dwfl *d) {
        if (d)
                sym_dwfl_end(d);
        return nullptr;
}
using OwnedElf = Owned<Elf, elf_end_wrapper>;
using OwnedDwfl = Owned<Dwfl, dwfl_end_wrapper>;

// State shared by the callbacks of one analysis. It owns none of the handles or results: dwfl, elf
// and the last three pointers refer to owners on the stack of parse_core() or parse_elf(), which
// must outlive it.
struct CoreAnalysisContext {
        // Its stream f is null when the caller wants no text, so every print has to check it
        // first.
        MemStream m;
        Dwfl *dwfl;
        Elf *elf;
        // n_thread counts the threads fully walked so far; n_frame starts again at 0 for each
        // thread.
        unsigned n_thread, n_frame;
        vx_json_variant **package_metadata;
        // Null when dlopen notes aren't wanted, which also lets parse_metadata() stop at the first
        // note it uses.
        vx_json_variant **dlopen_metadata;
        // Names of the modules whose notes were already used, so that no module is reported twice.
        Set **modules;
};

const char *dwfl_message() {
        return sym_dwfl_errmsg(sym_dwfl_errno());
}
const char *elf_message() {
        return sym_elf_errmsg(sym_elf_errno());
}

// Gives null for a null object as well as for a missing key, so callers can ask for optional
// fields without checking first. Callers must not free the result.
const char *json_string_of(vx_json_variant *v, const char *key) {
        vx_json_variant *w = v ? vx_json_variant_by_key(v, key) : nullptr;
        return w ? vx_json_variant_string(w) : nullptr;
}

// "Module NAME from TYPE NAME-VERSION.ARCH", the build ID only when there is no version to tell.
void report_module_metadata(CoreAnalysisContext *c, const char *name, vx_json_variant *metadata) {
        // The name, type, version and architecture come from the package note, and buildId was
        // merged into it by the caller. With type "rpm", name "foo", version "1.2" and
        // architecture "x86_64", the line ends in "from rpm foo-1.2.x86_64"; without a type the
        // word is "package".
        FILE *f = c->m.f;
        if (!f)
                return;
        fprintf(f, "Module %s", name);
        const char *pkg_name = json_string_of(metadata, "name");
        const char *version = json_string_of(metadata, "version");
        if (pkg_name) {
                const char *type = json_string_of(metadata, "type");
                const char *arch = json_string_of(metadata, "architecture");
                fprintf(f, " from %s %s", type ? type : "package", pkg_name);
                if (version)
                        fprintf(f, "-%s", version);
                if (arch)
                        fprintf(f, ".%s", arch);
        }
        const char *id = json_string_of(metadata, "buildId");
        if (id && !version)
                fprintf(f, ", build-id=%s", id);
        fputc('\n', f);
}

// Prints one frame and counts it. Aborting at the 65th frame, or when there is no program counter,
// makes the frame walk return a positive value, which thread_callback() doesn't treat as an error,
// so the next thread is still shown.
int frame_callback(Dwfl_Frame *frame, void *userdata) {
        CoreAnalysisContext *c = static_cast<CoreAnalysisContext *>(userdata);

        Dwarf_Addr pc;
        bool is_activation;
        if (c->n_frame >= FRAMES_MAX || !sym_dwfl_frame_pc(frame, &pc, &is_activation))
                return DWARF_CB_ABORT;
        // In a calling frame pc is the return address, which may already belong to the next line
        // or even the next function. Looking up one byte earlier lands inside the call: for a
        // return address of 0x401005 the lookup uses 0x401004. An activation frame was interrupted
        // at pc itself, so it needs no shift.
        Dwarf_Addr pc_adjusted = pc - (is_activation ? 0 : 1);

        const char *fname = nullptr, *module_name = nullptr;
        uint64_t module_offset = 0;
        // Without a module for the address, the line still appears, with "n/a" for both names and
        // an offset of 0.
        Dwfl_Module *module = sym_dwfl_addrmodule(c->dwfl, pc_adjusted);
        if (module) {
                Dwarf_Addr bias = 0;
                Dwarf_Die *cudie = sym_dwfl_module_addrdie(module, pc_adjusted, &bias);
                if (cudie) {
                        Dwarf_Die *scopes = nullptr;
                        // Debug data uses addresses from before the module was loaded, so the bias
                        // is taken off. The scopes come innermost first, so the loop finds an
                        // inlined function before the one that contains it. On failure n is
                        // negative and the loop doesn't run.
                        int n = sym_dwarf_getscopes(cudie, pc_adjusted - bias, &scopes);
                        for (int i = 0; i < n && !fname; i++) {
                                Dwarf_Die *s = scopes + i;
                                if (!IN_SET(sym_dwarf_tag(s), DW_TAG_subprogram, DW_TAG_inlined_subroutine,
                                            DW_TAG_entry_point))
                                        continue;
                                const char *die_name = sym_dwarf_diename(s);
                                // A scope without a name is passed over in favour of the next one
                                // outwards.
                                if (!die_name)
                                        continue;
                                Dwarf_Attribute attr;
                                // The linkage name is preferred because it is the full symbol
                                // name, which for C++ also encodes the parameters. The older MIPS
                                // attribute is tried first, then the standard one, then the plain
                                // name. A missing attribute comes back as null, and
                                // dwarf_formstring() accepts that.
                                fname = sym_dwarf_formstring(
                                        sym_dwarf_attr_integrate(s, DW_AT_MIPS_linkage_name, &attr));
                                if (!fname)
                                        fname = sym_dwarf_formstring(
                                                sym_dwarf_attr_integrate(s, DW_AT_linkage_name, &attr));
                                if (!fname)
                                        fname = die_name;
                        }
                        // The array was allocated by dwarf_getscopes() and belongs to the caller.
                        // fname stays valid, since it points into the debug data and not into this
                        // array.
                        free(scopes);
                }
                // Without usable debug information, the symbol table can still give a name.
                if (!fname)
                        fname = sym_dwfl_module_addrname(module, pc_adjusted);

                Dwarf_Addr start = 0;
                module_name =
                        sym_dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
                // Uses the real pc, not the shifted one, so the printed offset matches the printed
                // address: with a start of 0x400000 and a pc of 0x401005 it is 0x1005.
                module_offset = pc - start;
        }

        if (c->m.f)
                fprintf(c->m.f, "#%-2u 0x%016" PRIx64 " %s (%s + 0x%" PRIx64 ")\n", c->n_frame,
                        static_cast<uint64_t>(pc), fname ? fname : "n/a", module_name ? module_name : "n/a",
                        module_offset);
        c->n_frame++;
        return DWARF_CB_OK;
}

// Prints the heading and the frames of one thread. From the 65th thread on it aborts, which ends
// the thread walk with a positive value, so parse_core() still succeeds with what it has.
int thread_callback(Dwfl_Thread *thread, void *userdata) {
        CoreAnalysisContext *c = static_cast<CoreAnalysisContext *>(userdata);
        if (c->n_thread >= THREADS_MAX)
                return DWARF_CB_ABORT;
        if (c->m.f) {
                // The blank line goes between threads, so the first one has none.
                if (c->n_thread != 0)
                        fputc('\n', c->m.f);
                fprintf(c->m.f, "Stack trace of thread %i:\n", static_cast<int>(sym_dwfl_thread_tid(thread)));
        }
        // Frame numbers and the frame limit apply to each thread on its own.
        c->n_frame = 0;
        // An unwinding error ends the walk: the threads after it are not shown.
        if (sym_dwfl_thread_getframes(thread, frame_callback, c) < 0)
                return DWARF_CB_ABORT;
        c->n_thread++;
        return DWARF_CB_OK;
}

// The package and dlopen notes of one image. Returns 1 when the package note was used and no dlopen
// notes are collected (nothing more to look for), 0 when the image is done, or -errno.
int parse_metadata(const char *name, vx_json_variant *id_json, Elf *elf, bool *ret_interpreter,
                   CoreAnalysisContext *c) {
        // Collected during the header walk and stored through ret_interpreter at the end. The
        // early returns below leave that output alone, so the caller has to set it beforehand.
        bool interpreter = false;
        // module_callback() may try a module twice, first its own image and then a mapped segment.
        // Once notes were used, the second try ends here and nothing is printed or appended again.
        if (set_contains(*c->modules, name))
                return 0;
        size_t n_program_headers;
        if (sym_elf_getphdrnum(elf, &n_program_headers) < 0)
                return 0;

        for (size_t i = 0; i < n_program_headers; i++) {
                GElf_Phdr mem, *ph = sym_gelf_getphdr(elf, static_cast<int>(i), &mem);
                if (!ph)
                        continue;
                // An interpreter header marks a program that is started through the dynamic
                // loader; parse_elf() uses this to tell executables from libraries.
                if (ph->p_type == PT_INTERP) {
                        interpreter = true;
                        continue;
                }
                if (ph->p_type != PT_NOTE)
                        continue;
                // Reads the note segment by its file range, so section headers aren't needed. The
                // data belongs to elf and is not freed here.
                Elf_Data *data = sym_elf_getdata_rawchunk(elf, ph->p_offset, ph->p_filesz, ELF_T_NHDR);
                if (!data)
                        continue;

                GElf_Nhdr note;
                size_t name_offset, desc_offset;
                // gelf_getnote() returns the offset of the following note, or 0 when there are no
                // more or the next one is malformed, which ends the loop.
                for (size_t offset = 0, next;
                     (next = sym_gelf_getnote(data, offset, &note, &name_offset, &desc_offset)) > 0; offset = next) {
                        if (note.n_namesz == 0 || note.n_descsz == 0)
                                continue;
                        if (!IN_SET(note.n_type, ELF_NOTE_PACKAGE_METADATA_TYPE, ELF_NOTE_DLOPEN_METADATA_TYPE))
                                continue;

                        // The text runs at most to the next note; it need not end with a NUL of its own.
                        const char *payload = static_cast<const char *>(data->d_buf) + desc_offset;
                        // An upper bound that includes any padding after the text: with
                        // desc_offset 20 and next 120, at most 100 bytes are copied. strndup()
                        // stops at the first NUL and adds a terminator, which the JSON parser
                        // needs.
                        size_t room = next - desc_offset;
                        OwnedStr text{strndup(payload, room)};
                        if (!text)
                                return log_oom();

                        OwnedJsonVariant v;
                        int r = vx_json_parse(text.get(), 0, v.put(), nullptr, nullptr);
                        // A note of a known type that isn't valid JSON fails the whole image. The
                        // text is escaped before logging because it may hold control characters.
                        if (r < 0) {
                                OwnedStr escaped{cescape(text.get())};
                                return log_error_errno(r, "json_parse on \"%s\" failed: %m",
                                                       escaped ? escaped.get() : "(oom)");
                        }

                        if (note.n_type == ELF_NOTE_PACKAGE_METADATA_TYPE) {
                                // Adds the build ID to the package object before it is reported
                                // and stored, so both the text line and the JSON result carry it.
                                if (id_json && (r = vx_json_variant_merge_object(inout(v), id_json)) < 0)
                                        return log_error_errno(r, "vx_json_variant_merge of package meta with buildId "
                                                                  "failed: %m");
                                report_module_metadata(c, name, v.get());
                                // Wraps the object under the module's name, giving {"libfoo.so":
                                // {...}}, so that the modules of one core file can be merged into
                                // a single object without overwriting each other's fields.
                                OwnedJsonVariant w;
                                if ((r = vx_json_build(w.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, name,
                                                       VX_JSON_BUILD_VARIANT, v.get(), VX_JSON_BUILD_OBJECT_END)) < 0)
                                        return log_error_errno(r, "Failed to build JSON object: %m");
                                if ((r = vx_json_variant_merge_object(c->package_metadata, w.get())) < 0)
                                        return log_error_errno(r, "vx_json_variant_merge of package meta with buildId "
                                                                  "failed: %m");
                        } else if (c->dlopen_metadata && vx_json_variant_is_array(v.get()))
                                for (size_t k = 0; k < vx_json_variant_elements(v.get()); k++)
                                        if ((r = vx_json_variant_append_array(
                                                     c->dlopen_metadata, vx_json_variant_by_index(v.get(), k))) < 0)
                                                return log_error_errno(r,
                                                                       "Failed to append entry to dlopen metadata: %m");

                        // Recorded only after the note was stored. The check at the top isn't
                        // repeated inside the loop, so later notes of the same image are still
                        // read.
                        if ((r = set_put_strdup(c->modules, name)) < 0)
                                return log_error_errno(r, "set_put_strdup failed: %m");
                        // While dlopen notes are collected, the walk must go on, because an image
                        // can hold a package note and dlopen notes side by side.
                        if (!c->dlopen_metadata) {
                                if (ret_interpreter)
                                        *ret_interpreter = interpreter;
                                return 1;
                        }
                }
        }
        if (ret_interpreter)
                *ret_interpreter = interpreter;
        return 0;
}

// The build ID as {"buildId": hex} in *ret (NULL without one), and the line saying so when it is missing.
int parse_buildid(Dwfl_Module *mod, Elf *elf, const char *name, CoreAnalysisContext *c, vx_json_variant **ret) {
        const unsigned char *id = nullptr;
        ssize_t id_len;
        // The module form works for a core file, where libdwfl knows the build ID even without the
        // module's file; the other form reads it straight from an ELF handle. parse_elf() passes a
        // null mod to choose the latter.
        if (mod) {
                GElf_Addr id_vaddr;
                id_len = sym_dwfl_module_build_id(mod, &id, &id_vaddr);
        } else {
                const void *p = nullptr;
                id_len = sym_dwelf_elf_gnu_build_id(elf, &p);
                id = static_cast<const unsigned char *>(p);
        }
        // Zero means there is no build ID and a negative length means an error; both count as
        // absent and succeed with a null *ret.
        if (id_len <= 0) {
                if (c->m.f)
                        fprintf(c->m.f, "Module %s without build-id.\n", name);
                *ret = nullptr;
                return 0;
        }
        int r = vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "buildId", VX_JSON_BUILD_HEX, id,
                              static_cast<size_t>(id_len), VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return log_error_errno(r, "json_build on buildId failed: %m");
        return 0;
}

// Runs once per module of a core file: takes the build ID, then looks for notes in the module's
// own ELF image, and after that in the segment that holds the module's start address. Aborting
// stops the module walk, but parse_core() sees no negative value from it and goes on to the
// threads.
int module_callback(Dwfl_Module *mod, void **userdata, const char *name, Dwarf_Addr start, void *arg) {
        (void) userdata;
        CoreAnalysisContext *c = static_cast<CoreAnalysisContext *>(arg);
        if (!name)
                name = "(unnamed)";

        OwnedJsonVariant id_json;
        if (parse_buildid(mod, nullptr, name, c, id_json.put()) < 0)
                return DWARF_CB_ABORT;

        Dwarf_Addr bias;
        // The handle belongs to the module, so it must not be ended here.
        Elf *elf = sym_dwfl_module_getelf(mod, &bias);
        if (elf) {
                int r = parse_metadata(name, id_json.get(), elf, nullptr, c);
                if (r < 0)
                        return DWARF_CB_ABORT;
                // The notes were used and nothing else is wanted. A result of 0 goes on to the
                // segments, also when dlopen notes are being collected, and relies on the set of
                // names to avoid repeats.
                if (r > 0)
                        return DWARF_CB_OK;
        } else
                elf = c->elf;

        // No image of its own: the notes are in the core's copy of the module's first pages.
        size_t n_program_headers;
        if (sym_elf_getphdrnum(elf, &n_program_headers) < 0) {
                log_warning("Could not parse number of program headers from core file: %s", sym_elf_errmsg(-1));
                // The module still gets its line in the text, with the build ID when one is known.
                if (c->m.f) {
                        const char *id = json_string_of(id_json.get(), "buildId");
                        fprintf(c->m.f, "Module %s%s%s\n", name, id ? ", build-id=" : "", id ? id : "");
                }
                return DWARF_CB_OK;
        }

        for (size_t i = 0; i < n_program_headers; i++) {
                GElf_Phdr mem, *ph = sym_gelf_getphdr(elf, static_cast<int>(i), &mem);
                if (!ph || ph->p_type != PT_LOAD)
                        continue;
                uint64_t end;
                // A segment at 0xfffffffffffff000 with a size of 0x2000 would wrap to an end of
                // 0x1000 and make the range test below meaningless, so the walk stops instead.
                if (__builtin_add_overflow(ph->p_vaddr, ph->p_memsz, &end)) {
                        log_error("Abort due to corrupted core dump, end of segment address %#zx + %#zx overflows",
                                  static_cast<size_t>(ph->p_vaddr), static_cast<size_t>(ph->p_memsz));
                        return DWARF_CB_ABORT;
                }
                // The range is half-open: for a segment at 0x10000 with a size of 0x1000, a start
                // of 0x10000 matches, while 0x11000 belongs to whatever follows.
                if (start < ph->p_vaddr || start >= end)
                        continue;

                // Takes p_filesz and not p_memsz, since only that much of the segment is stored in
                // the file.
                Elf_Data *data = sym_elf_getdata_rawchunk(elf, ph->p_offset, ph->p_filesz, ELF_T_NHDR);
                if (!data)
                        continue;
                // Treats the start of the segment as an ELF image in memory. The handle only
                // refers to the buffer of data, which belongs to elf; it is released at the end of
                // each round, while elf stays open.
                OwnedElf memelf{sym_elf_memory(static_cast<char *>(data->d_buf), data->d_size)};
                if (!memelf)
                        continue;
                int r = parse_metadata(name, id_json.get(), memelf.get(), nullptr, c);
                if (r < 0)
                        return DWARF_CB_ABORT;
                if (r > 0)
                        break;
        }
        return DWARF_CB_OK;
}

// Writes the module lines first and then the stack traces. It needs elf_version() to have been
// called, which parse_elf() does before coming here. The outputs are set only at the end, so an
// error leaves them untouched; on success the JSON results can still be null when no notes were
// found.
int parse_core(int fd, const char *root, char **ret, vx_json_variant **ret_package_metadata,
               vx_json_variant **ret_dlopen_metadata) {
        OwnedJsonVariant package_metadata, dlopen_metadata;
        OwnedSet modules;
        CoreAnalysisContext c = {};
        MemStreamGuard done{&c.m};
        c.package_metadata = package_metadata.put();
        c.dlopen_metadata = ret_dlopen_metadata ? dlopen_metadata.put() : nullptr;
        c.modules = modules.put();

        // parse_elf() has already read from this descriptor, so the position is reset before a
        // second handle is opened on it.
        if (lseek(fd, 0, SEEK_SET) < 0)
                return log_warning_errno(errno, "Failed to seek to beginning of the core file: %m");
        // Without ret the stream is never opened and c.m.f stays null, which turns off all
        // printing in the callbacks.
        if (ret && !memstream_init(&c.m))
                return log_oom();

        OwnedElf elf{sym_elf_begin(fd, ELF_C_READ_MMAP, nullptr)};
        if (!elf)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL), "Could not parse core file, elf_begin() failed: %s",
                                         elf_message());
        c.elf = elf.get();

        // libdwfl keeps a pointer to this structure, so it has to live longer than dwfl; declaring
        // it first ensures that, since locals are destroyed in reverse order.
        Dwfl_Callbacks callbacks = {};
        callbacks.find_elf = sym_dwfl_build_id_find_elf;
        callbacks.find_debuginfo = sym_dwfl_standard_find_debuginfo;
        callbacks.section_address = sym_dwfl_offline_section_address;
        // Declared after elf, so it is ended first; the core's ELF handle must stay open for as
        // long as libdwfl uses it.
        OwnedDwfl dwfl{sym_dwfl_begin(&callbacks)};
        if (!dwfl)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL), "Could not parse core file, dwfl_begin() failed: %s",
                                         dwfl_message());
        c.dwfl = dwfl.get();

        // No root, an empty one and "/" all mean the host's own files. For any other root, a libdw
        // without dwfl_set_sysroot() is an error, because the lookups would otherwise use the
        // host's files.
        if (!isempty(root) && !streq(root, "/")) {
                if (!sym_dwfl_set_sysroot)
                        return log_warning_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                                 "Could not set root directory, this libdw cannot set one.");
                if (sym_dwfl_set_sysroot(dwfl.get(), root) < 0)
                        return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                                 "Could not set root directory, dwfl_set_sysroot() failed: %s",
                                                 dwfl_message());
        }

        // The order matters: the modules are reported from the core, the report is closed, and
        // only then can they be walked. Attaching the core as process state has to come before the
        // threads can be listed.
        if (sym_dwfl_core_file_report(dwfl.get(), elf.get(), nullptr) < 0)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                         "Could not parse core file, dwfl_core_file_report() failed: %s",
                                         dwfl_message());
        if (sym_dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                         "Could not parse core file, dwfl_report_end() failed: %s", dwfl_message());
        if (sym_dwfl_getmodules(dwfl.get(), module_callback, &c, 0) < 0)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                         "Could not parse core file, dwfl_getmodules() failed: %s", dwfl_message());
        if (sym_dwfl_core_file_attach(dwfl.get(), elf.get()) < 0)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                         "Could not parse core file, dwfl_core_file_attach() failed: %s",
                                         dwfl_message());
        if (sym_dwfl_getthreads(dwfl.get(), thread_callback, &c) < 0)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                         "Could not parse core file, dwfl_getthreads() failed: %s", dwfl_message());

        // The last step that can fail; after it the results are only handed over.
        if (ret) {
                if (int r = memstream_finalize(&c.m, ret, nullptr); r < 0)
                        return log_warning_errno(r, "Could not parse core file, flushing file buffer failed: %m");
        }
        *ret_package_metadata = package_metadata.release();
        if (ret_dlopen_metadata)
                *ret_dlopen_metadata = dlopen_metadata.release();
        return 0;
}

// Handles every kind of ELF object. The JSON result puts "elfType" and "elfArchitecture" next to
// one member per module, for example {"elfType": "library", "elfArchitecture": "AMD x86-64",
// "libfoo.so": {"buildId": "..."}}. The outputs are set only at the end, so an error leaves them
// untouched.
int parse_elf(int fd, const char *executable, const char *root, char **ret, vx_json_variant **ret_package_metadata,
              vx_json_variant **ret_dlopen_metadata) {
        OwnedJsonVariant package_metadata, dlopen_metadata, elf_metadata;
        OwnedSet modules;
        CoreAnalysisContext c = {};
        MemStreamGuard done{&c.m};
        c.package_metadata = package_metadata.put();
        c.dlopen_metadata = ret_dlopen_metadata ? dlopen_metadata.put() : nullptr;
        c.modules = modules.put();

        if (lseek(fd, 0, SEEK_SET) < 0)
                return log_warning_errno(errno, "Failed to seek to beginning of the ELF file: %m");
        if (ret && !memstream_init(&c.m))
                return log_oom();

        // libelf refuses to open anything before this call has set the version.
        sym_elf_version(EV_CURRENT);
        OwnedElf elf{sym_elf_begin(fd, ELF_C_READ_MMAP, nullptr)};
        if (!elf)
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL), "Could not parse ELF file, elf_begin() failed: %s",
                                         elf_message());
        c.elf = elf.get();
        GElf_Ehdr elf_header;
        if (!sym_gelf_getehdr(elf.get(), &elf_header))
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL), "Could not parse ELF file, gelf_getehdr() failed: %s",
                                         elf_message());

        const char *elf_type;
        int r;
        if (elf_header.e_type == ET_CORE) {
                OwnedStr core_text;
                // parse_core() works with its own context and handles. Its text comes back as a
                // string and is copied into this stream, so that the architecture line can follow
                // it.
                r = parse_core(fd, root, ret ? core_text.put() : nullptr, package_metadata.put(),
                               ret_dlopen_metadata ? dlopen_metadata.put() : nullptr);
                if (r < 0)
                        return log_warning_errno(r, "Failed to inspect core file: %m");
                // Set only when ret was given, in which case c.m.f is open as well.
                if (core_text)
                        fputs(core_text.get(), c.m.f);
                elf_type = "coredump";
        } else {
                const char *name = executable ? executable : "(unnamed)";
                OwnedJsonVariant id_json;
                if ((r = parse_buildid(nullptr, elf.get(), name, &c, id_json.put())) < 0)
                        return log_warning_errno(r, "Failed to parse build-id of ELF file: %m");
                // Must start as false, since parse_metadata() can return without setting it.
                bool interpreter = false;
                if ((r = parse_metadata(name, id_json.get(), elf.get(), &interpreter, &c)) < 0)
                        return log_warning_errno(r, "Failed to parse package metadata of ELF file: %m");
                // An object without a package note still gets an entry with its build ID. With a
                // note, the build ID has already been merged into it.
                if (!package_metadata && id_json &&
                    (r = vx_json_build(package_metadata.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, name,
                                       VX_JSON_BUILD_VARIANT, id_json.get(), VX_JSON_BUILD_OBJECT_END)) < 0)
                        return log_warning_errno(r, "Failed to build JSON object: %m");
                // Decided by the interpreter header and not by e_type, because
                // position-independent executables and shared libraries are both ET_DYN.
                elf_type = interpreter ? "executable" : "library";
        }

        if ((r = vx_json_build(elf_metadata.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "elfType",
                               VX_JSON_BUILD_STRING, elf_type, VX_JSON_BUILD_OBJECT_END)) < 0)
                return log_warning_errno(r, "Failed to build JSON object: %m");
        // Null for a machine that libdw doesn't know; the field and the text line are then left
        // out.
        if (const char *arch = sym_dwelf_elf_e_machine_string(elf_header.e_machine)) {
                if ((r = vx_json_variant_merge_objectb(inout(elf_metadata), VX_JSON_BUILD_OBJECT_BEGIN,
                                                       VX_JSON_BUILD_PAIR, "elfArchitecture", VX_JSON_BUILD_STRING,
                                                       arch, VX_JSON_BUILD_OBJECT_END)) < 0)
                        return log_warning_errno(r, "Failed to add elfArchitecture field: %m");
                if (c.m.f)
                        fprintf(c.m.f, "ELF object binary architecture: %s\n", arch);
        }
        // Puts the module names on the same level as the two fields above.
        if (package_metadata && (r = vx_json_variant_merge_object(inout(elf_metadata), package_metadata.get())) < 0)
                return log_warning_errno(r, "Failed to merge JSON objects: %m");

        if (ret && (r = memstream_finalize(&c.m, ret, nullptr)) < 0)
                return log_warning_errno(r, "Could not parse ELF file, flushing file buffer failed: %m");
        *ret_package_metadata = elf_metadata.release();
        if (ret_dlopen_metadata)
                *ret_dlopen_metadata = dlopen_metadata.release();
        return 0;
}

// In the child: writes what was found to the pipes; only a failure to write the text is an error.
int write_results(const char *text, vx_json_variant *package_metadata, vx_json_variant *dlopen_metadata, int text_fd,
                  int package_fd, int dlopen_fd) {
        if (text_fd >= 0 && text) {
                size_t len = strlen(text);
                // A text of 1500000 bytes is cut to 1048576; the start is kept, where the modules
                // and the first threads are.
                if (len > BACKTRACE_MAX) {
                        log_warning("Generated backtrace is %zu bytes (more than the limit of %u bytes), backtrace "
                                    "will be truncated.",
                                    len, BACKTRACE_MAX);
                        len = BACKTRACE_MAX;
                }
                (void) fcntl(text_fd, F_SETPIPE_SZ, static_cast<int>(len));
                // The timeout of 0 means it doesn't wait for room, as the parent reads only after
                // this process has ended. When the pipe is full, the part already written is kept
                // and the cut is only logged.
                int r = loop_write_full(text_fd, text, len, 0);
                if (r == -EAGAIN)
                        log_warning("Write failed, backtrace will be truncated.");
                else if (r < 0)
                        return r;
        }

        const struct {
                vx_json_variant *v;
                int fd;
                const char *what;
        } json[] = {{package_metadata, package_fd, "package"}, {dlopen_metadata, dlopen_fd, "dlopen"}};
        for (const auto &j : json) {
                // Nothing is written for a missing result; the parent then finds an empty pipe and
                // reads that as no result.
                if (!j.v || j.fd < 0)
                        continue;
                (void) fcntl(j.fd, F_SETPIPE_SZ, static_cast<int>(ELF_PACKAGE_METADATA_MAX));
                // The stream closes its descriptor when it is destroyed, while j.fd still belongs
                // to the caller's owner, so the stream gets a copy. Starting at 3 keeps the copy
                // off the standard streams.
                int dup_fd = fcntl(j.fd, F_DUPFD_CLOEXEC, 3);
                if (dup_fd < 0) {
                        log_warning_errno(errno, "Failed to write JSON %s metadata, ignoring: %m", j.what);
                        continue;
                }
                OwnedFd fd{dup_fd};
                OwnedFile f{take_fdopen(fd, "w")};
                int r = f ? vx_json_variant_dump(j.v, VX_JSON_FORMAT_FLUSH, f.get(), nullptr) : -errno;
                if (r < 0)
                        log_warning_errno(r, "Failed to write JSON %s metadata, ignoring: %m", j.what);
        }
        return 0;
}

// Reads a JSON result the child wrote; nothing written (-ENODATA) is no failure and no result.
vx_json_variant *read_json_result(OwnedFd &fd, const char *what) {
        // The stream takes the descriptor over from the caller. Every failure here ends as null,
        // so broken metadata never costs the caller the stack trace.
        OwnedFile f{take_fdopen(fd, "r")};
        if (!f)
                return nullptr;
        OwnedJsonVariant v;
        int r = vx_json_parse_file(f.get(), nullptr, 0, v.put(), nullptr, nullptr);
        if (r < 0 && r != -ENODATA) {
                log_warning_errno(r, "Failed to read or parse %s metadata, ignoring: %m", what);
                return nullptr;
        }
        return v.release();
}

} // namespace

// Must have returned 0 or more before any libdw call. The listed symbols have to be found for it
// to succeed, while dwfl_set_sysroot is looked up afterwards and may stay null.
int dlopen_dw(void) {
        int r = dlopen_many_sym_or_warn_sentinel(
                &dw_dl, "libdw.so.1", LOG_DEBUG, DLSYM_ARG(dwarf_getscopes), DLSYM_ARG(dwarf_getscopes_die),
                DLSYM_ARG(dwarf_tag), DLSYM_ARG(dwarf_attr_integrate), DLSYM_ARG(dwarf_formstring),
                DLSYM_ARG(dwarf_diename), DLSYM_ARG(dwelf_elf_gnu_build_id), DLSYM_ARG(dwelf_elf_begin),
                DLSYM_ARG(dwelf_elf_e_machine_string), DLSYM_ARG(dwfl_addrmodule), DLSYM_ARG(dwfl_frame_pc),
                DLSYM_ARG(dwfl_module_addrdie), DLSYM_ARG(dwfl_module_addrname), DLSYM_ARG(dwfl_module_info),
                DLSYM_ARG(dwfl_module_build_id), DLSYM_ARG(dwfl_module_getelf), DLSYM_ARG(dwfl_begin),
                DLSYM_ARG(dwfl_core_file_report), DLSYM_ARG(dwfl_report_end), DLSYM_ARG(dwfl_getmodules),
                DLSYM_ARG(dwfl_core_file_attach), DLSYM_ARG(dwfl_end), DLSYM_ARG(dwfl_errmsg), DLSYM_ARG(dwfl_errno),
                DLSYM_ARG(dwfl_build_id_find_elf), DLSYM_ARG(dwfl_standard_find_debuginfo), DLSYM_ARG(dwfl_thread_tid),
                DLSYM_ARG(dwfl_thread_getframes), DLSYM_ARG(dwfl_getthreads), DLSYM_ARG(dwfl_offline_section_address),
                nullptr);
        if (r > 0)
                sym_dwfl_set_sysroot =
                        reinterpret_cast<int (*)(Dwfl *, const char *)>(dlsym(dw_dl, "dwfl_set_sysroot"));
        return r;
}

int dlopen_elf(void) {
        return dlopen_many_sym_or_warn_sentinel(
                &elf_dl, "libelf.so.1", LOG_DEBUG, DLSYM_ARG(elf_begin), DLSYM_ARG(elf_end), DLSYM_ARG(elf_getphdrnum),
                DLSYM_ARG(elf_getdata_rawchunk), DLSYM_ARG(elf_errmsg), DLSYM_ARG(elf_errno), DLSYM_ARG(elf_memory),
                DLSYM_ARG(elf_version), DLSYM_ARG(gelf_getehdr), DLSYM_ARG(gelf_getphdr), DLSYM_ARG(gelf_getnote),
                nullptr);
}

// Does the same work without a child, so a malformed file that crashes the libraries takes the
// caller down with it.
int parse_elf_object_in_process(int fd, const char *executable, const char *root, char **ret,
                                vx_json_variant **ret_package_metadata, vx_json_variant **ret_dlopen_metadata) {
        assert_se(fd >= 0);
        if (int r = dlopen_dw(); r < 0)
                return r;
        if (int r = dlopen_elf(); r < 0)
                return r;
        // parse_elf() always stores package metadata, so it gets a local to write to even when the
        // caller passed null.
        OwnedJsonVariant package_metadata;
        if (int r = parse_elf(fd, executable, root, ret, package_metadata.put(), ret_dlopen_metadata); r < 0)
                return r;
        if (ret_package_metadata)
                *ret_package_metadata = package_metadata.release();
        return 0;
}

// Forks the analysis and collects its results. Errors in opening the pipes, in the child or in
// reading the text are returned; missing or unreadable JSON only leaves that output null. No
// output is written before everything has been read.
int parse_elf_object(int fd, const char *executable, const char *root, bool fork_disable_dump, char **ret,
                     vx_json_variant **ret_package_metadata, vx_json_variant **ret_dlopen_metadata) {
        assert_se(fd >= 0);

        // Both libraries are loaded before the fork, so a missing one is returned directly and the
        // child inherits the filled pointers.
        int r = dlopen_dw();
        if (r < 0)
                return r;
        if ((r = dlopen_elf()) < 0)
                return r;

        // Read and write ends of the pipes: error, text, package metadata, dlopen metadata.
        enum { ERROR_PIPE, TEXT_PIPE, PACKAGE_PIPE, DLOPEN_PIPE, N_PIPES };
        OwnedFd rd[N_PIPES], wr[N_PIPES];
        const bool wanted[N_PIPES] = {true, ret != nullptr, ret_package_metadata != nullptr,
                                      ret_dlopen_metadata != nullptr};
        // Descriptors that stay open in the child: the file itself and one write end for each pipe
        // in use. With only the text wanted, n_keep ends at 3; with everything wanted it is 5, the
        // size of the array.
        int keep[1 + N_PIPES] = {fd};
        size_t n_keep = 1;
        for (size_t i = 0; i < N_PIPES; i++) {
                // The error pipe is always made. An unwanted pipe stays unset, and write_results()
                // skips it because its descriptor is negative.
                if (!wanted[i])
                        continue;
                int p[2];
                // Non-blocking, because the parent waits for the child before it reads: a child
                // that filled a blocking pipe would wait forever, and so would the parent.
                if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
                        return -errno;
                rd[i].reset(p[0]);
                wr[i].reset(p[1]);
                keep[n_keep++] = p[1];
        }

        r = safe_fork_full("(vx-parse-elf)", nullptr, keep, n_keep,
                           FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_REOPEN_LOG | FORK_WAIT | FORK_NEW_USERNS |
                                   FORK_NEW_MOUNTNS | FORK_MOUNTNS_SLAVE,
                           nullptr);
        // The child ended badly. If it could report its error, that number is in the pipe and
        // becomes the result.
        if (r == -EPROTO) {
                int e;
                ssize_t k = read(rd[ERROR_PIPE].get(), &e, sizeof e);
                // The parent still holds the write end here, so an empty pipe gives EAGAIN instead
                // of an end of file. That is the case of a child that crashed before it could
                // report, and it becomes -EIO.
                if (k < 0)
                        return errno == EAGAIN ? -EIO : -errno;
                if (k == static_cast<ssize_t>(sizeof e))
                        return e;
                if (k > 0)
                        return -EIO;
                return -EPROTO;
        }
        if (r < 0)
                return r;
        if (r == 0) {
                // Keeps a crash of the child on a malformed file from producing a core dump of its
                // own.
                if (fork_disable_dump)
                        (void) set_dumpable(0);

                OwnedStr text;
                OwnedJsonVariant package_metadata, dlopen_metadata;
                r = parse_elf(fd, executable, root, ret ? text.put() : nullptr, package_metadata.put(),
                              ret_dlopen_metadata ? dlopen_metadata.put() : nullptr);
                // Package metadata is gathered in any case, but goes to the pipe only when the
                // caller asked for it.
                if (r >= 0)
                        r = write_results(text.get(), ret_package_metadata ? package_metadata.get() : nullptr,
                                          dlopen_metadata.get(), wr[TEXT_PIPE].get(), wr[PACKAGE_PIPE].get(),
                                          wr[DLOPEN_PIPE].get());
                if (r < 0)
                        report_errno_and_exit(wr[ERROR_PIPE].get(), r);
                // _exit() skips the destructors and exit handlers inherited from the parent, whose
                // descriptors may already be closed in this process.
                _exit(EXIT_SUCCESS);
        }

        // As long as the parent holds a write end, reading an emptied pipe gives EAGAIN instead of
        // an end of file, so these have to be closed before any result is read.
        for (OwnedFd &w : wr)
                w.reset();

        OwnedStr text;
        if (ret) {
                OwnedFile f{take_fdopen(rd[TEXT_PIPE], "r")};
                if (!f)
                        return -errno;
                // Unlike the JSON results, text that can't be read fails the call.
                if ((r = read_full_stream(f.get(), text.put(), nullptr)) < 0)
                        return r;
        }
        OwnedJsonVariant package_metadata, dlopen_metadata;
        if (ret_package_metadata) {
                package_metadata.reset(read_json_result(rd[PACKAGE_PIPE], "package"));
        }
        if (ret_dlopen_metadata) {
                dlopen_metadata.reset(read_json_result(rd[DLOPEN_PIPE], "dlopen"));
        }

        // Nothing below can fail, so the caller gets either all the results that were read or an
        // error with its outputs unchanged.
        if (ret)
                *ret = text.release();
        if (ret_package_metadata)
                *ret_package_metadata = package_metadata.release();
        if (ret_dlopen_metadata)
                *ret_dlopen_metadata = dlopen_metadata.release();
        return 0;
}
