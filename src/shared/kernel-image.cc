// What kind of kernel image a file is, with the command line, release and OS name a unified kernel image holds.
#include "kernel-image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "env-file.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "pe-binary.h"
#include "string-table.h"
#include "string-util.h"

namespace {

constexpr size_t SECTION_SIZE_MAX = 16U * 1024U;

const char *const kernel_image_type_table[_KERNEL_IMAGE_TYPE_MAX] = {
        [KERNEL_IMAGE_TYPE_UNKNOWN] = "unknown",
        [KERNEL_IMAGE_TYPE_UKI] = "uki",
        [KERNEL_IMAGE_TYPE_ADDON] = "addon",
        [KERNEL_IMAGE_TYPE_PE] = "pe",
};

// A text section; a missing one is NULL.
int read_text_section(int fd, const PeHeader *pe, const PeSectionHeader *sections, const char *name, char **ret) {
        void *data = nullptr;
        int r = pe_read_section_data_by_name(fd, pe, sections, name, SECTION_SIZE_MAX, &data, nullptr);
        if (r < 0 && r != -ENXIO)
                return r;
        *ret = static_cast<char *>(data);
        return 0;
}

int uki_read_pretty_name(int fd, const PeHeader *pe, const PeSectionHeader *sections, char **ret) {
        void *data = nullptr;
        size_t size = 0;
        int r = pe_read_section_data_by_name(fd, pe, sections, ".osrel", SECTION_SIZE_MAX, &data, &size);
        if (r == -ENXIO) {
                *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return r;
        OwnedStr osrel{static_cast<char *>(data)};
        OwnedFile f{fmemopen_unlocked(osrel.get(), size, "r")};
        if (!f)
                return log_error_errno(errno, "Failed to open embedded os-release file: %m");
        OwnedStr pretty_name, name;
        if (int k = parse_env_file(f.get(), "os-release", "PRETTY_NAME", inout(pretty_name), "NAME", inout(name));
            k < 0)
                return log_error_errno(k, "Failed to parse embedded os-release file: %m");
        const char *picked = !isempty(pretty_name.get()) ? pretty_name.get()
                             : !isempty(name.get())      ? name.get()
                                                         : "Linux";
        char *s = strdup(picked);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// The wanted strings of a unified kernel image or add-on, all or none handed over.
int inspect_uki(int fd, const PeHeader *pe, const PeSectionHeader *sections, char **ret_cmdline, char **ret_uname,
                char **ret_pretty_name) {
        OwnedStr cmdline, uname, pretty_name;
        if (ret_cmdline)
                if (int r = read_text_section(fd, pe, sections, ".cmdline", cmdline.put()); r < 0)
                        return r;
        if (ret_uname)
                if (int r = read_text_section(fd, pe, sections, ".uname", uname.put()); r < 0)
                        return r;
        if (ret_pretty_name)
                if (int r = uki_read_pretty_name(fd, pe, sections, pretty_name.put()); r < 0)
                        return r;
        if (ret_cmdline)
                *ret_cmdline = cmdline.release();
        if (ret_uname)
                *ret_uname = uname.release();
        if (ret_pretty_name)
                *ret_pretty_name = pretty_name.release();
        return 0;
}

} // namespace

const char *kernel_image_type_to_string(KernelImageType t) {
        return string_table_name(kernel_image_type_table, t);
}

int inspect_kernel(int dir_fd, const char *filename, KernelImageType *ret_type, char **ret_cmdline, char **ret_uname,
                   char **ret_pretty_name) {
        assert_return(filename, -EINVAL);
        OwnedFd fd{openat(dir_fd, filename, O_RDONLY | O_CLOEXEC)};
        if (fd.get() < 0)
                return log_error_errno(errno, "Failed to open kernel image file '%s': %m", filename);

        KernelImageType type = KERNEL_IMAGE_TYPE_UNKNOWN;
        OwnedStr cmdline, uname, pretty_name;
        Owned<DosFileHeader, free> dos;
        Owned<PeHeader, free> pe;
        Owned<PeSectionHeader, free> sections;
        int r = pe_load_headers(fd.get(), dos.put(), pe.put());
        if (r < 0 && r != -EBADMSG)
                return log_error_errno(r, "Failed to parse kernel image file '%s': %m", filename);
        if (r >= 0) {
                r = pe_load_sections(fd.get(), dos.get(), pe.get(), sections.put());
                if (r < 0 && r != -EBADMSG)
                        return log_error_errno(r, "Failed to load PE sections from kernel image file '%s': %m",
                                               filename);
        }
        if (r >= 0) {
                if (pe_is_uki(pe.get(), sections.get())) {
                        type = KERNEL_IMAGE_TYPE_UKI;
                        r = inspect_uki(fd.get(), pe.get(), sections.get(), ret_cmdline ? cmdline.put() : nullptr,
                                        ret_uname ? uname.put() : nullptr,
                                        ret_pretty_name ? pretty_name.put() : nullptr);
                } else if (pe_is_addon(pe.get(), sections.get())) {
                        type = KERNEL_IMAGE_TYPE_ADDON;
                        r = inspect_uki(fd.get(), pe.get(), sections.get(), ret_cmdline ? cmdline.put() : nullptr,
                                        ret_uname ? uname.put() : nullptr, nullptr);
                } else
                        type = KERNEL_IMAGE_TYPE_PE;
                if (r < 0)
                        return r;
        }

        if (ret_type)
                *ret_type = type;
        if (ret_cmdline)
                *ret_cmdline = cmdline.release();
        if (ret_uname)
                *ret_uname = uname.release();
        if (ret_pretty_name)
                *ret_pretty_name = pretty_name.release();
        return 0;
}
