// Constants of the Linux x86-64 build.
#include "core/config.h"

namespace nestora {

std::string platform_key() { return "linux-x86_64"; }
std::string target_triple() { return "x86_64-unknown-linux-gnu"; }
std::string executable_suffix() { return ""; }

}  // namespace nestora
