// What a test can measure in the build it runs in.
#pragma once

namespace test_support {

// Resident-size bounds hold in plain builds only: AddressSanitizer keeps freed blocks resident
// (its quarantine) and adds shadow memory, so there a bound says nothing about the code.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

}  // namespace test_support
