// The resource-control context's lists: intrusive, doubly linked through the next and prev fields every
// entry starts with; the per-device ones keep their path in a "path" field.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "path-util.h"

template <class T>
void cgroup_list_prepend(T **head, T *item) {
        item->prev = nullptr;
        item->next = *head;
        if (*head)
                (*head)->prev = item;
        *head = item;
}

template <class T>
T *cgroup_list_tail(T *head) {
        while (head && head->next)
                head = head->next;
        return head;
}

template <class T>
void cgroup_list_append(T **head, T *item) {
        item->next = nullptr;
        T *tail = cgroup_list_tail(*head);
        item->prev = tail;
        if (tail)
                tail->next = item;
        else
                *head = item;
}

template <class T>
void cgroup_list_remove(T **head, T *item) {
        if (item->next)
                item->next->prev = item->prev;
        if (item->prev)
                item->prev->next = item->next;
        else
                *head = item->next;
        item->next = item->prev = nullptr;
}

// The first entry whose path is path, or NULL.
template <class T>
T *cgroup_list_find_path(T *head, const char *path) {
        for (T *i = head; i; i = i->next)
                if (path_compare(i->path, path) == 0)
                        return i;
        return nullptr;
}

// A zeroed entry with a copy of path, or NULL when memory runs out.
template <class T>
T *cgroup_entry_new(const char *path) {
        auto *e = static_cast<T *>(calloc(1, sizeof(T)));
        if (!e)
                return nullptr;
        e->path = strdup(path);
        if (!e->path) {
                free(e);
                return nullptr;
        }
        return e;
}
