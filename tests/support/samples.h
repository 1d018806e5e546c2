// The RNC sample files that other tools packed, loaded by name for the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace fixtures {

// Loads the sample `name` into `data`: success, or a failure naming the file when it is missing or empty,
// so that `ASSERT_TRUE(load_rnc_sample(name, data))` stops the test before anything indexes the data.
[[nodiscard]] testing::AssertionResult load_rnc_sample(const std::string& name, bytes& data);

}  // namespace fixtures
