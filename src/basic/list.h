// Intrusive doubly linked lists: the links live in the element, so linking never allocates and cannot
// fail. An element is on a list through its own next and prev fields, or, where it can be on several,
// through one ListLink member per list; the template argument L names which (nullptr for the fields).
// Plain data throughout: a NULL head, or a zeroed ListQueue, is an empty list.
#pragma once

#include <assert.h>
#include <stddef.h>

template <class T>
struct ListLink {
        T *next;
        T *prev;
};

namespace list_detail {

template <auto L, class T>
inline T *&next(T *e) {
        if constexpr (L == nullptr)
                return e->next;
        else
                return (e->*L).next;
}

template <auto L, class T>
inline T *&prev(T *e) {
        if constexpr (L == nullptr)
                return e->prev;
        else
                return (e->*L).prev;
}

} // namespace list_detail

// The next element after e on the list L, or NULL.
template <auto L = nullptr, class T>
inline T *list_next(T *e) {
        if constexpr (L == nullptr)
                return e->next;
        else
                return (e->*L).next;
}

// Puts e first on the list that starts at *head.
template <auto L = nullptr, class T>
inline void list_prepend(T **head, T *e) {
        assert(head && e);
        list_detail::prev<L>(e) = nullptr;
        list_detail::next<L>(e) = *head;
        if (*head)
                list_detail::prev<L>(*head) = e;
        *head = e;
}

// The last element of the list that starts at head, or NULL for an empty one.
template <auto L = nullptr, class T>
inline T *list_tail(T *head) {
        while (head && list_next<L>(head))
                head = list_next<L>(head);
        return head;
}

// Puts e last on the list that starts at *head; the list is walked to its end.
template <auto L = nullptr, class T>
inline void list_append(T **head, T *e) {
        assert(head && e);
        T *tail = list_tail<L>(*head);
        list_detail::next<L>(e) = nullptr;
        list_detail::prev<L>(e) = tail;
        if (tail)
                list_detail::next<L>(tail) = e;
        else
                *head = e;
}

// Moves the whole list that starts at *other to the end of the one at *head; *other is left empty.
template <auto L = nullptr, class T>
inline void list_join(T **head, T **other) {
        assert(head && other);
        if (!*other)
                return;
        if (T *tail = list_tail<L>(*head)) {
                list_detail::next<L>(tail) = *other;
                list_detail::prev<L>(*other) = tail;
        } else
                *head = *other;
        *other = nullptr;
}

// Takes e off the list that starts at *head; its links are cleared.
template <auto L = nullptr, class T>
inline void list_remove(T **head, T *e) {
        assert(head && e);
        T *n = list_detail::next<L>(e), *p = list_detail::prev<L>(e);
        if (n)
                list_detail::prev<L>(n) = p;
        if (p)
                list_detail::next<L>(p) = n;
        else {
                assert(*head == e);
                *head = n;
        }
        list_detail::next<L>(e) = list_detail::prev<L>(e) = nullptr;
}

// A list with its tail at hand, for FIFOs: appending does not walk.
template <class T, auto L = nullptr>
struct ListQueue {
        T *head;
        T *tail;

        bool empty() const { return !head; }
        T *first() const { return head; }

        void append(T *e) {
                list_detail::next<L>(e) = nullptr;
                list_detail::prev<L>(e) = tail;
                if (tail)
                        list_detail::next<L>(tail) = e;
                else
                        head = e;
                tail = e;
        }

        void prepend(T *e) {
                list_prepend<L>(&head, e);
                if (!tail)
                        tail = e;
        }

        void remove(T *e) {
                if (!list_detail::next<L>(e)) {
                        assert(tail == e);
                        tail = list_detail::prev<L>(e);
                }
                list_remove<L>(&head, e);
        }

        // Puts e right behind at, an element of this queue.
        void insert_after(T *at, T *e) {
                T *n = list_detail::next<L>(at);
                list_detail::prev<L>(e) = at;
                list_detail::next<L>(e) = n;
                list_detail::next<L>(at) = e;
                if (n)
                        list_detail::prev<L>(n) = e;
                else
                        tail = e;
        }

        // Unlinks and returns the head, or NULL for an empty queue.
        T *pop() {
                T *e = head;
                if (e)
                        remove(e);
                return e;
        }

        // The elements in order; the body may unlink the element it is given, nothing else.
        template <class F>
        void for_each(F f) const {
                for (T *e = head, *n; e; e = n) {
                        n = list_detail::next<L>(e);
                        f(e);
                }
        }
};
