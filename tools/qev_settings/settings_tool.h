// qev_settings: writes DWORD values into the service's settings key of the
// settings store under the state root (QEV_ROOT), the way an administrator
// would set them before starting the service, and reads them back.
//
//   qev_settings NAME=VALUE|NAME [NAME=VALUE|NAME ...]
//
// NAME is one of the settings the service reads (DebugLevel,
// StackDebugLevel, StackDebugFlags, DefaultToSink, A2dpTestCase; any case);
// VALUE is decimal or hexadecimal with 0x. Nothing is written unless every
// argument reads; each value written is said on stdout with the store's file
// ("qev_settings: wrote DebugLevel=4 into STATE_ROOT/registry.dat"), and
// each NAME alone prints its stored value (DebugLevel=4) after the writes,
// the store's file named on stderr ("qev_settings: reading ...") so that
// stdout holds the values alone. A store of the default state root (QEV_ROOT
// not set) is said to be that: the service a person runs reads the store of
// its own state root. Exit status: 0 written (and read), 1 a value asked for
// is not set, 2 a usage error or an unknown name (explained on stderr), 3 the
// store failed (its Win32 error on stderr: an exit status could not hold it).
#pragma once

#include <ostream>

#include "platform/os/registry.h"

// Runs the tool over `store` (the process store in the program): --help
// prints the usage on `out` (0); a bad command line says why and prints the
// usage on `err` (2).
int RunSettingsTool(int argc, const char* const argv[], plat::registry::Store& store,
                    std::ostream& out, std::ostream& err);
