// SHA-256 of run.toml's digests against digests of Python's hashlib: the
// lengths around the padding's boundaries (55 and 56 bytes end in one or two
// blocks, 64 fills one) and a long input.
#include <gtest/gtest.h>

#include <string>

#include "driver/digest.hpp"

namespace {

// Bytes (7 i) mod 256, i = 0 .. n - 1.
std::string pattern(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((i * 7) % 256);
  return s;
}

TEST(Digest, Sha256OfKnownInputs) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {pattern(55), "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09"},
      {pattern(56), "9b20501dfd1d99161c257950f3444f3e49230c351c5c8e0943ef369f85f5205d"},
      {pattern(63), "30b345906b493f06f69444b6521113511c242f30e29840462950035043682f1e"},
      {pattern(64), "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0"},
      {pattern(65), "1ee23b0fbcaecc1aff4a9e8f1645f35ab2c8e13609cd73b68df8b5e3f63ce073"},
      {pattern(119), "7a6589821178918ca8d9edaba5abfc1e9b2669564f4469b66885379c1530b2c8"},
      {pattern(120), "655250427d56b1b0eeb8497d21428704273458a01772d6881b65c0abac0f8a98"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lsm::sha256_hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

}  // namespace
