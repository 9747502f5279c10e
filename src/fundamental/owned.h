// Ownership idioms: owned pointers bound to their release function, owned descriptors,
// explicit hand-over, cancellable scope guards and the errno-preserving guard.
#pragma once

#include <errno.h>
#include <type_traits>

// Nearly every translation unit includes this header: it spells out moves and exchanges rather
// than pay for <utility>.

// A heap object owned in scope and released with `Release` (free, strv_free, *_unref, …): move-only
// and the size of a pointer. `Release` is never called with NULL. A record embedded in the caller's
// frame is guarded the same way with its clean-up function (pidref_done, cpu_set_reset, …).
template <class T, auto Release>
class Owned {
      public:
        using element_type = T;

        constexpr Owned() noexcept = default;
        constexpr Owned(decltype(nullptr)) noexcept {}
        explicit Owned(T *p) noexcept : p_(p) {}
        Owned(Owned &&o) noexcept : p_(o.release()) {}
        Owned &operator=(Owned &&o) noexcept {
                reset(o.release());
                return *this;
        }
        Owned &operator=(decltype(nullptr)) noexcept {
                reset();
                return *this;
        }
        Owned(const Owned &) = delete;
        Owned &operator=(const Owned &) = delete;
        ~Owned() { reset(); }

        T *get() const noexcept { return p_; }
        T *release() noexcept {
                T *p = p_;
                p_ = nullptr;
                return p;
        }
        void reset(T *p = nullptr) noexcept {
                T *old = p_;
                p_ = p;
                if (old)
                        Release(old);
        }
        // For a C call that fills a T** out-parameter: releases what is held and hands out the
        // owner's own slot, so the owner holds the result as soon as the call returns.
        T **put() noexcept {
                reset();
                return &p_;
        }
        explicit operator bool() const noexcept { return p_; }
        std::add_lvalue_reference_t<T> operator*() const noexcept { return *p_; }
        T *operator->() const noexcept { return p_; }
        friend bool operator==(const Owned &a, decltype(nullptr)) noexcept { return !a.p_; }

        // For a C call that reads the pointer and replaces it (strv_extend(&l, …)): the owner's own
        // slot, what it holds left in place.
        friend T **inout(Owned &o) noexcept { return &o.p_; }

      private:
        T *p_ = nullptr;
};

// Hands the pointer held in `p` to the caller and leaves `p` empty.
template <class T>
static inline T *take_ptr(T *&p) noexcept {
        T *taken = p;
        p = nullptr;
        return taken;
}
template <class T, auto Release>
static inline T *take_ptr(Owned<T, Release> &p) noexcept {
        return p.release();
}
#define TAKE_PTR(p) take_ptr(p)

// An owned descriptor: holds -EBADF when empty and closes through `Close`, which keeps
// errno and returns -EBADF.
template <int (*Close)(int)>
class UniqueFd {
      public:
        UniqueFd() noexcept = default;
        explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -EBADF : fd) {}
        UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
        UniqueFd &operator=(UniqueFd &&o) noexcept {
                reset(o.release());
                return *this;
        }
        UniqueFd(const UniqueFd &) = delete;
        UniqueFd &operator=(const UniqueFd &) = delete;
        ~UniqueFd() { reset(); }

        int get() const noexcept { return fd_; }
        explicit operator bool() const noexcept { return fd_ >= 0; }
        int release() noexcept {
                int fd = fd_;
                fd_ = -EBADF;
                return fd;
        }
        void reset(int fd = -EBADF) noexcept {
                int old = fd_;
                fd_ = fd < 0 ? -EBADF : fd;
                if (old >= 0)
                        Close(old);
        }
        // For C calls that fill a descriptor through an int* out-parameter.
        int *put() noexcept {
                reset();
                return &fd_;
        }

      private:
        int fd_ = -EBADF;
};
#define TAKE_FD(fd) ((fd).release())

// Runs a clean-up action at scope exit unless disarmed: undoes partial work on failure paths.
template <class F>
class [[nodiscard]] ScopeGuard {
      public:
        explicit ScopeGuard(F f) noexcept : f_(static_cast<F &&>(f)) {}
        ScopeGuard(const ScopeGuard &) = delete;
        ScopeGuard &operator=(const ScopeGuard &) = delete;
        ~ScopeGuard() {
                if (armed_)
                        f_();
        }
        void disarm() noexcept { armed_ = false; }

      private:
        F f_;
        bool armed_ = true;
};

// Keeps the caller's errno across a scope: logging, close and clean-up paths install it.
class ErrnoGuard {
      public:
        ErrnoGuard() noexcept : saved_(errno) {}
        ErrnoGuard(const ErrnoGuard &) = delete;
        ErrnoGuard &operator=(const ErrnoGuard &) = delete;
        ~ErrnoGuard() { errno = saved_; }

      private:
        int saved_;
};
#define PROTECT_ERRNO ErrnoGuard _protect_errno_guard_
