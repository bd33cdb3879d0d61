#pragma once

#include <string>

namespace ZYN::test {

// "é" in the two Unicode normal forms, for tests of names that differ only by normalisation.
inline const std::string nfcE = "\xC3\xA9";  // composed
inline const std::string nfdE = "e\xCC\x81"; // decomposed

} // namespace ZYN::test
