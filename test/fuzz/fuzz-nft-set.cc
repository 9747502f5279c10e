// Fuzz target for NFTSet= values.
#include <stdint.h>
#include <string.h>

#include <string>

#include "firewall-util.h"
#include "log.h"
#include "nfnl-message.h"
#include "parse-util.h"

namespace {

// The enum is split in two: a network value may only yield sources up to NFT_SET_SOURCE_IFINDEX,
// any other kind only those from NFT_SET_SOURCE_CGROUP to just below _NFT_SET_SOURCE_MAX. A new
// source has to land on the right side of these bounds.
bool source_fits(NFTSetSource source, int ltype) {
        return ltype == NFT_SET_PARSE_NETWORK ? source <= NFT_SET_SOURCE_IFINDEX
                                              : source >= NFT_SET_SOURCE_CGROUP && source < _NFT_SET_SOURCE_MAX;
}

} // namespace

// Every entry taken has a source of its kind, a named family and valid names, whatever else the value
// held; a second assignment only adds, a copy is equal, and an empty value empties the list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);
        // The value is passed as a C string, so text after a NUL would go untested; such inputs
        // are skipped, not cut.
        if (text.find('\0') != std::string::npos)
                return 0;

        for (int ltype : {NFT_SET_PARSE_NETWORK, NFT_SET_PARSE_CGROUP}) {
                NFTSetContext c = {};
                int r = config_parse_nft_set(nullptr, "fuzz", 1, "Section", 1, "NFTSet", ltype, text.c_str(), &c,
                                             nullptr);
                // No text may give a negative result, however malformed, and the entries are
                // checked after either 0 or 1.
                assert_se(r == 0 || r == 1);
                size_t first = c.n_sets;
                for (size_t i = 0; i < c.n_sets; i++) {
                        const NFTSet &e = c.sets[i];
                        assert_se(source_fits(e.source, ltype));
                        assert_se(nfproto_to_string(e.nfproto) && nfproto_is_valid(e.nfproto));
                        assert_se(nft_identifier_valid(e.table) && nft_identifier_valid(e.set));
                }

                // The same text goes into the same context, and repeated entries are not merged: 3
                // entries after the first call must be 6 now.
                r = config_parse_nft_set(nullptr, "fuzz", 2, "Section", 1, "NFTSet", ltype, text.c_str(), &c, nullptr);
                assert_se(r == 0 || r == 1);
                assert_se(c.n_sets == 2 * first);

                NFTSetContext copy = {};
                assert_se(nft_set_context_dup(&c, &copy) == 0);
                assert_se(copy.n_sets == c.n_sets);
                for (size_t i = 0; i < c.n_sets; i++)
                        assert_se(copy.sets[i].source == c.sets[i].source &&
                                  copy.sets[i].nfproto == c.sets[i].nfproto &&
                                  strcmp(copy.sets[i].table, c.sets[i].table) == 0 &&
                                  strcmp(copy.sets[i].set, c.sets[i].set) == 0);
                // c is still used by the next assignment, so clearing the copy must not release
                // anything c holds.
                nft_set_context_clear(&copy);

                // Unlike the calls above, a reset must return exactly 1, and it must leave a null
                // array, not just a zero count.
                assert_se(config_parse_nft_set(nullptr, "fuzz", 3, "Section", 1, "NFTSet", ltype, "", &c, nullptr) ==
                          1);
                assert_se(c.n_sets == 0 && !c.sets);
        }
        return 0;
}
