// An out-parameter holder that tells whether a call wrote to it: it starts out poisoned, every byte 0xa5.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <type_traits>

namespace vxtest {

// Poisoned<char *> p;  EXPECT_EQ(f(p.put()), -EINVAL);  EXPECT_TRUE(p.untouched());
//
// For a pointer the poison is an address no allocation has (and that faults when followed); it is never null, so a
// call that clears its output on failure is caught too. Once a call has written the slot, untouched() stays false
// until take() or reset(), so one check after several failing calls sees a write by any of them. With a release
// function (Poisoned<char *, free>) the holder owns what calls write: put() and the destructor release it.
template <class T, auto Release = nullptr>
class Poisoned {
        static_assert(std::is_trivially_copyable_v<T>, "the poison is a byte pattern");
        static_assert(!std::is_same_v<std::remove_cv_t<T>, bool>, "0xa5 is no valid bool");
        static constexpr bool kOwns = !std::is_null_pointer_v<decltype(Release)>;

      public:
        static constexpr unsigned char kPoisonByte = 0xa5;

        Poisoned() noexcept { poison(); }
        Poisoned(const Poisoned &) = delete;
        Poisoned &operator=(const Poisoned &) = delete;
        ~Poisoned() { release(); }

        // The slot for the next call.
        T *put() {
                if (!is_poison()) {
                        if (written_.empty())
                                written_ = describe();
                        release();
                        poison();
                }
                return &value_;
        }

        // Success when no call wrote the slot since it was last poisoned; the failure shows the first write.
        testing::AssertionResult untouched() const {
                if (written_.empty() && is_poison())
                        return testing::AssertionSuccess();
                return testing::AssertionFailure()
                       << "the out-parameter was written: " << (written_.empty() ? describe() : written_);
        }

        // After a call that returned r: untouched when r < 0, else holding want (compared with ==).
        template <class U>
        testing::AssertionResult after(int r, const U &want) const {
                if (r < 0)
                        return untouched();
                if (!is_poison() && value_ == static_cast<T>(want))
                        return testing::AssertionSuccess();
                return testing::AssertionFailure()
                       << "the out-parameter holds " << (is_poison() ? "the poison" : describe()) << ", not "
                       << testing::PrintToString(want);
        }

        const T &get() const noexcept { return value_; }

        // Hands over what the last call wrote and poisons the slot again.
        T take() noexcept {
                T v = value_;
                poison();
                written_.clear();
                return v;
        }

        // Releases what was written (with a release function) and poisons the slot again.
        void reset() noexcept {
                release();
                poison();
                written_.clear();
        }

      private:
        void poison() noexcept { memset(static_cast<void *>(&value_), kPoisonByte, sizeof value_); }

        bool is_poison() const noexcept {
                const auto *b = reinterpret_cast<const unsigned char *>(&value_);
                for (size_t i = 0; i < sizeof value_; i++)
                        if (b[i] != kPoisonByte)
                                return false;
                return true;
        }

        void release() noexcept {
                if constexpr (kOwns)
                        if (!is_poison() && value_)
                                Release(value_);
        }

        // Never follows a pointer, and never loads an enum or a structure member that might hold no valid value.
        std::string describe() const {
                if constexpr (std::is_pointer_v<T>)
                        return testing::PrintToString(reinterpret_cast<const void *>(value_));
                else if constexpr (std::is_arithmetic_v<T>)
                        return testing::PrintToString(value_);
                std::string s = "bytes";
                const auto *b = reinterpret_cast<const unsigned char *>(&value_);
                for (size_t i = 0; i < sizeof value_; i++) {
                        char hex[4];
                        snprintf(hex, sizeof hex, " %02x", b[i]);
                        s += hex;
                }
                return s;
        }

        T value_;
        std::string written_; // the first write that put() found, until take() or reset()
};

// A pointer no allocation has, for an out-parameter a call must either overwrite or leave alone where a Poisoned<T>
// does not fit (a field of a fixture, a pointer handed on by address): char *out = vxtest::sentinel<char>;
template <class T>
inline T *const sentinel = reinterpret_cast<T *>(1);

// A call returned r and wrote the string want (NULL for none), or failed with want_r and wrote nothing.
template <auto Release>
testing::AssertionResult wrote(int r, int want_r, const Poisoned<char *, Release> &s, const char *want) {
        if (r != want_r)
                return testing::AssertionFailure() << "returned " << r << ", not " << want_r;
        if (r < 0)
                return s.untouched();
        if (!want)
                return s.get() ? testing::AssertionFailure() << "wrote " << s.get() << ", not NULL"
                               : testing::AssertionSuccess();
        if (!s.get() || strcmp(s.get(), want) != 0)
                return testing::AssertionFailure() << "wrote " << (s.get() ?: "NULL") << ", not " << want;
        return testing::AssertionSuccess();
}

} // namespace vxtest
