// Reads a frame body as a pipe request; whatever reads must write and read
// back to an equal value, and write the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel-records/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = qel::records::Request::deserialize(body);
  if (!request) return 0;
  const std::string text = request->serialize();
  auto again = qel::records::Request::deserialize(text);
  if (!again || !(*again == *request)) std::abort();
  if (again->serialize() != text) std::abort();
  return 0;
}
