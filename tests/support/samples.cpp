/*
 * Reads a packed sample through read_file and turns empty bytes into a test failure that names the
 * path.
 */
#include "samples.h"

namespace fixtures {

testing::AssertionResult load_rnc_sample(const std::string& name, bytes& data) {
    const std::string path = rnc_sample_path(name);
    data = read_file(path);
    if (data.empty()) return testing::AssertionFailure() << "the sample " << path << " is missing or empty";
    return testing::AssertionSuccess();
}

}  // namespace fixtures
