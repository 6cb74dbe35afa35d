/*
 * Links items into a ring in which the list object itself is the sentinel, so neighbours are never
 * null. An item pointing at itself is in no list. Both insert and clear go through unlink, which
 * restores that state.
 */
#include "list.h"

#include "log.h"

void ListItem::unlink()
{
    if (m_next == this)
        return;
    m_prev->m_next = m_next;
    m_next->m_prev = m_prev;
    m_prev = m_next = this;
}

void List::insert(ListItem* item)
{
    if (!item) {
        VANTRELL_ASSERT_TEXT(false, "item");
        return;
    }
    VANTRELL_ASSERT_TEXT(item->m_prev == item, "item->m_prev == item");
    VANTRELL_ASSERT_TEXT(item->m_next == item, "item->m_next == item");
    // An item still linked elsewhere leaves that list first, so neither list is broken.
    item->unlink();
    item->m_prev = m_prev;
    item->m_next = this;
    m_prev->m_next = item;
    m_prev = item;
}

void List::clear()
{
    // The head is read afresh each round, since unlink has already moved it on.
    while (m_next != this) {
        ListItem* item = m_next;
        item->unlink();
        delete item;
    }
}

int32_t List::count() const
{
    int32_t n = 0;
    for (const ListItem* i = m_next; i != this; i = i->m_next)
        ++n;
    return n;
}

void List::moveFrom(List& other)
{
    clear();
    if (&other == this || other.m_next == &other)
        return;
    m_next = other.m_next;
    m_prev = other.m_prev;
    // The end items still point at the other sentinel; unless redirected, a walk over this list
    // would never reach its end.
    m_next->m_prev = this;
    m_prev->m_next = this;
    other.m_next = other.m_prev = &other;
}

void appendPair(List& list, const char* name, const char* value)
{
    list.insert(new NameValue(name, value));
}

NameValue* findPair(const List& list, const char* name)
{
    for (auto* pair : list.items<NameValue>())
        if (pair->m_name.equalsText(name))
            return pair;
    return nullptr;
}
