// The lookup3 family of hash functions (bit-exact with the published 2006 code) and the journal's
// 64-bit hash built on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Native 32-bit words; returns c.
uint32_t jenkins_hashword(const uint32_t *k, size_t length, uint32_t initval);
// Native 32-bit words; *pc and *pb are the seeds on entry and the two results on return.
void jenkins_hashword2(const uint32_t *k, size_t length, uint32_t *pc, uint32_t *pb);
// Bytes read as little-endian words, at any alignment.
uint32_t jenkins_hashlittle(const void *key, size_t length, uint32_t initval);
void jenkins_hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb);
// Bytes read as big-endian words, at any alignment.
uint32_t jenkins_hashbig(const void *key, size_t length, uint32_t initval);

// jenkins_hashlittle2() seeded with zeros: the primary result in the upper half. The same on every host.
uint64_t lookup3_hash64(const void *data, size_t length);

#ifdef __cplusplus
}
#endif
