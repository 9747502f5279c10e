// PCR selections (masks and the TCG selection structures) and lists of PCR values with their text forms.
#include "tpm2-pcr.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdio.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "hexdecoct.h"
#include "log.h"
#include "string-util.h"
#include "tpm2-names.h"

namespace {

// Converts sets of PCRs between 32-bit masks, TCG selection structures, lists of values and text.
// Changes to a single bank's selection go through a mask and rebuild the entry, which always
// leaves three selection bytes. Operations on a selection list first look up the bank, and that
// lookup merges duplicate entries of it. Value lists follow one order, by bank and then by index,
// and the conversions from a list to a mask or selection refuse any other. Parsing keeps the order
// of the text, so a parsed list has to be sorted before it is converted. No state is kept between
// calls.
void tpm2_tpms_pcr_selection_update_mask(TPMS_PCR_SELECTION *s, uint32_t mask) {
        tpm2_tpms_pcr_selection_from_mask(mask, s->hash, s);
}

// Closes the gap by moving the later entries down one place, so pointers to them no longer name
// the same bank. With count 3 and index 1 one entry moves; for the last index nothing does.
void tpm2_tpml_pcr_selection_remove_index(TPML_PCR_SELECTION *l, uint32_t index) {
        assert_se(l->count <= ELEMENTSOF(l->pcrSelections));
        assert_se(index < l->count);
        memmove(l->pcrSelections + index, l->pcrSelections + index + 1,
                (l->count - index - 1) * sizeof(l->pcrSelections[0]));
        l->count--;
}

// Digests are left out, so two values for the same PCR compare equal. This order must stay the one
// that tpm2_pcr_values_valid checks. Comparing instead of subtracting avoids unsigned wraparound.
int cmp_pcr_values(const Tpm2PCRValue &a, const Tpm2PCRValue &b) {
        if (a.hash != b.hash)
                return a.hash < b.hash ? -1 : 1;
        if (a.index != b.index)
                return a.index < b.index ? -1 : 1;
        return 0;
}

} // namespace

// Byte i holds PCRs i * 8 to i * 8 + 7, lowest bit first. The bytes 81 00 01 give 0x010081, that
// is PCRs 0, 7 and 16.
uint32_t tpm2_tpms_pcr_selection_to_mask(const TPMS_PCR_SELECTION *s) {
        assert_se(s);
        // The size may come from outside, and a larger one would read past the array and shift
        // beyond the 32 bits of the mask.
        assert_se(s->sizeofSelect <= sizeof(s->pcrSelect));

        uint32_t mask = 0;
        for (unsigned i = 0; i < s->sizeofSelect; i++)
                mask |= static_cast<uint32_t>(s->pcrSelect[i]) << (i * 8);
        return mask;
}

// Overwrites all of ret, so callers may pass an uninitialized structure. Mask 0 gives a
// well-formed entry of three zero bytes.
void tpm2_tpms_pcr_selection_from_mask(uint32_t mask, TPMI_ALG_HASH hash, TPMS_PCR_SELECTION *ret) {
        assert_se(ret);

        // Bits above PCR 23 are only logged; they vanish because just the low three bytes are
        // stored. 0x01000080 becomes 80 00 00.
        if (uint32_t dropped = mask & ~TPM2_PCRS_MASK; dropped != 0)
                log_debug("PCR mask selections (%" PRIx32 ") out of range, ignoring.", dropped);

        *ret = TPMS_PCR_SELECTION{
                .hash = hash,
                .sizeofSelect = 3,
                .pcrSelect = {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                              static_cast<uint8_t>(mask >> 16), 0},
        };
}

// All bits of the mask must be present, not just one. Mask 0 is therefore true for every
// selection.
bool tpm2_tpms_pcr_selection_has_mask(const TPMS_PCR_SELECTION *s, uint32_t mask) {
        return FLAGS_SET(tpm2_tpms_pcr_selection_to_mask(s), mask);
}

void tpm2_tpms_pcr_selection_add_mask(TPMS_PCR_SELECTION *s, uint32_t mask) {
        tpm2_tpms_pcr_selection_update_mask(s, tpm2_tpms_pcr_selection_to_mask(s) | mask);
}

// Bits that are not set are ignored: 0x0F less 0x11 leaves 0x0E.
void tpm2_tpms_pcr_selection_sub_mask(TPMS_PCR_SELECTION *s, uint32_t mask) {
        tpm2_tpms_pcr_selection_update_mask(s, tpm2_tpms_pcr_selection_to_mask(s) & ~mask);
}

// The bank must match, because a mask carries no bank and PCRs of another one would silently
// change their meaning.
void tpm2_tpms_pcr_selection_add(TPMS_PCR_SELECTION *a, const TPMS_PCR_SELECTION *b) {
        assert_se(a && b);
        assert_se(a->hash == b->hash);
        tpm2_tpms_pcr_selection_add_mask(a, tpm2_tpms_pcr_selection_to_mask(b));
}

void tpm2_tpms_pcr_selection_sub(TPMS_PCR_SELECTION *a, const TPMS_PCR_SELECTION *b) {
        assert_se(a && b);
        assert_se(a->hash == b->hash);
        tpm2_tpms_pcr_selection_sub_mask(a, tpm2_tpms_pcr_selection_to_mask(b));
}

// Leaves b empty but with its bank. Without the test for a == b the selection would be added to
// itself and then cleared, losing its PCRs.
void tpm2_tpms_pcr_selection_move(TPMS_PCR_SELECTION *a, TPMS_PCR_SELECTION *b) {
        if (a == b)
                return;
        tpm2_tpms_pcr_selection_add(a, b);
        tpm2_tpms_pcr_selection_from_mask(0, b->hash, b);
}

size_t tpm2_tpms_pcr_selection_weight(const TPMS_PCR_SELECTION *s) {
        return static_cast<size_t>(__builtin_popcount(tpm2_tpms_pcr_selection_to_mask(s)));
}

// Returns a new string for the caller to free, or null when memory runs out. A bank without a name
// shows as "n/a" and is no error.
char *tpm2_tpms_pcr_selection_to_string(const TPMS_PCR_SELECTION *s) {
        assert_se(s);

        const char *algstr = tpm2_hash_alg_to_string(s->hash) ?: "n/a";
        OwnedStr mask{tpm2_pcr_mask_to_string(tpm2_tpms_pcr_selection_to_mask(s))};
        if (!mask)
                return nullptr;
        return strjoin(algstr, "(", mask.get(), ")");
}

// The lookup changes the list: later entries of the same bank are merged into the first and
// removed. SHA1 0x1, SHA256 0x2, SHA1 0x4 becomes SHA1 0x5, SHA256 0x2. The result points into the
// list and is not a copy; it stays in place here because only entries behind it are removed.
TPMS_PCR_SELECTION *tpm2_tpml_pcr_selection_get_tpms_pcr_selection(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash) {
        assert_se(l);
        assert_se(l->count <= ELEMENTSOF(l->pcrSelections));

        TPMS_PCR_SELECTION *selection = nullptr;
        for (uint32_t i = 0; i < l->count; i++)
                if (l->pcrSelections[i].hash == hash) {
                        selection = &l->pcrSelections[i];
                        break;
                }
        // This return also covers an empty list, for which l->count - 1 below would wrap around.
        if (!selection)
                return nullptr;

        // Walking back from the end keeps the indexes of the entries not yet looked at valid while removing.
        for (uint32_t i = l->count - 1; &l->pcrSelections[i] > selection; i--)
                if (l->pcrSelections[i].hash == hash) {
                        // The PCRs must be moved before the entry is removed, as the removal
                        // overwrites it with its successor.
                        tpm2_tpms_pcr_selection_move(selection, &l->pcrSelections[i]);
                        tpm2_tpml_pcr_selection_remove_index(l, i);
                }
        return selection;
}

uint32_t tpm2_tpml_pcr_selection_to_mask(const TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash) {
        assert_se(l);
        // The lookup merges duplicates in place, so it works on a copy and the caller's list stays
        // as it was.
        TPML_PCR_SELECTION copy = *l;
        const TPMS_PCR_SELECTION *s = tpm2_tpml_pcr_selection_get_tpms_pcr_selection(&copy, hash);
        return s ? tpm2_tpms_pcr_selection_to_mask(s) : 0;
}

// The list has one entry even for mask 0, so emptiness has to be judged by the weight and not by
// the count.
void tpm2_tpml_pcr_selection_from_mask(uint32_t mask, TPMI_ALG_HASH hash, TPML_PCR_SELECTION *ret) {
        assert_se(ret);
        *ret = TPML_PCR_SELECTION{.count = 1};
        tpm2_tpms_pcr_selection_from_mask(mask, hash, &ret->pcrSelections[0]);
}

void tpm2_tpml_pcr_selection_add_tpms_pcr_selection(TPML_PCR_SELECTION *l, const TPMS_PCR_SELECTION *s) {
        assert_se(l);
        assert_se(s);

        // Keeps empty entries out of the list, where they would take up a slot and count as a
        // bank.
        if (tpm2_tpms_pcr_selection_weight(s) == 0)
                return;

        if (TPMS_PCR_SELECTION *selection = tpm2_tpml_pcr_selection_get_tpms_pcr_selection(l, s->hash)) {
                tpm2_tpms_pcr_selection_add(selection, s);
                return;
        }

        // A full list may still hold duplicates of some bank: merging them makes room.
        if (l->count >= ELEMENTSOF(l->pcrSelections))
                for (uint32_t i = 0; i < l->count; i++)
                        (void) tpm2_tpml_pcr_selection_get_tpms_pcr_selection(l, l->pcrSelections[i].hash);
        // A list whose slots all hold different banks cannot take another one, and the program
        // aborts here instead of writing past the array.
        assert_se(l->count < ELEMENTSOF(l->pcrSelections));

        // A new bank is copied as it stands, with its own sizeofSelect; it is reduced to three
        // bytes only when it is later changed through a mask.
        l->pcrSelections[l->count++] = *s;
}

// A bank that is not in the list is ignored. An entry that loses its last PCR stays, so the count
// does not drop and callers such as tpm2_pcr_read test the weight.
void tpm2_tpml_pcr_selection_sub_tpms_pcr_selection(TPML_PCR_SELECTION *l, const TPMS_PCR_SELECTION *s) {
        assert_se(l);
        assert_se(s);

        if (tpm2_tpms_pcr_selection_weight(s) == 0)
                return;
        if (TPMS_PCR_SELECTION *selection = tpm2_tpml_pcr_selection_get_tpms_pcr_selection(l, s->hash))
                tpm2_tpms_pcr_selection_sub(selection, s);
}

// A missing bank counts as mask 0, so only an empty mask is found in it.
bool tpm2_tpml_pcr_selection_has_mask(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash, uint32_t mask) {
        return FLAGS_SET(tpm2_tpml_pcr_selection_to_mask(l, hash), mask);
}

// Bits above PCR 23 are dropped first. If none are left, no entry is added for the bank.
void tpm2_tpml_pcr_selection_add_mask(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash, uint32_t mask) {
        TPMS_PCR_SELECTION s;
        tpm2_tpms_pcr_selection_from_mask(mask, hash, &s);
        tpm2_tpml_pcr_selection_add_tpms_pcr_selection(l, &s);
}

void tpm2_tpml_pcr_selection_sub_mask(TPML_PCR_SELECTION *l, TPMI_ALG_HASH hash, uint32_t mask) {
        TPMS_PCR_SELECTION s;
        tpm2_tpms_pcr_selection_from_mask(mask, hash, &s);
        tpm2_tpml_pcr_selection_sub_tpms_pcr_selection(l, &s);
}

void tpm2_tpml_pcr_selection_add(TPML_PCR_SELECTION *a, const TPML_PCR_SELECTION *b) {
        assert_se(a && b);
        assert_se(b->count <= ELEMENTSOF(b->pcrSelections));
        // b may be a: its count is read once, and adding a bank to itself changes nothing.
        const TPML_PCR_SELECTION copy = *b;
        for (uint32_t i = 0; i < copy.count; i++)
                tpm2_tpml_pcr_selection_add_tpms_pcr_selection(a, &copy.pcrSelections[i]);
}

void tpm2_tpml_pcr_selection_sub(TPML_PCR_SELECTION *a, const TPML_PCR_SELECTION *b) {
        assert_se(a && b);
        assert_se(b->count <= ELEMENTSOF(b->pcrSelections));
        // If a and b are the same list, merging duplicates in a would shift the entries of b under
        // the loop, so it walks a copy.
        const TPML_PCR_SELECTION copy = *b;
        for (uint32_t i = 0; i < copy.count; i++)
                tpm2_tpml_pcr_selection_sub_tpms_pcr_selection(a, &copy.pcrSelections[i]);
}

// Entries are added up without merging, so a PCR listed in two entries of one bank counts twice:
// SHA1 0x3 given twice weighs 4, though its mask has two bits.
size_t tpm2_tpml_pcr_selection_weight(const TPML_PCR_SELECTION *l) {
        assert_se(l);
        assert_se(l->count <= ELEMENTSOF(l->pcrSelections));

        size_t weight = 0;
        for (uint32_t i = 0; i < l->count; i++)
                weight += tpm2_tpms_pcr_selection_weight(&l->pcrSelections[i]);
        return weight;
}

// Empty entries are left out, so a selection without PCRs reads "[]". The caller frees the string;
// null means that memory ran out.
char *tpm2_tpml_pcr_selection_to_string(const TPML_PCR_SELECTION *l) {
        assert_se(l);
        assert_se(l->count <= ELEMENTSOF(l->pcrSelections));

        OwnedStr s{strdup("[")};
        if (!s)
                return nullptr;
        // The loop index cannot decide about the comma, since the entries before the first one
        // printed may have been skipped as empty.
        bool first = true;
        for (uint32_t i = 0; i < l->count; i++) {
                const TPMS_PCR_SELECTION *selection = &l->pcrSelections[i];
                if (tpm2_tpms_pcr_selection_weight(selection) == 0)
                        continue;
                OwnedStr text{tpm2_tpms_pcr_selection_to_string(selection)};
                if (!text || !strextend(inout(s), first ? "" : ",", text.get()))
                        return nullptr;
                first = false;
        }
        if (!strextend(inout(s), "]"))
                return nullptr;
        return TAKE_PTR(s);
}

// The level is tested first so that no text is built when it would not be logged. If building it
// fails, "n/a" is logged.
void tpm2_log_debug_tpml_pcr_selection(const TPML_PCR_SELECTION *l, const char *msg) {
        if (!l || log_get_max_level() < LOG_DEBUG)
                return;
        OwnedStr s{tpm2_tpml_pcr_selection_to_string(l)};
        log_debug("%s: %s", msg ?: "PCR selection", s ? s.get() : "n/a");
}

bool tpm2_pcr_value_valid(const Tpm2PCRValue *value) {
        assert_se(value);

        // Other code shifts 1 by the index to make a mask, so the limit also keeps those shifts
        // within 32 bits.
        if (value->index >= TPM2_PCRS_MAX) {
                log_debug("PCR index %" PRIu32 " invalid.", value->index);
                return false;
        }

        // A value without digest is valid whatever its bank.
        if (value->value.size == 0)
                return true;

        // A digest needs a known bank, since its length can be judged only by the bank. Bank 0 is
        // therefore accepted without a digest only.
        int r = tpm2_hash_alg_to_size(value->hash);
        if (r < 0)
                return false;
        // The length must match exactly: for SHA256 32 bytes pass, and a 20-byte SHA1 digest is
        // refused.
        if (static_cast<unsigned>(r) != value->value.size) {
                log_debug("PCR hash 0x%" PRIx16 " expected size %d does not match actual size %" PRIu16 ".",
                          value->hash, r, value->value.size);
                return false;
        }
        return true;
}

// A valid list is strictly ascending by bank identifier and then by index, with each PCR once in a
// bank. SHA1 (0x4) comes before SHA256 (0xB), and values without a bank come first. A null pointer
// is fine for an empty list.
bool tpm2_pcr_values_valid(const Tpm2PCRValue *values, size_t n_values) {
        if (!values && n_values > 0)
                return false;

        for (size_t i = 0; i < n_values; i++) {
                const Tpm2PCRValue *v = &values[i];
                if (!tpm2_pcr_value_valid(v))
                        return false;
                if (i == 0)
                        continue;

                // Comparing neighbours is enough: if each value is greater than the one before it,
                // the whole list is in order and duplicates cannot hide further apart.
                const Tpm2PCRValue *prev = &values[i - 1];
                if (v->hash < prev->hash) {
                        log_debug("PCR values not in ascending order, hash %" PRIu16 " is after %" PRIu16 ".", v->hash,
                                  prev->hash);
                        return false;
                }
                if (v->hash == prev->hash && v->index < prev->index) {
                        log_debug("PCR values not in ascending order, hash %" PRIu16 " index %" PRIu32
                                  " is after %" PRIu32 ".",
                                  v->hash, v->index, prev->index);
                        return false;
                }
                if (v->hash == prev->hash && v->index == prev->index) {
                        log_debug("PCR values contain duplicates for hash %" PRIu16 " index %" PRIu32 ".", v->hash,
                                  v->index);
                        return false;
                }
        }
        return true;
}

// False for an empty list, while tpm2_pcr_values_has_all_values is true for one, so the two are
// not opposites.
bool tpm2_pcr_values_has_any_values(const Tpm2PCRValue *values, size_t n_values) {
        assert_se(values || n_values == 0);
        for (size_t i = 0; i < n_values; i++)
                if (values[i].value.size > 0)
                        return true;
        return false;
}

bool tpm2_pcr_values_has_all_values(const Tpm2PCRValue *values, size_t n_values) {
        assert_se(values || n_values == 0);
        for (size_t i = 0; i < n_values; i++)
                if (values[i].value.size == 0)
                        return false;
        return true;
}

// Duplicates are kept and end up side by side, where tpm2_pcr_values_valid finds them. A list of
// fewer than two values returns before the assertion, so null is allowed for an empty one.
void tpm2_sort_pcr_values(Tpm2PCRValue *values, size_t n_values) {
        if (n_values < 2)
                return;
        assert_se(values);
        std::sort(values, values + n_values,
                  [](const Tpm2PCRValue &a, const Tpm2PCRValue &b) { return cmp_pcr_values(a, b) < 0; });
}

// Makes one value without a digest for each bit, in ascending order: 0x81 gives indexes 0 and 7.
// Bits above 23 are not filtered out, and their values fail the validity check later.
int tpm2_pcr_values_from_mask(uint32_t mask, TPMI_ALG_HASH hash, Tpm2PCRValue **ret_values, size_t *ret_n_values) {
        assert_se(ret_values);
        assert_se(ret_n_values);

        size_t n = static_cast<size_t>(__builtin_popcount(mask));
        // At least one element is allocated, because calloc may return null for a size of zero,
        // and that would be taken for lack of memory.
        Owned<Tpm2PCRValue, free> values{
                static_cast<Tpm2PCRValue *>(calloc(std::max<size_t>(n, 1), sizeof(Tpm2PCRValue)))};
        if (!values)
                return log_oom_debug();

        size_t k = 0;
        for (unsigned i = 0; i < 32; i++)
                if (mask & (UINT32_C(1) << i))
                        values.get()[k++] = Tpm2PCRValue{.index = i, .hash = hash};

        *ret_values = TAKE_PTR(values);
        *ret_n_values = n;
        return 0;
}

// Only values of the given bank are collected, and hash 0 picks those that name none. A bank
// without values gives mask 0 and is no error.
int tpm2_pcr_values_to_mask(const Tpm2PCRValue *values, size_t n_values, TPMI_ALG_HASH hash, uint32_t *ret_mask) {
        assert_se(values || n_values == 0);
        assert_se(ret_mask);

        // The check comes before the shifts below, which need an index under 32.
        if (!tpm2_pcr_values_valid(values, n_values))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid PCR values.");

        uint32_t mask = 0;
        for (size_t i = 0; i < n_values; i++)
                if (values[i].hash == hash)
                        mask |= UINT32_C(1) << values[i].index;

        *ret_mask = mask;
        return 0;
}

// The digests are returned in list order, so entry i belongs to value i, with size 0 where none is
// known. Each output may be null if it is not wanted, and all are written only after everything
// has succeeded.
int tpm2_tpml_pcr_selection_from_pcr_values(const Tpm2PCRValue *values, size_t n_values,
                                            TPML_PCR_SELECTION *ret_selection, TPM2B_DIGEST **ret_values,
                                            size_t *ret_n_values) {
        assert_se(values || n_values == 0);

        if (!tpm2_pcr_values_valid(values, n_values))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "PCR values are not valid.");

        TPML_PCR_SELECTION selection = {};
        Owned<TPM2B_DIGEST, free> digests;
        for (size_t i = 0; i < n_values; i++) {
                // Values of one bank gather in a single entry: PCRs 0 and 7 of SHA256 become one
                // selection with mask 0x81.
                tpm2_tpml_pcr_selection_add_mask(&selection, values[i].hash, UINT32_C(1) << values[i].index);
                // The append raises the counter it is given. A copy of i serves as that counter,
                // as i digests are stored so far, and the loop variable is not advanced twice.
                size_t n = i;
                if (ret_values && !GREEDY_REALLOC_APPEND(inout(digests), &n, &values[i].value, 1))
                        return log_oom_debug();
        }

        if (ret_selection)
                *ret_selection = selection;
        if (ret_values)
                *ret_values = TAKE_PTR(digests);
        if (ret_n_values)
                *ret_n_values = n_values;
        return 0;
}

// Each bank has one entry in the selection, so the number of entries is the number of distinct
// banks. Values without a bank count as one bank of their own, with hash 0.
int tpm2_pcr_values_hash_count(const Tpm2PCRValue *values, size_t n_values, size_t *ret_count) {
        assert_se(values);
        assert_se(ret_count);

        TPML_PCR_SELECTION selection;
        if (int r = tpm2_tpml_pcr_selection_from_pcr_values(values, n_values, &selection, nullptr, nullptr); r < 0)
                return r;

        *ret_count = selection.count;
        return 0;
}

// Reads an index, then optionally ":" with a bank and "=" with a hex digest, such as "7",
// "7:sha256" or "7:sha256=0x" followed by the digits. A digest of the wrong length for its bank
// gets through here and is caught by tpm2_pcr_value_valid. The result is written on success only.
int tpm2_pcr_value_from_string(const char *arg, Tpm2PCRValue *ret_value) {
        assert_se(arg);
        assert_se(ret_value);

        Tpm2PCRValue value = {};
        const char *p = arg;

        OwnedStr index;
        int r = extract_first_word(&p, index.put(), ":", ExtractFlags{});
        // A result of 0 means that there was no word at all; it carries no error code, so -EINVAL
        // is used for it.
        if (r < 1)
                return log_debug_errno(r < 0 ? r : SYNTHETIC_ERRNO(EINVAL), "Could not parse pcr value '%s': %m", arg);

        r = tpm2_pcr_index_from_string(index.get());
        if (r < 0)
                return log_debug_errno(r, "Invalid pcr index '%s': %m", index.get());
        value.index = static_cast<unsigned>(r);

        // Without further text the bank stays 0, which tpm2_pcr_read_missing_values takes as not
        // given.
        if (!isempty(p)) {
                OwnedStr hash;
                r = extract_first_word(&p, hash.put(), "=", ExtractFlags{});
                if (r < 1)
                        return log_debug_errno(r < 0 ? r : SYNTHETIC_ERRNO(EINVAL),
                                               "Could not parse pcr hash algorithm '%s': %m", arg);

                r = tpm2_hash_alg_from_string(hash.get());
                if (r < 0)
                        return log_debug_errno(r, "Invalid pcr hash algorithm '%s': %m", hash.get());
                value.hash = static_cast<TPMI_ALG_HASH>(r);

                // Without text after the bank the size stays 0, which marks the digest as still to
                // be read.
                if (!isempty(p)) {
                        // The word splitter moved past "=": the rest is the digest.
                        p = startswith_no_case(p, "0x") ?: p;

                        Owned<void, free> buf;
                        size_t buf_size = 0;
                        r = unhexmem_full(p, SIZE_MAX, false, buf.put(), &buf_size);
                        if (r < 0)
                                return log_debug_errno(r, "Invalid pcr hash value '%s': %m", p);

                        // The length has to be checked before it is cut down to 16 bits and before
                        // the copy into the fixed buffer.
                        if (buf_size > sizeof(value.value.buffer)) {
                                log_debug("Size %zu larger than TPM2B_DIGEST buffer size %zu.", buf_size,
                                          sizeof(value.value.buffer));
                                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "PCR hash value size %zu too large.",
                                                       buf_size);
                        }
                        value.value.size = static_cast<uint16_t>(buf_size);
                        memcpy(value.value.buffer, buf.get(), buf_size);
                }
        }

        *ret_value = value;
        return 0;
}

// Splits at "," or "+" and keeps the values in the order of the text, neither sorted nor checked
// for duplicates. Callers have to run tpm2_sort_pcr_values before the functions that need a valid
// list. One bad value fails the whole call, and the outputs are left alone.
int tpm2_pcr_values_from_string(const char *arg, Tpm2PCRValue **ret_values, size_t *ret_n_values) {
        assert_se(arg);
        assert_se(ret_values);
        assert_se(ret_n_values);

        Owned<Tpm2PCRValue, free> values;
        size_t n_values = 0;
        for (const char *p = arg;;) {
                OwnedStr pcr_arg;
                int r = extract_first_word(&p, pcr_arg.put(), ",+", ExtractFlags{});
                if (r < 0)
                        return log_debug_errno(r, "Could not parse pcr values '%s': %m", arg);
                if (r == 0)
                        break;

                Tpm2PCRValue value;
                if (r = tpm2_pcr_value_from_string(pcr_arg.get(), &value); r < 0)
                        return r;

                if (!GREEDY_REALLOC_APPEND(inout(values), &n_values, &value, 1))
                        return log_oom_debug();
        }

        *ret_values = TAKE_PTR(values);
        *ret_n_values = n_values;
        return 0;
}

// Writes the form that tpm2_pcr_value_from_string reads. Without a known bank only the index is
// written and a digest is left out too, since the text has no place for a digest without its bank.
char *tpm2_pcr_value_to_string(const Tpm2PCRValue *value) {
        assert_se(value);

        char index[DECIMAL_STR_MAX(uint32_t)];
        snprintf(index, sizeof index, "%" PRIu32, value->index);
        OwnedStr s{strdup(index)};
        if (!s)
                return nullptr;
        const char *hash = value->hash != 0 ? tpm2_hash_alg_to_string(value->hash) : nullptr;
        if (hash) {
                if (!strextend(inout(s), ":", hash))
                        return nullptr;
                if (value->value.size > 0) {
                        OwnedStr hex{hexmem(value->value.buffer, value->value.size)};
                        if (!hex || !strextend(inout(s), "=", hex.get()))
                                return nullptr;
                }
        }
        return TAKE_PTR(s);
}

// Joins the values with "+", one of the separators that tpm2_pcr_values_from_string accepts. An
// empty list gives an empty string, so null always means that memory ran out.
char *tpm2_pcr_values_to_string(const Tpm2PCRValue *values, size_t n_values) {
        assert_se(values || n_values == 0);

        OwnedStr s{strdup("")};
        if (!s)
                return nullptr;
        for (size_t i = 0; i < n_values; i++) {
                OwnedStr text{tpm2_pcr_value_to_string(&values[i])};
                if (!text || !strextend(inout(s), i > 0 ? "+" : "", text.get()))
                        return nullptr;
        }
        return TAKE_PTR(s);
}

// A null value is ignored, and a null msg is replaced by a general label, as tpm2_pcr_read relies
// on.
void tpm2_log_debug_pcr_value(const Tpm2PCRValue *value, const char *msg) {
        if (!value || log_get_max_level() < LOG_DEBUG)
                return;
        OwnedStr s{tpm2_pcr_value_to_string(value)};
        log_debug("%s: %s", msg ?: "PCR value", s ? s.get() : "n/a");
}
