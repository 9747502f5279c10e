// VLAN identifiers: single ids, ranges, and the configuration settings that take an id.
#pragma once

#include <stdint.h>

// 4095 is reserved; 0 means a frame that carries only a priority.
#define VLANID_MAX 4094

#ifdef __cplusplus
extern "C" {
#endif

// A number up to VLANID_MAX in any base the number parser takes. Returns 0, -ERANGE above VLANID_MAX,
// the parser's errors (-EINVAL for text, -ERANGE beyond 16 bits).
int parse_vlanid(const char *p, uint16_t *ret);
// "N" (both ends N) or "N-M". Returns 0, -EINVAL for an end above VLANID_MAX or a reversed range, the
// parser's errors.
int parse_vid_range(const char *p, uint16_t *ret_lower, uint16_t *ret_upper);

// Value parsers (ConfigParserCallback) storing a uint16_t id; an invalid value is warned about and
// leaves the stored id as it was. The default port's id may be "none", stored as 0.
int config_parse_vlanid(const char *unit, const char *filename, unsigned line, const char *section,
                        unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                        void *userdata);
int config_parse_default_port_vlanid(const char *unit, const char *filename, unsigned line, const char *section,
                                     unsigned section_line, const char *lvalue, int ltype, const char *rvalue,
                                     void *data, void *userdata);

#ifdef __cplusplus
}
#endif
