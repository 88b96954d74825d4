// The folders of one test build; the build compiles this file with them defined.
#include "test_paths.hpp"

namespace vantrel::test_paths {

const char* test_data() { return VANTREL_TEST_DATA_FOLDER; }
const char* source_root() { return VANTREL_SOURCE_ROOT_FOLDER; }
const char* binary_root() { return VANTREL_BINARY_ROOT_FOLDER; }
const char* test_programs() { return VANTREL_TEST_PROGRAMS_FOLDER; }
const char* game_program() { return VANTREL_GAME_PROGRAM_FILE; }
const char* shim_library() { return VANTREL_SHIM_LIBRARY_FILE; }
const char* fuzz_corpus() { return VANTREL_FUZZ_CORPUS_FOLDER; }

}  // namespace vantrel::test_paths
