// File: fuzz/Check.h
// A property check that stays on in every build: libFuzzer saves the input that made it fail.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__,  \
                         #condition);                                                    \
            std::abort();                                                                \
        }                                                                                \
    } while (false)
