// The feature names that announce which games' worlds this build can import.
#pragma once

#include <string>
#include <vector>

namespace vantrel::game::protocol {

// Appends "world-import:<game>" for each entry of the importer table, in its order.
void append_world_import_features(std::vector<std::string>& names);

}  // namespace vantrel::game::protocol
