// Tests: runs f and gives the whole message of the CError it throws (deleting it), or
// "<nothing thrown>". Errors are thrown by pointer, so EXPECT_THROW would leak them.
#pragma once

#include <string>

#include "console/core/error.h"

template <class F>
std::string CaughtErrorMessage(F&& f) {
    try {
        f();
    } catch (CError* e) {
        CErrorPtr error(e);
        return error->GetMessage(true);
    }
    return "<nothing thrown>";
}
