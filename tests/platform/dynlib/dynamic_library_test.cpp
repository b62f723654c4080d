#include "platform/dynlib/dynamic_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace platform::dynlib {
namespace {

// Two functions of the C library's maths part, a library every system has.
struct Maths {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

TEST(DynamicLibraryTest, LoadsATableOfFunctionsWholeOrNotAtAll) {
  const struct {
    const char* what;
    const char* library;
    const char* second;  // the name looked up for Maths::sqrt
    const char* error;   // the start of the reason; none when the table loads
  } cases[] = {
      {"every function there", "libm.so.6", "sqrt", nullptr},
      {"a function missing", "libm.so.6", "pn_no_such_function", "no pn_no_such_function in libm.so.6"},
      {"the library missing", "libpn-no-such-library.so.0", "sqrt", "cannot load libpn-no-such-library.so.0: "},
      {"a path for a file name", "/lib/libm.so.6", "sqrt", "cannot load /lib/libm.so.6: not a library file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const std::optional<Maths> maths =
        DynamicLibrary::LoadFunctions<Maths>(c.library, {{&Maths::cos, "cos"}, {&Maths::sqrt, c.second}}, &error);
    if (!c.error) {
      ASSERT_TRUE(maths) << error;
      EXPECT_EQ(maths->cos(0.0), 1.0);
      EXPECT_EQ(maths->sqrt(16.0), 4.0);
      continue;
    }
    EXPECT_FALSE(maths);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(DynamicLibraryTest, FindsNothingInALibraryNotLoaded) {
  const DynamicLibrary none;
  std::string error;
  EXPECT_FALSE(none.Functions<Maths>("nothing", {{&Maths::cos, "cos"}}, &error));
  EXPECT_EQ(error, "no cos in nothing");
  // Without a place for the reason, the answer is the same.
  EXPECT_FALSE(DynamicLibrary::LoadFunctions<Maths>("libpn-no-such-library.so.0", {{&Maths::cos, "cos"}}));
}

}  // namespace
}  // namespace platform::dynlib
