// The BPF objects built with the library, as the bytes of their ELF files.
#pragma once

#include <stddef.h>

namespace vx {

extern const unsigned char bpf_object_socket_bind[];
extern const size_t bpf_object_socket_bind_size;
extern const unsigned char bpf_object_restrict_ifaces[];
extern const size_t bpf_object_restrict_ifaces_size;
extern const unsigned char bpf_object_restrict_fs[];
extern const size_t bpf_object_restrict_fs_size;

} // namespace vx
