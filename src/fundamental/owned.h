// Ownership idioms: owned pointers bound to their release function, owned descriptors,
// explicit hand-over, cancellable scope guards and the errno-preserving guard.
#pragma once

#include <errno.h>
#include <memory>
#include <utility>

// Function object that releases through a C release function.
template <auto Release>
struct ReleaseWith {
        template <class T>
        void operator()(T *p) const noexcept {
                Release(p);
        }
};

// A heap object owned in scope and released with `Release` (free, strv_free, *_unref, …).
template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

// Hands the pointer held in `p` to the caller and leaves `p` empty.
template <class T>
static inline T *take_ptr(T *&p) noexcept {
        return std::exchange(p, nullptr);
}
template <class T, class D>
static inline T *take_ptr(std::unique_ptr<T, D> &p) noexcept {
        return p.release();
}
#define TAKE_PTR(p) take_ptr(p)

// Lets a C function fill an owned pointer through a T** out-parameter:
//   r = make_thing(&out(thing));
// The function sees NULL and whatever the owner held is released. For a T** that the function
// reads and grows (strv_extend(&l, …)), use inout(owner): the function sees the current pointer.
// The owner is filled when the full expression ends, so test it in the next statement, not in the
// same one (`if (f(&out(x)) < 0 || !x)` still sees x empty).
template <class P>
class OutPtr {
      public:
        using T = typename P::element_type;
        explicit OutPtr(P &owner) noexcept : owner_(owner) {}
        OutPtr(P &owner, T *initial) noexcept : owner_(owner), raw_(initial) {}
        ~OutPtr() { owner_.reset(raw_); }
        OutPtr(const OutPtr &) = delete;
        OutPtr &operator=(const OutPtr &) = delete;
        T **operator&() noexcept { return &raw_; }
        operator T **() noexcept { return &raw_; }

      private:
        P &owner_;
        T *raw_ = nullptr;
};
template <class P>
static inline OutPtr<P> out(P &owner) noexcept {
        return OutPtr<P>(owner);
}
template <class P>
static inline OutPtr<P> inout(P &owner) noexcept {
        return OutPtr<P>(owner, owner.release());
}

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
        int release() noexcept { return std::exchange(fd_, -EBADF); }
        void reset(int fd = -EBADF) noexcept {
                int old = std::exchange(fd_, fd < 0 ? -EBADF : fd);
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
class ScopeGuard {
      public:
        explicit ScopeGuard(F f) noexcept : f_(std::move(f)) {}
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

// Early return of a negative errno result.
#define RET_IF_ERR(expr)                                                                                               \
        do {                                                                                                           \
                int _r_ = (expr);                                                                                      \
                if (_r_ < 0)                                                                                           \
                        return _r_;                                                                                    \
        } while (false)
