// Netfilter batches for tests: written datagrams split into messages, and set elements read back.
#include "nfnl-batch.h"

#include <gtest/gtest.h>
#include <linux/netfilter/nf_tables.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace vxtest {

namespace {

// Splits the netfilter datagrams a connection wrote into separate messages, and decodes set
// elements from a message object. split_written() works on raw bytes alone, whereas
// read_set_elements() walks the nested containers through the library's reader, using read_value()
// for keys and data. Mismatches are reported as non-fatal gtest failures, so the helpers carry on
// and return what they could read.
NetlinkBytes read_value(vx_netlink_message *m, uint16_t container) {
        EXPECT_EQ(vx_netlink_message_enter_container(m, container), 0);
        void *p = nullptr;
        int n = vx_netlink_message_read_data(m, NFTA_DATA_VALUE, &p);
        EXPECT_GE(n, 0);
        NetlinkBytes v(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + std::max(n, 0));
        free(p);
        EXPECT_EQ(vx_netlink_message_exit_container(m), 0);
        return v;
}

} // namespace

std::vector<WrittenMessage> split_written(const NetlinkBytes &d) {
        std::vector<WrittenMessage> out;
        for (size_t at = 0; at + NLMSG_HDRLEN <= d.size();) {
                WrittenMessage w = {};
                memcpy(&w.hdr, d.data() + at, sizeof(w.hdr));
                EXPECT_GE(w.hdr.nlmsg_len, NLMSG_LENGTH(sizeof(struct nfgenmsg)));
                EXPECT_LE(at + w.hdr.nlmsg_len, d.size());
                // The expectations above don't stop the function, so the same bounds are tested
                // again before anything past the header is copied. The minimum is 16 + 4 = 20
                // bytes.
                if (w.hdr.nlmsg_len < NLMSG_LENGTH(sizeof(struct nfgenmsg)) || at + w.hdr.nlmsg_len > d.size())
                        break;
                memcpy(&w.nfgen, d.data() + at + NLMSG_HDRLEN, sizeof(w.nfgen));
                w.bytes.assign(d.begin() + static_cast<ptrdiff_t>(at),
                               d.begin() + static_cast<ptrdiff_t>(at + w.hdr.nlmsg_len));
                // The next message starts at a 4-byte boundary: one of 42 bytes at offset 0 puts
                // it at 44. w.bytes leaves out that padding.
                at += NLMSG_ALIGN(w.hdr.nlmsg_len);
                out.push_back(std::move(w));
        }
        return out;
}

std::vector<SetElement> read_set_elements(vx_netlink *nfnl, vx_netlink_message *m) {
        std::vector<SetElement> out;
        EXPECT_EQ(vx_netlink_message_rewind(m, nfnl), 0);
        if (vx_netlink_message_enter_container(m, NFTA_SET_ELEM_LIST_ELEMENTS) < 0)
                return out;
        // Elements are numbered from 1 in the list, and the first index that can't be entered ends
        // the loop. An absent list gives an empty result.
        for (uint16_t i = 1; vx_netlink_message_enter_array(m, i) == 0; i++) {
                SetElement e;
                e.key = read_value(m, NFTA_SET_ELEM_KEY);
                // Only probes for the attribute, as read_value() would record a failure for an
                // element without data.
                e.has_data = vx_netlink_message_read_data(m, NFTA_SET_ELEM_DATA, nullptr) >= 0;
                if (e.has_data)
                        e.data = read_value(m, NFTA_SET_ELEM_DATA);
                e.has_flags = vx_netlink_message_read_u32(m, NFTA_SET_ELEM_FLAGS, &e.flags) == 0;
                // Leaving the element returns the reader to the list, where the next index is
                // looked up.
                EXPECT_EQ(vx_netlink_message_exit_container(m), 0);
                out.push_back(e);
        }
        return out;
}

} // namespace vxtest
