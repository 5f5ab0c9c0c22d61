#include "coff/startup_selection.hpp"
namespace plk {
StartupChoice choose_startup_variants(const LinkerOutput&, const LinkerCommand&, const std::string&) { return {}; }
int check_input_frames(const LinkerCommand&, const std::string&) { return 0; }
void relink_with_startup_objects(LinkerOutput&, const StartupChoice&, LinkerCommand&, const std::string&) {}
void select_startup_variants(LinkerOutput&, LinkerCommand&, const std::string&) {}
}  // namespace plk
