// A TCTI module that plays a TPM which answers with the faults a real one may show, chosen by the
// configuration string: the TPM2 tests load it as libtss2-tcti-vxfake.so.0 through the device string
// "vxfake:<scenario>".
//
// Scenarios: "ok" (a minimal TPM: AES, CFB, no ECC curves, one SHA-256 bank of 24 PCRs), "initialized" (the
// TPM was started before), "no-aes-cfb" (it refuses AES-128-CFB), "algs-stall" and "cmds-stall" (it says there
// are more algorithms or commands without listing new ones), "pcr-count" (a PCR_Read reply with one digest
// fewer than PCRs), "pcr-unasked" (a reply listing a PCR that was not asked for), "pcr-refuse" (an empty reply),
// "no-ecc" (TestParms refuses ECC keys), "handles-extra" (a handle listing with one handle more than asked for),
// "nv-defined" (every NV index exists), "nv-defined-once" (the first NV index asked for exists) and
// "extend-lost" (the connection fails when a PCR is extended). Every scenario
// hands out random bytes and refuses to create objects; the module counts the commands it was sent and notes the key
// types TestParms was asked about.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tpm2_types.h>

namespace {

struct FakeContext {
        TSS2_TCTI_CONTEXT_COMMON_V1 common;
        std::string *scenario;
        std::vector<uint8_t> *response;
};

constexpr uint64_t kMagic = 0x7678666b74637469; // "vxfktcti"

uint32_t be32(const uint8_t *p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Writer {
        std::vector<uint8_t> b;
        void u8(uint8_t v) { b.push_back(v); }
        void u16(uint16_t v) {
                u8(uint8_t(v >> 8));
                u8(uint8_t(v));
        }
        void u32(uint32_t v) {
                u16(uint16_t(v >> 16));
                u16(uint16_t(v));
        }
};

std::vector<uint8_t> reply(TPM2_RC rc, const Writer &params = {}) {
        Writer w;
        w.u16(TPM2_ST_NO_SESSIONS);
        w.u32(uint32_t(10 + (rc == TPM2_RC_SUCCESS ? params.b.size() : 0)));
        w.u32(rc);
        if (rc == TPM2_RC_SUCCESS)
                w.b.insert(w.b.end(), params.b.begin(), params.b.end());
        return w.b;
}

void pcr_selection(Writer &w, uint16_t hash, uint32_t mask) {
        w.u16(hash);
        w.u8(3);
        w.u8(uint8_t(mask));
        w.u8(uint8_t(mask >> 8));
        w.u8(uint8_t(mask >> 16));
}

std::vector<uint8_t> get_capability(const std::string &s, uint32_t capability, uint32_t property) {
        Writer w;
        switch (capability) {
        case TPM2_CAP_ALGS: {
                w.u8(s == "algs-stall" ? TPM2_YES : TPM2_NO);
                w.u32(capability);
                if (s == "algs-stall" && property > TPM2_ALG_FIRST) {
                        w.u32(0);
                        break;
                }
                const uint16_t algs[] = {TPM2_ALG_AES, TPM2_ALG_SYMCIPHER, TPM2_ALG_CFB};
                w.u32(3);
                for (uint16_t a : algs) {
                        w.u16(a);
                        w.u32(0);
                }
                break;
        }
        case TPM2_CAP_COMMANDS:
                // The same first command every time, whatever the start.
                w.u8(s == "cmds-stall" ? TPM2_YES : TPM2_NO);
                w.u32(capability);
                w.u32(1);
                w.u32(TPM2_CC_Startup);
                break;
        case TPM2_CAP_ECC_CURVES:
                return reply(TPM2_RC_VALUE);
        case TPM2_CAP_HANDLES: {
                if (s != "handles-extra")
                        return reply(TPM2_RC_VALUE);
                // Two handles, whatever count was asked for.
                w.u8(TPM2_NO);
                w.u32(capability);
                w.u32(2);
                w.u32(property);
                w.u32(property + 1);
                break;
        }
        case TPM2_CAP_PCRS:
                w.u8(TPM2_NO);
                w.u32(capability);
                w.u32(1);
                pcr_selection(w, TPM2_ALG_SHA256, 0xFFFFFF);
                break;
        default:
                return reply(TPM2_RC_VALUE);
        }
        return reply(TPM2_RC_SUCCESS, w);
}

// Answers PCR_Read of SHA-256 PCRs: each PCR i holds 32 bytes of value i + 1.
std::vector<uint8_t> pcr_read(const std::string &s, const uint8_t *params, size_t size) {
        if (size < 4 || be32(params) < 1 || size < 4 + 3 + 3)
                return reply(TPM2_RC_SIZE);
        uint16_t hash = uint16_t(params[4] << 8 | params[5]);
        uint32_t asked = params[7] | uint32_t(params[8]) << 8 | uint32_t(params[9]) << 16;

        uint32_t mask = 0;
        if (s == "pcr-unasked")
                mask = ~asked & 0xFFFFFF & -(~asked & 0xFFFFFF); // the lowest PCR not asked for
        else if (s != "pcr-refuse")
                for (uint32_t i = 0, n = 0; i < 24 && n < 8; i++)
                        if (asked & (1U << i)) {
                                mask |= 1U << i;
                                n++;
                        }

        Writer w;
        w.u32(1); // update counter
        w.u32(1);
        pcr_selection(w, hash, mask);
        unsigned n = __builtin_popcount(mask);
        if (s == "pcr-count" && n > 0)
                n--;
        w.u32(n);
        for (uint32_t i = 0, k = 0; i < 24 && k < n; i++)
                if (mask & (1U << i)) {
                        w.u16(32);
                        for (int j = 0; j < 32; j++)
                                w.u8(uint8_t(i + 1));
                        k++;
                }
        return reply(TPM2_RC_SUCCESS, w);
}

} // namespace

extern "C" {
__attribute__((visibility("default"))) unsigned vxfake_get_random_calls;
__attribute__((visibility("default"))) uint16_t vxfake_test_parms[64];
__attribute__((visibility("default"))) unsigned vxfake_n_test_parms;
__attribute__((visibility("default"))) uint32_t vxfake_nv_indexes[64];
__attribute__((visibility("default"))) unsigned vxfake_n_nv_indexes;
}

namespace {

std::vector<uint8_t> test_parms(const std::string &s, const uint8_t *params, size_t size) {
        if (size < 2)
                return reply(TPM2_RC_SIZE);
        uint16_t type = uint16_t(params[0] << 8 | params[1]);
        if (vxfake_n_test_parms < sizeof vxfake_test_parms / sizeof vxfake_test_parms[0])
                vxfake_test_parms[vxfake_n_test_parms++] = type;
        if (s == "no-aes-cfb" || (s == "no-ecc" && type == TPM2_ALG_ECC))
                return reply(TPM2_RC_SYMMETRIC);
        return reply(TPM2_RC_SUCCESS);
}

std::vector<uint8_t> get_random(const uint8_t *params, size_t size) {
        if (size < 2)
                return reply(TPM2_RC_SIZE);
        vxfake_get_random_calls++;
        uint16_t n = std::min<uint16_t>(uint16_t(params[0] << 8 | params[1]), 32);
        Writer w;
        w.u16(n);
        for (uint16_t i = 0; i < n; i++)
                w.u8(uint8_t(0xA5 ^ i));
        return reply(TPM2_RC_SUCCESS, w);
}

// NV_DefineSpace under a password session: notes the index and answers as the scenario says.
std::vector<uint8_t> nv_define_space(const std::string &s, const uint8_t *params, size_t size) {
        if (size < 8)
                return reply(TPM2_RC_SIZE);
        size_t p = 8 + be32(params + 4); // the owner handle, the authorization area
        if (size < p + 2)
                return reply(TPM2_RC_SIZE);
        p += 2 + (params[p] << 8 | params[p + 1]); // the index's auth value
        if (size < p + 6)
                return reply(TPM2_RC_SIZE);
        unsigned n = vxfake_n_nv_indexes;
        if (n < sizeof vxfake_nv_indexes / sizeof vxfake_nv_indexes[0])
                vxfake_nv_indexes[vxfake_n_nv_indexes++] = be32(params + p + 2);
        if (s == "nv-defined" || (s == "nv-defined-once" && n == 0))
                return reply(TPM2_RC_NV_DEFINED);
        Writer w;
        w.u16(TPM2_ST_SESSIONS);
        w.u32(10 + 4 + 5);
        w.u32(TPM2_RC_SUCCESS);
        w.u32(0); // no response parameters
        w.u16(0); // nonce
        w.u8(1);  // continueSession
        w.u16(0); // password sessions answer with an empty HMAC
        return w.b;
}

TSS2_RC transmit(TSS2_TCTI_CONTEXT *tcti, size_t size, const uint8_t *command) {
        auto *c = reinterpret_cast<FakeContext *>(tcti);
        if (size < 10)
                return TSS2_TCTI_RC_BAD_VALUE;
        const std::string &s = *c->scenario;
        uint32_t cc = be32(command + 6);
        const uint8_t *params = command + 10;
        switch (cc) {
        case TPM2_CC_Startup:
                *c->response = reply(s == "initialized" ? TPM2_RC_INITIALIZE : TPM2_RC_SUCCESS);
                break;
        case TPM2_CC_GetCapability:
                if (size < 22)
                        return TSS2_TCTI_RC_BAD_VALUE;
                *c->response = get_capability(s, be32(params), be32(params + 4));
                break;
        case TPM2_CC_TestParms:
                *c->response = test_parms(s, params, size - 10);
                break;
        case TPM2_CC_PCR_Extend:
                if (s == "extend-lost")
                        return TSS2_TCTI_RC_IO_ERROR;
                *c->response = reply(TPM2_RC_COMMAND_CODE);
                break;
        case TPM2_CC_NV_DefineSpace:
                *c->response = nv_define_space(s, params, size - 10);
                break;
        case TPM2_CC_GetRandom:
                *c->response = get_random(params, size - 10);
                break;
        case TPM2_CC_PCR_Read:
                *c->response = pcr_read(s, params, size - 10);
                break;
        default:
                *c->response = reply(TPM2_RC_COMMAND_CODE);
        }
        return TSS2_RC_SUCCESS;
}

TSS2_RC receive(TSS2_TCTI_CONTEXT *tcti, size_t *size, uint8_t *response, int32_t) {
        auto *c = reinterpret_cast<FakeContext *>(tcti);
        if (!response) {
                *size = c->response->size();
                return TSS2_RC_SUCCESS;
        }
        if (*size < c->response->size())
                return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
        memcpy(response, c->response->data(), c->response->size());
        *size = c->response->size();
        return TSS2_RC_SUCCESS;
}

} // namespace

// What the tests look at: the configuration the last context got, and how many contexts were finalized.
extern "C" {
__attribute__((visibility("default"))) char vxfake_last_config[256];
__attribute__((visibility("default"))) unsigned vxfake_finalized;
}

namespace {

void finalize(TSS2_TCTI_CONTEXT *tcti) {
        auto *c = reinterpret_cast<FakeContext *>(tcti);
        delete c->scenario;
        delete c->response;
        c->common.magic = 0;
        vxfake_finalized++;
}

TSS2_RC cancel(TSS2_TCTI_CONTEXT *) {
        return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

TSS2_RC get_poll_handles(TSS2_TCTI_CONTEXT *, TSS2_TCTI_POLL_HANDLE *, size_t *) {
        return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

TSS2_RC set_locality(TSS2_TCTI_CONTEXT *, uint8_t) {
        return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

TSS2_RC init(TSS2_TCTI_CONTEXT *tcti, size_t *size, const char *config) {
        if (!tcti) {
                *size = sizeof(FakeContext);
                return TSS2_RC_SUCCESS;
        }
        snprintf(vxfake_last_config, sizeof vxfake_last_config, "%s", config ? config : "(null)");
        auto *c = reinterpret_cast<FakeContext *>(tcti);
        c->common.magic = kMagic;
        c->common.version = 1;
        c->common.transmit = transmit;
        c->common.receive = receive;
        c->common.finalize = finalize;
        c->common.cancel = cancel;
        c->common.getPollHandles = get_poll_handles;
        c->common.setLocality = set_locality;
        c->scenario = new std::string(config ? config : "");
        c->response = new std::vector<uint8_t>;
        return TSS2_RC_SUCCESS;
}

constexpr TSS2_TCTI_INFO info = {
        .version = 2,
        .name = "tcti-vxfake",
        .description = "A TPM that answers with scripted faults",
        .config_help = "One of the scenarios this module's source names.",
        .init = init,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const TSS2_TCTI_INFO *Tss2_Tcti_Info(void) {
        return &info;
}
