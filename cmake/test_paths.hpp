// Where a test build finds its data, the source tree and the programs it built. The test
// sources use the macros below; the folders themselves are compiled into one small source
// per test build (cmake/test_paths.cpp), never into the tests, so the tests compile the
// same in any folder and a compiler cache fills one clone's build from another's.
// Forced into every test compile by the build.
#pragma once

namespace vantrel::test_paths {

const char* test_data();      // the layer's tests/data folder
const char* source_root();    // the source tree
const char* binary_root();    // the build folder
const char* test_programs();  // the folder of the programs built from tests/programs
const char* game_program();   // the vantrel-game program (game tests only)
const char* shim_library();   // the built preload shim (game tests only)
const char* fuzz_corpus();    // fuzz/corpus

}  // namespace vantrel::test_paths

#define VANTREL_TEST_DATA (::vantrel::test_paths::test_data())
#define VANTREL_SOURCE_ROOT (::vantrel::test_paths::source_root())
#define VANTREL_BINARY_ROOT (::vantrel::test_paths::binary_root())
#define VANTREL_TEST_PROGRAMS (::vantrel::test_paths::test_programs())
