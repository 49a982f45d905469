// The state root and runtime directory of one benchmark run, under a
// temporary folder that is removed at the end. QEV_ROOT and QEV_RUNTIME_DIR
// name them for this process and the programs it starts, and the role file
// names the hands-free role.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>

#include "platform/os/paths.h"

namespace bench {

class HandsFreeStateRoot {
 public:
  // `name` tells this benchmark's folder from others' under /tmp.
  explicit HandsFreeStateRoot(const std::string& name) {
    std::string pattern = "/tmp/qev-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    setenv("QEV_ROOT", Root().c_str(), 1);
    setenv("QEV_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
    const std::string system = Root() + "/Windows/System32";
    if (plat::paths::MakeDirs(system, 0700) == 0) {
      std::ofstream(system + "/hfevaluator.txt") << "HFP_HF_CVSD";
    }
  }
  ~HandsFreeStateRoot() {
    if (!path_.empty()) plat::paths::RemoveTree(path_);
  }
  HandsFreeStateRoot(const HandsFreeStateRoot&) = delete;
  HandsFreeStateRoot& operator=(const HandsFreeStateRoot&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string Root() const { return path_ + "/root"; }

 private:
  std::string path_;
};

}  // namespace bench
