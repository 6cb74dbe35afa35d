/*
 * Holds one process-wide table from command words to handlers, plus a single variable listener,
 * behind one mutex. Lookups return a plain function pointer and release the lock before the caller
 * uses it, so a handler may itself call the registry.
 */
#include "confhandlers.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::string, ConfCommandHandler>> handlers;
    ConfVariableListener variableListener = nullptr;
};

Registry& registry()
{
    // Built on first use, with initialization that the language makes thread-safe, so registration
    // works even from static initializers in other source files.
    static Registry instance;
    return instance;
}

}  // namespace

void confSetCommandHandler(const char* word, ConfCommandHandler handler)
{
    if (!word)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Replacing in place keeps each word in the table once. The return after erase() matters, as
    // the iterator is no longer valid.
    for (auto it = r.handlers.begin(); it != r.handlers.end(); ++it) {
        if (it->first == word) {
            if (handler)
                it->second = handler;
            else
                r.handlers.erase(it);
            return;
        }
    }
    if (handler)
        r.handlers.emplace_back(word, handler);
}

ConfCommandHandler confFindCommandHandler(const char* word)
{
    if (!word)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& entry : r.handlers) {
        if (entry.first == word)
            return entry.second;
    }
    return nullptr;
}

void confSetVariableListener(ConfVariableListener listener)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // There is one slot: a new listener replaces the previous one, and null removes it.
    r.variableListener = listener;
}

ConfVariableListener confVariableListener()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.variableListener;
}
