// A raw Snappy block: a block that decodes yields exactly the length it
// announces, and one that libsnappy itself finds valid decodes.
#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/legacy/refusals.h"
#include "legacy/table_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool decoded = false;
  mb::legacy::fuzz::decode([&] {
    const std::string out = mb::legacy::snappyUncompress(bytes);
    std::size_t announced = 0;
    if (!snappy::GetUncompressedLength(bytes.data(), bytes.size(), &announced) || out.size() != announced) {
      std::abort();
    }
    decoded = true;
  });
  if (!decoded && snappy::IsValidCompressedBuffer(bytes.data(), bytes.size())) {
    std::size_t announced = 0;
    snappy::GetUncompressedLength(bytes.data(), bytes.size(), &announced);
    if (announced <= mb::legacy::kMaxBlockBytes) std::abort();
  }
  return 0;
}
