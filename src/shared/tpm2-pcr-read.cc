// Reading PCRs from the TPM and choosing the PCR bank that a policy or a measurement should use.
#include "tpm2-pcr-read.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "string-util.h"
#include "strv.h"
#include "tpm2-names.h"

namespace {

// A PCR_Read reply must answer the request: only PCRs that were asked for, one digest for each. Anything else is
// a TPM fault that would make us read past the digests or ask again for ever.
int check_reply(const TPML_PCR_SELECTION *asked, const TPML_PCR_SELECTION *got, const TPML_DIGEST *digests) {
        // n adds up the PCR bits of all entries in the reply, which is the number of digests that
        // must come with it.
        size_t n = 0;
        for (uint32_t i = 0; i < got->count; i++) {
                const TPMS_PCR_SELECTION *s = &got->pcrSelections[i];
                // This test has to come before the mask is taken: tpm2_tpms_pcr_selection_to_mask
                // asserts on an oversized selection, so a bad reply would abort the program
                // instead of giving an error.
                if (s->sizeofSelect > sizeof(s->pcrSelect))
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM returned a PCR selection of %u bytes.", s->sizeofSelect);
                uint32_t mask = tpm2_tpms_pcr_selection_to_mask(s);
                // The request is looked up by bank, and a bank that was not in it gives mask 0, so
                // that any PCR of it is refused. With 0x0F asked and 0x11 returned, 0x11 & ~0x0F
                // leaves 0x10, and the reply is refused because of PCR 4.
                if ((mask & ~tpm2_tpml_pcr_selection_to_mask(asked, s->hash)) != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM returned PCRs that were not asked for.");
                n += tpm2_tpms_pcr_selection_weight(s);
        }
        // tpm2_pcr_read takes one digest for each mask bit without a bounds check of its own, so
        // this equality is what keeps its digest index inside the reply.
        if (n != digests->count)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "TPM returned %" PRIu32 " PCR digests for %zu PCRs.", digests->count, n);
        return 0;
}

// Appends a copy of v and raises the count. On failure the list stays with its owner, which frees
// it when the caller returns the error.
int append_value(Owned<Tpm2PCRValue, free> &values, size_t *n_values, const Tpm2PCRValue &v) {
        if (!GREEDY_REALLOC_APPEND(inout(values), n_values, &v, 1))
                return log_oom_debug();
        return 0;
}

} // namespace

// Each pass asks for what is still in remaining, checks the reply, copies its digests and takes
// the PCRs read out of remaining. The outputs are written on success only, and the array then
// belongs to the caller. An empty selection makes no TPM call and gives a count of 0.
int tpm2_pcr_read(Tpm2Context *c, const TPML_PCR_SELECTION *pcr_selection, Tpm2PCRValue **ret_pcr_values,
                  size_t *ret_n_pcr_values) {
        assert_se(c);
        assert_se(pcr_selection);
        assert_se(ret_pcr_values);
        assert_se(ret_n_pcr_values);

        Owned<Tpm2PCRValue, free> values;
        size_t n_values = 0;

        // A reply holds at most eight digests: a larger selection takes several passes.
        TPML_PCR_SELECTION remaining = *pcr_selection;
        // The weight falls on every pass that reaches the end of the loop, since check_reply lets
        // through nothing but requested PCRs and an empty reply breaks out. If the TPM returns
        // eight digests each time, 24 PCRs go 24, 16, 8, 0 in three passes.
        while (tpm2_tpml_pcr_selection_weight(&remaining) > 0) {
                tpm2_log_debug_tpml_pcr_selection(&remaining, "Reading PCR selection");

                // ESYS allocates both results anew for each call, so their owners live for one
                // pass only.
                OwnedEsys<TPML_PCR_SELECTION> current;
                OwnedEsys<TPML_DIGEST> digests;
                // The three ESYS_TR_NONE stand for no session, as reading PCRs needs no
                // authorization. The nullptr declines the PCR update counter.
                TSS2_RC rc = sym_Esys_PCR_Read(c->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &remaining, nullptr,
                                               current.put(), digests.put());
                if (rc != TSS2_RC_SUCCESS)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to read TPM2 PCRs: %s",
                                               sym_Tss2_RC_Decode(rc));

                tpm2_log_debug_tpml_pcr_selection(current.get(), "Read PCR selection");

                // Nothing of the reply may be used before this check: the copy loop indexes
                // digests by it, and the subtraction relies on it to make progress.
                if (int r = check_reply(&remaining, current.get(), digests.get()); r < 0)
                        return r;

                // An empty reply would leave remaining as it is, and the loop would repeat the
                // same request. The values of earlier passes are still returned as a success, so
                // callers have to notice missing PCRs by the count or the indexes.
                if (tpm2_tpml_pcr_selection_weight(current.get()) == 0) {
                        log_debug("TPM2 refused to read possibly unimplemented PCRs, ignoring.");
                        break;
                }

                // next runs on across the banks and is not reset for each entry, because the
                // digests form one flat list in selection order. With masks 0x5 and 0x2 in two
                // entries, digests 0 and 1 are PCRs 0 and 2 of the first bank, and digest 2 is PCR
                // 1 of the second.
                uint32_t next = 0;
                for (uint32_t i = 0; i < current->count; i++) {
                        const TPMS_PCR_SELECTION *s = &current->pcrSelections[i];
                        uint32_t mask = tpm2_tpms_pcr_selection_to_mask(s);
                        // The bits must be walked upwards, since the TPM lists the digests of a
                        // bank by ascending PCR index.
                        for (uint32_t index = 0; index < 32; index++) {
                                if (!(mask & (UINT32_C(1) << index)))
                                        continue;
                                const Tpm2PCRValue v = {
                                        .index = index,
                                        .hash = s->hash,
                                        .value = digests->digests[next++],
                                };
                                tpm2_log_debug_pcr_value(&v, nullptr);
                                if (int r = append_value(values, &n_values, v); r < 0)
                                        return r;
                        }
                }

                // What is subtracted is what the TPM returned, not what was asked, so PCRs left
                // out of this reply are requested again in the next pass.
                tpm2_tpml_pcr_selection_sub(&remaining, current.get());
        }

        // With several banks or passes the values arrive in reply order, while the check below
        // wants them ascending by bank and then by index.
        tpm2_sort_pcr_values(values.get(), n_values);
        // This also catches what check_reply does not look at: a digest whose length does not fit
        // its bank, and the same PCR returned twice.
        if (!tpm2_pcr_values_valid(values.get(), n_values))
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "PCR values read from TPM are not valid.");

        *ret_pcr_values = TAKE_PTR(values);
        *ret_n_pcr_values = n_values;
        return 0;
}

// The list must already be sorted, free of duplicates and valid, or the hash count fails with
// -EINVAL. Values are filled in one by one, so after an error the earlier ones may already have
// their bank and digest.
int tpm2_pcr_read_missing_values(Tpm2Context *c, Tpm2PCRValue *pcr_values, size_t n_pcr_values) {
        assert_se(c);
        assert_se(pcr_values || n_pcr_values == 0);

        // An empty list has nothing to read, and tpm2_pcr_values_hash_count would assert on its
        // null pointer.
        if (n_pcr_values == 0)
                return 0;

        size_t hash_count;
        if (int r = tpm2_pcr_values_hash_count(pcr_values, n_pcr_values, &hash_count); r < 0)
                return log_debug_errno(r, "Could not get hash count from pcr values: %m");

        TPMI_ALG_HASH pcr_bank = 0;
        // Bank 0 stands for "not given". A single distinct bank that is 0 means that no value
        // names a bank, and only then is one picked for the list.
        if (hash_count == 1 && pcr_values[0].hash == 0) {
                uint32_t mask;
                // The bank is judged by exactly the PCRs in the list, so the choice depends on
                // whether those hold measurements.
                if (int r = tpm2_pcr_values_to_mask(pcr_values, n_pcr_values, 0, &mask); r < 0)
                        return r;
                if (int r = tpm2_get_best_pcr_bank(c, mask, &pcr_bank); r < 0)
                        return r;
        }

        for (size_t i = 0; i < n_pcr_values; i++) {
                Tpm2PCRValue *v = &pcr_values[i];

                // The bank has to be set before the selection is built from v, since the selection
                // and the comparison with the result both use v->hash.
                if (v->hash == 0)
                        v->hash = pcr_bank;
                // A digest supplied by the caller is kept and not compared with the TPM.
                if (v->value.size > 0)
                        continue;

                // The selection holds this one PCR, so every missing digest costs a read of its
                // own and at most one value is expected back.
                TPML_PCR_SELECTION selection;
                if (int r = tpm2_tpml_pcr_selection_from_pcr_values(v, 1, &selection, nullptr, nullptr); r < 0)
                        return r;

                Owned<Tpm2PCRValue, free> read;
                size_t n_read;
                if (int r = tpm2_pcr_read(c, &selection, read.put(), &n_read); r < 0)
                        return r;
                // tpm2_pcr_read reports a refused PCR as success with no values. Here that is an
                // error, because the digest would stay missing.
                if (n_read == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "Could not read PCR hash 0x%" PRIx16 " index %" PRIu32 ".", v->hash,
                                               v->index);
                if (n_read != 1 || read->hash != v->hash || read->index != v->index)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM returned other PCRs than hash 0x%" PRIx16 " index %" PRIu32 ".",
                                               v->hash, v->index);
                v->value = read->value;
        }
        return 0;
}

bool tpm2_bank_has24(const TPMS_PCR_SELECTION *selection) {
        assert_se(selection);

        // The first three bytes carry PCRs 0 to 23, so a shorter selection cannot cover them, and
        // its third byte must not be looked at.
        if (selection->sizeofSelect < 3) {
                log_debug("Skipping TPM2 PCR bank %s with fewer than 24 PCRs.",
                          tpm2_hash_alg_to_string(selection->hash) ?: "n/a");
                return false;
        }
        // Every bit has to be set: FF FF 7F lacks PCR 23 and is refused. A fourth byte, if there
        // is one, is not considered.
        if (!memeqbyte(0xFF, selection->pcrSelect, 3)) {
                log_debug("TPM2 PCR bank %s has fewer than 24 PCR bits enabled, ignoring.",
                          tpm2_hash_alg_to_string(selection->hash) ?: "n/a");
                return false;
        }
        return true;
}

// One measured PCR is enough for 1. PCRs that the TPM refuses to read do not count, and mask 0
// reads nothing and gives 0. A negative result is a read error and must be told apart from 0 by
// the caller.
int tpm2_pcr_mask_good(Tpm2Context *c, TPMI_ALG_HASH bank, uint32_t mask) {
        assert_se(c);

        TPML_PCR_SELECTION selection;
        tpm2_tpml_pcr_selection_from_mask(mask, bank, &selection);

        Owned<Tpm2PCRValue, free> values;
        size_t n_values;
        if (int r = tpm2_pcr_read(c, &selection, values.put(), &n_values); r < 0)
                return r;

        // All zeros or all ones is what a PCR holds before anything was measured into it.
        for (size_t i = 0; i < n_values; i++) {
                const TPM2B_DIGEST &d = values.get()[i].value;
                // Both patterns are tested because PCRs 17 to 22 start as all ones and the others
                // as zeros. A size of 0 matches both and so never counts as measured.
                if (!memeqbyte(0x00, d.buffer, d.size) && !memeqbyte(0xFF, d.buffer, d.size))
                        return 1;
        }
        return 0;
}

// Goes through the banks once and remembers what it saw, so the result does not depend on the
// order in which the TPM lists SHA1 and SHA256.
int tpm2_get_best_pcr_bank(Tpm2Context *c, uint32_t pcr_mask, TPMI_ALG_HASH *ret) {
        assert_se(c);
        assert_se(ret);

        // With no PCRs every bank would look unmeasured, so SHA256 is returned without looking at
        // the banks of the context.
        if (pcr_mask == 0) {
                log_debug("Asked to pick best PCR bank but no PCRs selected we could derive this from. "
                          "Defaulting to SHA256.");
                *ret = TPM2_ALG_SHA256;
                return 0;
        }

        // supported_hash is the best complete bank seen, measured or not; hash_with_valid_pcr is
        // set for SHA1 alone, since a measured SHA256 bank returns at once. 0 means none so far.
        TPMI_ALG_HASH supported_hash = 0, hash_with_valid_pcr = 0;
        for (uint32_t i = 0; i < c->pcr_banks.count; i++) {
                const TPMS_PCR_SELECTION *s = &c->pcr_banks.pcrSelections[i];
                // Other banks, such as SHA384, are passed over here even when they hold
                // measurements.
                if (!IN_SET(s->hash, TPM2_ALG_SHA1, TPM2_ALG_SHA256) || !tpm2_bank_has24(s))
                        continue;

                // A failed read ends the whole search, even if another bank has already proved
                // good.
                int good = tpm2_pcr_mask_good(c, s->hash, pcr_mask);
                if (good < 0)
                        return good;

                if (s->hash == TPM2_ALG_SHA256) {
                        if (good) {
                                log_debug("TPM2 device supports SHA256 PCR bank and SHA256 PCRs are valid, yay!");
                                *ret = TPM2_ALG_SHA256;
                                return 0;
                        }
                        supported_hash = TPM2_ALG_SHA256;
                } else {
                        // SHA-256 support is never forgotten for SHA-1's.
                        if (supported_hash == 0)
                                supported_hash = TPM2_ALG_SHA1;
                        if (good)
                                hash_with_valid_pcr = TPM2_ALG_SHA1;
                }
        }

        // Getting here means that no measured SHA256 bank was found, so measured SHA1 PCRs win
        // over a SHA256 bank that has none.
        if (hash_with_valid_pcr == TPM2_ALG_SHA1) {
                if (supported_hash == TPM2_ALG_SHA256)
                        log_notice("TPM2 device supports both SHA1 and SHA256 PCR banks, but only SHA1 PCRs are valid, "
                                   "falling back to SHA1 bank. This reduces the security level substantially.");
                else
                        log_notice("TPM2 device lacks support for SHA256 PCR bank, but SHA1 bank is supported and SHA1 "
                                   "PCRs are valid, falling back to SHA1 bank. This reduces the security level "
                                   "substantially.");
                *ret = TPM2_ALG_SHA1;
                return 0;
        }
        // From here on no bank has measurements in the selected PCRs; SHA256 is preferred for its
        // strength alone.
        if (supported_hash == TPM2_ALG_SHA256) {
                log_notice(
                        "TPM2 device supports SHA256 PCR bank but none of the selected PCRs are valid! Firmware "
                        "apparently did not initialize any of the selected PCRs. Proceeding anyway with SHA256 bank. "
                        "PCR policy effectively unenforced!");
                *ret = TPM2_ALG_SHA256;
                return 0;
        }
        if (supported_hash == TPM2_ALG_SHA1) {
                log_notice("TPM2 device lacks support for SHA256 bank, but SHA1 bank is supported, but none of the "
                           "selected PCRs are valid! Firmware apparently did not initialize any of the selected PCRs. "
                           "Proceeding anyway with SHA1 bank. PCR policy effectively unenforced!");
                *ret = TPM2_ALG_SHA1;
                return 0;
        }
        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                               "TPM2 module supports neither SHA1 nor SHA256 PCR banks, cannot operate.");
}

// Sorts the complete banks into measured and unmeasured ones and returns the first group unless it
// is empty. The count is the return value, and the caller frees the array.
int tpm2_get_good_pcr_banks(Tpm2Context *c, uint32_t pcr_mask, TPMI_ALG_HASH **ret) {
        assert_se(c);
        assert_se(ret);

        Owned<TPMI_ALG_HASH, free> good_banks, fallback_banks;
        size_t n_good_banks = 0, n_fallback_banks = 0;
        for (uint32_t i = 0; i < c->pcr_banks.count; i++) {
                const TPMS_PCR_SELECTION *s = &c->pcr_banks.pcrSelections[i];
                if (!tpm2_bank_has24(s))
                        continue;

                // With mask 0 no bank counts as good, so all complete banks end up in the fallback
                // list.
                int good = tpm2_pcr_mask_good(c, s->hash, pcr_mask);
                if (good < 0)
                        return good;

                // The count is returned as an int, so the total is kept within INT_MAX before
                // another bank is added.
                if (n_good_banks + n_fallback_banks >= INT_MAX)
                        return log_debug_errno(SYNTHETIC_ERRNO(E2BIG), "Too many good TPM2 banks?");

                // The list and its counter have to be chosen by the same condition, as the append
                // below updates them together.
                auto &list = good ? good_banks : fallback_banks;
                size_t *n = good ? &n_good_banks : &n_fallback_banks;
                if (!GREEDY_REALLOC_APPEND(inout(list), n, &s->hash, 1))
                        return log_oom_debug();
        }

        // One measured bank is enough to drop the others: with SHA1 measured and SHA256 not, the
        // result is SHA1 alone and the fallback list is freed.
        if (n_good_banks > 0) {
                log_debug("Found %zu fully initialized TPM2 banks.", n_good_banks);
                *ret = TAKE_PTR(good_banks);
                return static_cast<int>(n_good_banks);
        }
        if (n_fallback_banks > 0) {
                log_debug("Found %zu enabled but un-initialized TPM2 banks.", n_fallback_banks);
                *ret = TAKE_PTR(fallback_banks);
                return static_cast<int>(n_fallback_banks);
        }

        *ret = nullptr;
        return 0;
}

// Translates the array of tpm2_get_good_pcr_banks into names. A single bank without a name or an
// OpenSSL implementation fails the whole call, so no bank is left out silently.
int tpm2_get_good_pcr_banks_strv(Tpm2Context *c, uint32_t pcr_mask, char ***ret) {
        assert_se(c);
        assert_se(ret);

        Owned<TPMI_ALG_HASH, free> algs;
        int n_algs = tpm2_get_good_pcr_banks(c, pcr_mask, algs.put());
        if (n_algs < 0)
                return n_algs;

        OwnedStrv l;
        for (int i = 0; i < n_algs; i++) {
                const char *name = tpm2_hash_alg_to_string(algs.get()[i]);
                if (!name)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM2 operates with unknown PCR algorithm, can't measure.");

                const EVP_MD *implementation = EVP_get_digestbyname(name);
                if (!implementation)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM2 operates with unsupported PCR algorithm, can't measure.");

                // The name belongs to OpenSSL and must not be changed, so a copy is put in lower
                // case: "SHA256" becomes "sha256".
                OwnedStr n{strdup(EVP_MD_get0_name(implementation))};
                if (!n)
                        return log_oom_debug();
                ascii_strlower(n.get());

                // strv_consume takes over the string even when it fails, so n has to give it up
                // here or it would be freed twice.
                if (strv_consume(inout(l), TAKE_PTR(n)) < 0)
                        return log_oom_debug();
        }

        *ret = TAKE_PTR(l);
        return 0;
}
