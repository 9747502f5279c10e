// The intrusive lists: both directions stay consistent through every operation, on an element's own
// fields and on its link members alike.
#include "list.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// Exercises doubly linked lists whose links live inside the elements, through an element's own
// next and prev and through separate link members. The tests change a list and then compare the
// ids seen by one shared walk, which follows the forward links and checks each back link as it
// goes. Items are local arrays whose ids equal their index, so an expected id list can be read as
// array positions.
struct Item {
        int id;
        Item *next, *prev;
        ListLink<Item> a, b; // two more lists the same item can be on
};

// The ids from the head, checking every back link on the way.
template <auto L = nullptr>
std::vector<int> walk(Item *head) {
        std::vector<int> ids;
        // Trails one item behind; null at the start, as the head must have no predecessor.
        Item *before = nullptr;
        for (Item *i = head; i; i = list_next<L>(i)) {
                // Has to be decided at compile time: with L null there is no member to apply, and
                // the other branch would not compile.
                if constexpr (L == nullptr)
                        EXPECT_EQ(i->prev, before) << "at " << i->id;
                else
                        EXPECT_EQ((i->*L).prev, before) << "at " << i->id;
                ids.push_back(i->id);
                before = i;
        }
        return ids;
}

TEST(ListTest, PrependAppendAndRemoveKeepBothDirections) {
        Item x[4] = {{.id = 0}, {.id = 1}, {.id = 2}, {.id = 3}};
        Item *head = nullptr;
        // Appending to an empty list sets the head, and the prepend after it moves the head to
        // x[0].
        list_append(&head, &x[1]);
        list_prepend(&head, &x[0]);
        list_append(&head, &x[2]);
        list_append(&head, &x[3]);
        EXPECT_EQ(walk(head), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(list_tail(head), &x[3]);

        list_remove(&head, &x[2]); // middle
        EXPECT_EQ(walk(head), (std::vector<int>{0, 1, 3}));
        // A removed item keeps no links into the list it left.
        EXPECT_EQ(x[2].next, nullptr);
        EXPECT_EQ(x[2].prev, nullptr);
        list_remove(&head, &x[0]); // head
        list_remove(&head, &x[3]); // tail
        EXPECT_EQ(walk(head), (std::vector<int>{1}));
        list_remove(&head, &x[1]);
        EXPECT_EQ(head, nullptr);
        Item *none = nullptr;
        EXPECT_EQ(list_tail(none), nullptr);
}

TEST(ListTest, JoinMovesTheWholeListBehind) {
        struct Case {
                std::initializer_list<int> first, second, joined;
        };
        // Either side may be empty, or both; an empty first list must take over the second one's
        // head.
        for (const Case &c : std::initializer_list<Case>{
                     {{0, 1}, {2, 3}, {0, 1, 2, 3}},
                     {{}, {2, 3}, {2, 3}},
                     {{0, 1}, {}, {0, 1}},
                     {{}, {}, {}},
             }) {
                // Fresh items for each case, since joining changes their links.
                Item x[4] = {{.id = 0}, {.id = 1}, {.id = 2}, {.id = 3}};
                Item *head = nullptr, *other = nullptr;
                for (int i : c.first)
                        list_append(&head, &x[i]);
                for (int i : c.second)
                        list_append(&other, &x[i]);
                list_join(&head, &other);
                EXPECT_EQ(walk(head), std::vector<int>(c.joined));
                // The second head is cleared, so the items aren't reachable as two lists.
                EXPECT_EQ(other, nullptr);
        }
}

TEST(ListTest, LinkMembersAreListsOfTheirOwn) {
        Item x[3] = {{.id = 0}, {.id = 1}, {.id = 2}};
        Item *on_a = nullptr, *on_b = nullptr;
        // Each item goes on both lists at once, appended to one and prepended to the other. The
        // opposite orders would show an operation that used the wrong link.
        for (Item &i : x) {
                list_append<&Item::a>(&on_a, &i);
                list_prepend<&Item::b>(&on_b, &i);
        }
        EXPECT_EQ(walk<&Item::a>(on_a), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(walk<&Item::b>(on_b), (std::vector<int>{2, 1, 0}));
        list_remove<&Item::a>(&on_a, &x[1]);
        EXPECT_EQ(walk<&Item::a>(on_a), (std::vector<int>{0, 2}));
        EXPECT_EQ(walk<&Item::b>(on_b), (std::vector<int>{2, 1, 0}));
        for (const Item &i : x)
                EXPECT_EQ(i.next, nullptr); // the own fields were never touched
}

TEST(ListTest, QueueKeepsItsTail) {
        Item x[4] = {{.id = 0}, {.id = 1}, {.id = 2}, {.id = 3}};
        ListQueue<Item, &Item::a> q{};
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.pop(), nullptr);
        // The first item put into an empty queue has to become the tail too, even when it is
        // prepended.
        q.prepend(&x[1]);
        EXPECT_EQ(q.tail, &x[1]);
        q.append(&x[2]);
        q.prepend(&x[0]);
        q.append(&x[3]);
        EXPECT_EQ(walk<&Item::a>(q.first()), (std::vector<int>{0, 1, 2, 3}));

        // Removing the last item must move the tail back, or the next append would link to an item
        // no longer queued.
        q.remove(&x[3]);
        EXPECT_EQ(q.tail, &x[2]);
        std::vector<int> seen;
        // Item 1 is unlinked during its own visit and item 2 is still reached, so the walk has to
        // know the next item before it calls the body.
        q.for_each([&](Item *i) {
                seen.push_back(i->id);
                if (i->id == 1)
                        q.remove(i); // the body may unlink what it is given
        });
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
        // Item 1 is gone, so 0 is followed by 2, and the last pop clears the tail.
        EXPECT_EQ(q.pop(), &x[0]);
        EXPECT_EQ(q.pop(), &x[2]);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.tail, nullptr);
}

} // namespace
