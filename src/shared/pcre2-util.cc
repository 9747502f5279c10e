// libpcre2-8 opened at run time: compiling patterns with automatic letter case, matching messages.
#include "pcre2-util.h"

#include <errno.h>

#include "dlopen-util.h"
#include "log.h"

void *pcre2_dl = nullptr;

decltype(&pcre2_match_data_create) sym_pcre2_match_data_create;
decltype(&pcre2_match_data_free) sym_pcre2_match_data_free;
decltype(&pcre2_code_free) sym_pcre2_code_free;
decltype(&pcre2_compile) sym_pcre2_compile;
decltype(&pcre2_get_error_message) sym_pcre2_get_error_message;
decltype(&pcre2_match) sym_pcre2_match;
decltype(&pcre2_get_ovector_pointer) sym_pcre2_get_ovector_pointer;

namespace {

void code_free(pcre2_code *p) {
        pattern_free(p);
}

void match_data_free(pcre2_match_data *m) {
        sym_pcre2_match_data_freep(&m);
}

using OwnedMatchData = Owned<pcre2_match_data, match_data_free>;

// The library's text for an error code, or "unknown error".
struct ErrorText {
        PCRE2_UCHAR buf[2048];
        const char *get(int code) {
                if (sym_pcre2_get_error_message(code, buf, sizeof buf) < 0)
                        return "unknown error";
                return reinterpret_cast<const char *>(buf);
        }
};

} // namespace

const HashOps pcre2_code_hash_ops_free = {trivial_hash_func, trivial_compare_func, nullptr, typed_free<code_free>};

int dlopen_pcre2(void) {
        // The macros of pcre2.h name the 8-bit functions; the slots are bound by those real names.
        return dlopen_many_sym_or_warn_sentinel(
                &pcre2_dl, "libpcre2-8.so.0", LOG_ERR, static_cast<void *>(&sym_pcre2_match_data_create),
                "pcre2_match_data_create_8", static_cast<void *>(&sym_pcre2_match_data_free), "pcre2_match_data_free_8",
                static_cast<void *>(&sym_pcre2_code_free), "pcre2_code_free_8", static_cast<void *>(&sym_pcre2_compile),
                "pcre2_compile_8", static_cast<void *>(&sym_pcre2_get_error_message), "pcre2_get_error_message_8",
                static_cast<void *>(&sym_pcre2_match), "pcre2_match_8",
                static_cast<void *>(&sym_pcre2_get_ovector_pointer), "pcre2_get_ovector_pointer_8", nullptr);
}

int pattern_compile_and_log(const char *pattern, PatternCompileCase case_, pcre2_code **ret) {
        assert_se(pattern);

        if (int r = dlopen_pcre2(); r < 0)
                return r;

        uint32_t options = 0;
        const char *reason = "request";
        if (case_ == PATTERN_COMPILE_CASE_INSENSITIVE)
                options = PCRE2_CASELESS;
        else if (case_ == PATTERN_COMPILE_CASE_AUTO) {
                OwnedMatchData md{sym_pcre2_match_data_create(1, nullptr)};
                if (!md)
                        return log_oom();
                OwnedPcre2Code upper;
                if (int r = pattern_compile_and_log("[[:upper:]]", PATTERN_COMPILE_CASE_SENSITIVE, upper.put()); r < 0)
                        return r;
                int m = sym_pcre2_match(upper.get(), reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, 0,
                                        md.get(), nullptr);
                if (m < 0)
                        options = PCRE2_CASELESS;
                reason = "pattern casing";
        }

        log_debug("Doing case %s matching based on %s", options & PCRE2_CASELESS ? "insensitive" : "sensitive", reason);

        int errorcode;
        PCRE2_SIZE erroroffset;
        pcre2_code *p = sym_pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options,
                                          &errorcode, &erroroffset, nullptr);
        if (!p) {
                ErrorText text;
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Bad pattern \"%s\": %s", pattern, text.get(errorcode));
        }

        if (ret)
                *ret = p;
        else
                sym_pcre2_code_free(p);
        return 0;
}

int pattern_matches_and_log(pcre2_code *compiled_pattern, const char *message, size_t size, size_t *ret_ovec) {
        assert_se(compiled_pattern);
        assert_se(message);
        assert_se(pcre2_dl);

        OwnedMatchData md{sym_pcre2_match_data_create(1, nullptr)};
        if (!md)
                return log_oom();

        int r = sym_pcre2_match(compiled_pattern, reinterpret_cast<PCRE2_SPTR>(message), size, 0, 0, md.get(), nullptr);
        if (r == PCRE2_ERROR_NOMATCH)
                return 0;
        if (r < 0) {
                ErrorText text;
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Pattern matching failed: %s", text.get(r));
        }

        if (ret_ovec) {
                const PCRE2_SIZE *ovec = sym_pcre2_get_ovector_pointer(md.get());
                ret_ovec[0] = ovec[0];
                ret_ovec[1] = ovec[1];
        }
        return 1;
}

pcre2_code *pattern_free(pcre2_code *p) {
        if (!p)
                return nullptr;
        assert_se(pcre2_dl);
        sym_pcre2_code_free(p);
        return nullptr;
}

void sym_pcre2_match_data_freep(pcre2_match_data **p) {
        assert_se(p);
        if (!*p)
                return;
        assert_se(sym_pcre2_match_data_free);
        sym_pcre2_match_data_free(*p);
        *p = nullptr;
}

void sym_pcre2_code_freep(pcre2_code **p) {
        assert_se(p);
        if (!*p)
                return;
        assert_se(sym_pcre2_code_free);
        sym_pcre2_code_free(*p);
        *p = nullptr;
}
