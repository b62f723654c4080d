// What a test can measure in the build it runs in.
#pragma once

namespace test_support {

// Resident-size bounds hold in plain builds only: AddressSanitizer keeps freed blocks resident
// (its quarantine) and adds shadow memory, ThreadSanitizer adds shadow memory for every byte
// touched, so there a bound says nothing about the code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

}  // namespace test_support
