// PKCS#11 basics: p11-kit opened once, URI texts and objects, the fixed-width token strings, slot lists.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "pkcs11-util.h"

#include "alloc-util.h"
#include "pkcs11-sandbox.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

// Loading changes state of the whole process, so it is tried in a child: the first call returns 1
// for having loaded the library, the second 0 because it is there already. The 1 needs a process
// in which nothing loaded p11-kit before.
TEST(Pkcs11Util, LoadsOnce) {
        vxtest::run_in_child([] {
                EXPECT_EQ(dlopen_p11kit(), 1);
                EXPECT_EQ(dlopen_p11kit(), 0);
                EXPECT_NE(sym_p11_kit_uri_parse, nullptr);
        });
}

// The scheme has to be in lower case with something after it, and a blank, quote, newline or
// non-ASCII byte in a value has to be percent-encoded. A null pointer is an accepted argument and
// counts as invalid.
TEST(Pkcs11Util, UriValid) {
        struct Case {
                const char *uri;
                bool valid;
        } cases[] = {
                {nullptr, false},
                {"", false},
                {"pkcs11:", false},
                {"pkcs11:token=My%20Token", true},
                {"pkcs11:token=My Token", false},
                {"PKCS11:token=x", false},
                {"pkcs11:model=m;manufacturer=a.b~c/d-e_f?pin-source=x&y=1", true},
                {"pkcs11:token=\"x\"", false},
                {"pkcs11:token=caf\xc3\xa9", false},
                {"pkcs11:token=a\n", false},
                {"token=x", false},
        };
        for (const Case &c : cases)
                EXPECT_EQ(pkcs11_uri_valid(c.uri), c.valid) << (c.uri ?: "NULL");
}

// PKCS#11 text fields have a fixed width, blank padding and no terminating NUL. Trailing blanks
// and tabs are cut, leading and inner ones stay, and an embedded NUL ends the text early.
TEST(Pkcs11Util, TokenStrings) {
        struct Case {
                std::string field; // the field's bytes, blank-padded to its width below
                const char *want;
        } cases[] = {
                {"", ""},
                {"abc", "abc"},
                {" leading", " leading"},
                {"tabs\t\t", "tabs"},
                {"in the\tmiddle", "in the\tmiddle"},
                {std::string("nul\0after", 9), "nul"},
                {std::string(32, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        };
        for (const Case &c : cases) {
                CK_TOKEN_INFO info;
                // Filling the whole structure with blanks supplies the padding: "abc" becomes
                // three letters and 29 blanks in the 32-byte label. A field longer than 32 bytes
                // would make the copies below spill into the next member.
                memset(&info, ' ', sizeof info);
                memcpy(info.label, c.field.data(), c.field.size());
                memcpy(info.manufacturerID, c.field.data(), c.field.size());
                OwnedStr label{pkcs11_token_label(&info)}, manufacturer{pkcs11_token_manufacturer_id(&info)};
                EXPECT_STREQ(label.get(), c.want) << c.field;
                EXPECT_STREQ(manufacturer.get(), c.want) << c.field;
        }

        // The model is 16 bytes wide: the serial number right behind it is never read.
        CK_TOKEN_INFO info;
        // The model is filled to its last byte and has no blank or NUL to end it, so reading on
        // would add an "s" to the result.
        memset(&info, 'm', sizeof info);
        memset(info.serialNumber, 's', sizeof info.serialNumber);
        OwnedStr model{pkcs11_token_model(&info)};
        EXPECT_STREQ(model.get(), "mmmmmmmmmmmmmmmm");
}

TEST(Pkcs11Util, UriObjects) {
        vxtest::ScriptedPkcs11 mod;
        CK_TOKEN_INFO token = mod.token_info();

        OwnedP11KitUri uri{uri_from_token_info(&token)};
        ASSERT_TRUE(uri);
        OwnedStr text;
        ASSERT_EQ(sym_p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_ANY, text.put()), P11_KIT_URI_OK);
        EXPECT_TRUE(pkcs11_uri_valid(text.get())) << text.get();
        EXPECT_NE(strstr(text.get(), "token=scripted"), nullptr) << text.get();

        // The text names that token and no other.
        OwnedP11KitUri parsed;
        ASSERT_EQ(uri_from_string(text.get(), parsed.put()), 0);
        EXPECT_EQ(sym_p11_kit_uri_match_token_info(parsed.get(), &token), 1);
        CK_TOKEN_INFO other = token;
        // The label starts with a lower-case "s", so the two tokens differ in the case of one
        // letter, and matching has to tell them apart.
        other.label[0] = 'S';
        EXPECT_EQ(sym_p11_kit_uri_match_token_info(parsed.get(), &other), 0);

        CK_INFO info;
        ASSERT_EQ(mod.m()->C_GetInfo(&info), CKR_OK);
        OwnedP11KitUri module_uri{uri_from_module_info(&info)};
        ASSERT_TRUE(module_uri);
        ASSERT_EQ(sym_p11_kit_uri_format(module_uri.get(), P11_KIT_URI_FOR_ANY, text.put()), P11_KIT_URI_OK);
        EXPECT_NE(strstr(text.get(), "library-manufacturer=vexmora%20tests"), nullptr) << text.get();

        CK_SLOT_INFO slot;
        ASSERT_EQ(mod.m()->C_GetSlotInfo(1, &slot), CKR_OK);
        OwnedP11KitUri slot_uri{uri_from_slot_info(&slot)};
        ASSERT_TRUE(slot_uri);
        ASSERT_EQ(sym_p11_kit_uri_format(slot_uri.get(), P11_KIT_URI_FOR_ANY, text.put()), P11_KIT_URI_OK);
        EXPECT_NE(strstr(text.get(), "slot-description=scripted%20slot%201"), nullptr) << text.get();

        // Wrong scheme, "%zz" without hex digits, "%2" cut short: each must fail and leave the
        // output pointer as it was.
        vxtest::Poisoned<P11KitUri *> bad;
        for (const char *s : {"file:///x", "pkcs11:id=%zz", "pkcs11:token=a%2"})
                EXPECT_EQ(uri_from_string(s, bad.put()), -EINVAL) << s;
        EXPECT_TRUE(bad.untouched());
}

TEST(Pkcs11Util, SlotLists) {
        vxtest::ScriptedPkcs11 mod;
        auto &st = mod.state();

        // The first slot keeps the ID 1. The IDs have gaps, so a list made of indexes instead of
        // the module's own IDs would fail.
        st.slots.resize(3);
        st.slots[1].id = 7;
        st.slots[2].id = 9;
        CK_SLOT_ID *ids = nullptr;
        CK_ULONG n = 0;
        ASSERT_EQ(pkcs11_get_slot_list_malloc(mod.m(), &ids, &n), CKR_OK);
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(ids[0], 1u);
        EXPECT_EQ(ids[1], 7u);
        EXPECT_EQ(ids[2], 9u);
        free(ids);

        st.slots.clear();
        vxtest::Poisoned<CK_SLOT_ID *> none;
        vxtest::Poisoned<CK_ULONG> count;
        // Having no slots is a success: both outputs are written, as null and 0, and starting them
        // poisoned tells that apart from not being written.
        ASSERT_EQ(pkcs11_get_slot_list_malloc(mod.m(), none.put(), count.put()), CKR_OK);
        EXPECT_EQ(none.get(), nullptr);
        EXPECT_EQ(count.get(), 0u);

        // A list that grows between every two calls: sixteen tries of two calls, then the module's answer.
        st.slots_grow = true;
        // Forgetting the earlier calls makes the 32 count this run only. The outputs are poisoned
        // again because the successful call above has overwritten them.
        st.calls.clear();
        none.reset();
        count.reset();
        EXPECT_EQ(pkcs11_get_slot_list_malloc(mod.m(), none.put(), count.put()), CKR_BUFFER_TOO_SMALL);
        EXPECT_TRUE(none.untouched());
        EXPECT_TRUE(count.untouched());
        EXPECT_EQ(st.calls.size(), 32u);
}

} // namespace
