// Expectations on what the inotify layer throws.
#pragma once

#include <gtest/gtest.h>

#include "inotify/InotifyUtil.h"

namespace testutil {

// Runs fn, which must throw InotifyException; returns it.
template <class Fn>
InotifyException Thrown(Fn fn)
{
    try {
        fn();
    } catch (const InotifyException& e) {
        return e;
    }
    ADD_FAILURE() << "no InotifyException";
    return InotifyException("none", 0, nullptr);
}

}  // namespace testutil
