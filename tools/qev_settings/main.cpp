/*
 * Runs the settings tool on the process's store and standard streams.
 */
#include <iostream>

#include "platform/os/registry.h"
#include "tools/qev_settings/settings_tool.h"

int main(int argc, char** argv) {
  return RunSettingsTool(argc, argv, *plat::registry::ProcessStore(), std::cout, std::cerr);
}
