// The error convention's helpers: negative errno, error classes, errno restoring.
#include <gtest/gtest.h>

#include <stdint.h>

#include <set>

#include "errno-util.h"

namespace {

TEST(NegativeErrno, NegatesAndCatchesUnsetErrno) {
        errno = ENOENT;
        EXPECT_EQ(negative_errno(), -ENOENT);
        errno = 0;
        // Negating these values would give 0 or, for -5, a positive 5, and a caller that tests for
        // negative results would take either for success.
        EXPECT_EQ(negative_errno(), -EINVAL);
        errno = -5;
        EXPECT_EQ(negative_errno(), -EINVAL);
}

TEST(ErrnoClasses, EitherSign) {
        struct Case {
                int error;
                bool privilege, not_supported;
        } cases[] = {
                {EPERM, true, false},        {EACCES, true, false},          {EOPNOTSUPP, false, true},
                {ENOTTY, false, true},       {ENOSYS, false, true},          {EAFNOSUPPORT, false, true},
                {EPFNOSUPPORT, false, true}, {EPROTONOSUPPORT, false, true}, {ESOCKTNOSUPPORT, false, true},
                {ENOPROTOOPT, false, true},  {ENOENT, false, false},         {EINVAL, false, false},
                {0, false, false},
        };
        // Every row runs with both signs, since callers may hold either errno itself or a negative
        // return value. The row for 0 checks that success belongs to neither class.
        for (const Case &c : cases) {
                EXPECT_EQ(ERRNO_IS_PRIVILEGE(c.error), c.privilege) << c.error;
                EXPECT_EQ(ERRNO_IS_PRIVILEGE(-c.error), c.privilege) << -c.error;
                EXPECT_EQ(ERRNO_IS_NOT_SUPPORTED(c.error), c.not_supported) << c.error;
                EXPECT_EQ(ERRNO_IS_NOT_SUPPORTED(-c.error), c.not_supported) << -c.error;
        }
        // INT64_MIN can't be negated within 64 bits, so it has to be answered without computing
        // its absolute value.
        EXPECT_FALSE(ERRNO_IS_NOT_SUPPORTED(INT64_MIN));
        EXPECT_FALSE(ERRNO_IS_PRIVILEGE(INT64_MIN));
}

TEST(ErrnoClasses, DisconnectIsExactlyTheLostPeerErrors) {
        // The classes may overlap: ENOPROTOOPT stands here and also counts as not supported in the
        // table above.
        const std::set<int> lost = {EPIPE,       ENONET,    EPROTO,       ENOPROTOOPT, ENETDOWN,
                                    ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET,  ENOTCONN,
                                    ESHUTDOWN,   ETIMEDOUT, ECONNREFUSED, EHOSTDOWN,   EHOSTUNREACH};
        // Comparing the whole range with the set catches an extra member as well as a missing one.
        for (int e = 0; e < 4096; e++) {
                EXPECT_EQ(ERRNO_IS_DISCONNECT(e), lost.contains(e)) << e;
                EXPECT_EQ(ERRNO_IS_DISCONNECT(-e), lost.contains(e)) << -e;
        }
        EXPECT_FALSE(ERRNO_IS_DISCONNECT(INT64_MIN));
}

TEST(ResetErrno, RestoresOnlyNonNegativeValues) {
        int saved = EAGAIN;
        errno = ENOENT;
        _reset_errno_(&saved);
        EXPECT_EQ(errno, EAGAIN);

        // A negative saved value means that errno is to be left alone, so the ENOENT set just
        // before must survive.
        saved = -1;
        errno = ENOENT;
        _reset_errno_(&saved);
        EXPECT_EQ(errno, ENOENT);

        // Zero is a value to restore, not a mark for "nothing saved". errno still holds ENOENT
        // from the step above, so reading 0 proves that it was written.
        saved = 0;
        _reset_errno_(&saved);
        EXPECT_EQ(errno, 0);
}

} // namespace
