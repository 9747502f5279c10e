// Renderings of bus traffic: credentials as text, and messages as pcapng capture blocks (link type
// 231, D-Bus) for network analysers. The message tree itself is vx_bus_message_dump() in vx-bus.h.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

// The items c carries, to f (NULL: standard output): one per line, or terse, grouped on few lines
// without colors. Control characters of texts are printed as C escapes. Returns 0.
int bus_creds_dump(vx_bus_creds *c, FILE *f, bool terse);

// A section header (with the optional texts) and the interface description of the capture, then
// flushes. snaplen must be within 1..UINT32_MAX. Returns 0 or the stream's error.
int bus_pcap_header(size_t snaplen, const char *os, const char *app, FILE *f);
// One enhanced packet block with the message's wire bytes, at most snaplen of them, then flushes.
// Returns 0 or the stream's error.
int bus_message_pcap_frame(vx_bus_message *m, size_t snaplen, FILE *f);

#ifdef __cplusplus
}
#endif
