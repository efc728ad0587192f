// A fuzz target that hangs on inputs starting with "hang", as a target with
// an endless loop would.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4 && memcmp(data, "hang", 4) == 0) {
    for (;;) pause();
  }
  return 0;
}
