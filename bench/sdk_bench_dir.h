// The runtime directory of a benchmark program that runs both ends of the
// SDK pipes (the service's server and the client library) in its own
// process: a private folder under /tmp, named in QEV_RUNTIME_DIR before
// either end looks at it (the library reads it from the environment), with
// the traces off; removed as the program ends.
#pragma once

#include <stdlib.h>

#include <string>

#include "platform/os/debug_output.h"
#include "platform/os/paths.h"

namespace bench {

inline const std::string& SdkBenchDir() {
  struct Dir {
    Dir() {
      char pattern[] = "/tmp/qev-sdk-bench-XXXXXX";
      if (mkdtemp(pattern) != nullptr) path = pattern;
      setenv("QEV_RUNTIME_DIR", (path + "/run").c_str(), 1);
      setenv("QEV_DEBUG_OUTPUT", "none", 1);
      plat::debug_output::Configure("none");
    }
    ~Dir() {
      if (!path.empty()) plat::paths::RemoveTree(path);
    }
    std::string path;
  };
  static const Dir dir;
  return dir.path;
}

}  // namespace bench
