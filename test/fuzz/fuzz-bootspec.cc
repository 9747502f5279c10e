// Fuzz target for boot menu entry files and the loader's configuration: the first byte picks the file name of
// the entry, the rest is the text; the entries then go through ordering, unique titles and the default choice.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "bootspec.h"
#include "fd-util.h"
#include "log.h"

namespace {

const char *const names[] = {"a.conf", "a+3-1.conf", "b+0.conf", "A.CONF", "a+1.b.conf", "x y.conf"};

OwnedFile stream_of(std::string &text) {
        OwnedFile f{fmemopen(text.data(), text.size(), "r")};
        assert_se(f);
        return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size == 0)
                return 0;
        std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
        BootConfig config = BOOT_CONFIG_NULL;

        OwnedFile conf = stream_of(text);
        int r = boot_loader_read_conf(&config, conf.get(), "/esp/loader/loader.conf");
        assert_se(r == 1 || r < 0);
        for (size_t i = 0; i < 3; i++) {
                OwnedFile f = stream_of(text);
                (void) boot_config_load_type1(&config, f.get(), "/esp", BOOT_ENTRY_ESP, "/esp/loader/entries",
                                              names[(data[0] + i) % (sizeof names / sizeof names[0])]);
        }
        assert_se(boot_config_finalize(&config) == 0);
        assert_se(boot_config_select_special_entries(&config, true) == 0);
        assert_se(config.n_entries == 0 || config.default_entry >= 0);
        boot_config_free(&config);
        return 0;
}
