// Checks of the properties a fuzz target asserts beyond "does not crash": a failed check
// prints what was expected and aborts, which libFuzzer reports as a finding and the corpus
// replay as a failed test.
#ifndef DIRVANE_FUZZ_FUZZ_CHECK_H_
#define DIRVANE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // DIRVANE_FUZZ_FUZZ_CHECK_H_
