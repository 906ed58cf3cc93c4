// Glob matching for method names: '?' one byte, '*' a run without '/',
// '#' any run.
#include "tarn.h"

extern "C" int tarn_globmatch(const char *s1, int n1, const char *s2, int n2) {
  int i = 0, j = 0, ni = 0, nj = 0;
  while (i < n1 || j < n2) {
    // A wildcard is always a wildcard: matching it as a literal against the
    // same byte in the text would let a restart return to the same point
    // for ever.
    if (i < n1 && (s1[i] == '*' || s1[i] == '#')) {
      ni = i;
      nj = j + 1;
      i++;
    } else if (i < n1 && j < n2 && (s1[i] == '?' || s1[i] == s2[j])) {
      i++;
      j++;
    } else if (nj > 0 && nj <= n2 && (s1[i - 1] == '#' || j >= n2 || s2[j] != '/')) {
      // The wildcard takes one more byte; '*' may not take a '/'. The end
      // of the text counts as not '/'.
      i = ni;
      j = nj;
    } else {
      return 0;
    }
  }
  return 1;
}
