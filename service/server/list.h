// ListItem/List: an intrusive circular doubly linked list that owns its items; NameValue: an item with
// a name and a value (result pairs, options, device descriptions).
#pragma once

#include "text.h"

class ListItem {
public:
    ListItem() = default;
    ListItem(const ListItem&) : ListItem() {}
    ListItem& operator=(const ListItem&) { return *this; }
    virtual ~ListItem() { unlink(); }

    // Removes the item from whatever list holds it; an unlinked item is left alone.
    void unlink();
    bool isLinked() const { return m_next != this; }

    ListItem* m_prev = this;
    ListItem* m_next = this;
};

class List : public ListItem {
public:
    List() = default;
    List(List& other) : ListItem() { moveFrom(other); }  // takes over the other list's items
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List() override { clear(); }

    // Appends an unlinked item at the tail. A null item writes an assertion line and is not inserted; a
    // linked one writes assertion lines and is moved here from its list.
    void insert(ListItem* item);
    void append(ListItem* item) { insert(item); }
    // Unlinks and deletes every item.
    void clear();
    int32_t count() const;
    bool isEmpty() const { return m_next == this; }
    // Takes over every item of the other list, in order; this list's own items are deleted first.
    void moveFrom(List& other);

    ListItem* first() const { return m_next == this ? nullptr : m_next; }
    ListItem* last() const { return m_prev == this ? nullptr : m_prev; }
    // The item after it, or null at the end.
    ListItem* next(const ListItem* item) const { return item->m_next == this ? nullptr : item->m_next; }

    // Range-for over the items as a type: for (auto* d : list.items<iScsiDevice>()).
    template <typename T>
    struct Range {
        const List* list;
        struct Iterator {
            const List* list;
            ListItem* item;
            ListItem* nextItem;
            T* operator*() const { return static_cast<T*>(item); }
            // The next item is read before the body runs, so the body may unlink the current one.
            Iterator& operator++()
            {
                item = nextItem;
                nextItem = item ? list->next(item) : nullptr;
                return *this;
            }
            bool operator!=(const Iterator& o) const { return item != o.item; }
        };
        Iterator begin() const
        {
            ListItem* f = list->first();
            return {list, f, f ? list->next(f) : nullptr};
        }
        Iterator end() const { return {list, nullptr, nullptr}; }
    };
    template <typename T>
    Range<T> items() const { return Range<T>{this}; }
};

class NameValue : public ListItem {
public:
    NameValue(const String& name, const String& value) : m_name(name), m_value(value) {}
    NameValue(const char* name, const char* value) : m_name(name), m_value(value) {}
    NameValue(const NameValue& other) : ListItem(), m_name(other.m_name), m_value(other.m_value) {}

    String m_name;
    String m_value;
};

// Appends a NameValue to a list.
void appendPair(List& list, const char* name, const char* value);
// The first NameValue of that exact name, or null.
NameValue* findPair(const List& list, const char* name);
