// qev_settings: writes DWORD values into the service's settings key of the
// settings store under the state root (QEV_ROOT), the way an administrator
// would set them before starting the service.
//
//   qev_settings NAME=VALUE [NAME=VALUE ...]
//
// VALUE is decimal or hexadecimal with 0x. Nothing is written unless every
// argument reads. Exit status: 0 written, 2 a usage error (explained on
// stderr), 1 the store failed (its Win32 error on stderr).
#pragma once

#include <ostream>

#include "platform/os/registry.h"

// Runs the tool over `store` (the process store in the program): --help
// prints the usage on `out` (0); a bad command line says why and prints the
// usage on `err` (2).
int RunSettingsTool(int argc, const char* const argv[], plat::registry::Store& store,
                    std::ostream& out, std::ostream& err);
