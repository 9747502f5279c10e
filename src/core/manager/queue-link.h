// Intrusive lists for the manager's queues: the links live in the element, so putting an element on
// a queue never allocates and cannot fail.
#pragma once

#include <assert.h>
#include <stddef.h>

template <class T>
struct QueueLink {
        T *next;
        T *prev;
};

// A FIFO through the member link L of T. Plain data: a zeroed head is an empty queue.
template <class T, QueueLink<T> T::*L>
struct QueueHead {
        T *head;
        T *tail;

        bool empty() const { return !head; }
        T *first() const { return head; }

        void append(T *e) {
                (e->*L).next = nullptr;
                (e->*L).prev = tail;
                if (tail)
                        (tail->*L).next = e;
                else
                        head = e;
                tail = e;
        }

        void prepend(T *e) {
                (e->*L).prev = nullptr;
                (e->*L).next = head;
                if (head)
                        (head->*L).prev = e;
                else
                        tail = e;
                head = e;
        }

        void remove(T *e) {
                QueueLink<T> &l = e->*L;
                if (l.prev)
                        (l.prev->*L).next = l.next;
                else {
                        assert(head == e);
                        head = l.next;
                }
                if (l.next)
                        (l.next->*L).prev = l.prev;
                else {
                        assert(tail == e);
                        tail = l.prev;
                }
                l.next = l.prev = nullptr;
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
                        n = (e->*L).next;
                        f(e);
                }
        }
};
