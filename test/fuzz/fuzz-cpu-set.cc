// Fuzz target for the CPU list grammar and the set's text and bus forms.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "alloc-util.h"
#include "cpu-set-util.h"
#include "log.h"
#include "owned.h"

namespace {

bool same_cpus(const CPUSet *a, const CPUSet *b) {
        size_t n = std::max(a->allocated, b->allocated) * 8;
        for (size_t i = 0; i < n; i++) {
                bool in_a = i < a->allocated * 8 && CPU_ISSET_S(i, a->allocated, a->set);
                bool in_b = i < b->allocated * 8 && CPU_ISSET_S(i, b->allocated, b->set);
                if (in_a != in_b)
                        return false;
        }
        return true;
}

// Both list forms parse back to the set they were made from.
void check_round_trip(const CPUSet *s, char *(*format)(const CPUSet *) ) {
        OwnedStr text{format(s)};
        assert_se(text);
        CPUSet again{};
        CPUSetGuard guard{&again};
        assert_se(parse_cpu_set(text.get(), &again) == 0);
        assert_se(same_cpus(s, &again));
}

} // namespace

// Whatever parses formats back to itself in every form and survives the bus form; a merge of the same
// text into a set keeps its CPUs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);

        CPUSet s{};
        CPUSetGuard guard{&s};
        int r = parse_cpu_set(text.c_str(), &s);
        assert_se(r == 0 || r == -EINVAL || r == -ERANGE);
        if (r < 0) {
                assert_se(!s.set && s.allocated == 0);
                return 0;
        }
        assert_se((s.allocated > 0) == !!s.set && s.allocated % 8 == 0);

        check_round_trip(&s, cpu_set_to_string);
        check_round_trip(&s, cpu_set_to_range_string);
        OwnedStr mask{cpu_set_to_mask_string(&s)};
        assert_se(mask && *mask.get());

        uint8_t *bytes = nullptr;
        size_t n = 0;
        assert_se(cpu_set_to_dbus(&s, &bytes, &n) == 0);
        Owned<uint8_t, free> bytes_guard{bytes};
        CPUSet back{};
        CPUSetGuard back_guard{&back};
        assert_se(cpu_set_from_dbus(bytes, n, &back) == 0);
        assert_se(same_cpus(&s, &back));

        CPUSet merged{};
        CPUSetGuard merged_guard{&merged};
        assert_se(cpu_set_add(&merged, 1) == 0);
        r = parse_cpu_set_extend(text.c_str(), &merged, false, nullptr, nullptr, 0, "CPUAffinity");
        assert_se(r >= 0);
        if (r == 0)
                assert_se(!merged.set && !s.set);
        else
                for (size_t i = 0; i < s.allocated * 8; i++)
                        assert_se(!CPU_ISSET_S(i, s.allocated, s.set) || CPU_ISSET_S(i, merged.allocated, merged.set));
        return 0;
}
