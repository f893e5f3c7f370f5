#include "core/base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel {
namespace {

TEST(Sha256, GivesTheStandardDigestsInLowerCaseHex) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
}

TEST(Sha256, PiecesHashAsTheirConcatenation) {
  const char zero = 0;
  Sha256 hash;
  hash.update("origin").update("\n").update(&zero, 1).update("").update("tail");
  EXPECT_EQ(std::move(hash).hex_digest(), sha256_hex(std::string("origin\n\0tail", 12)));
}

}  // namespace
}  // namespace tovrel
