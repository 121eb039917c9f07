#pragma once

namespace tarvex::test {

// In builds without AddressSanitizer (which reports its own), a test program that crashes prints
// the case it was running and the stack it crashed on before it ends as it would have: a crash
// seen once on a loaded CI machine can then be found without reproducing it.
void reportCrashes();

} // namespace tarvex::test
