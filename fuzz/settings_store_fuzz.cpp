// Fuzz target of the settings store's file reader and writer: the store file
// is outside bytes (any process of the user may have written it). The first
// byte picks the form: even, the rest follows a valid header line; odd, the
// rest is the whole file. Its bits 1-2 may make the write die part-way. A
// store opened on the file reads it (or sets it aside), its tree is walked
// and read, a value is written (the writer serialises the whole tree) and a
// second store must read back the same tree with the new value; a write
// that died must leave the tree as it was read.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/os/registry.h"

namespace {

namespace reg = plat::registry;

using fuzz::Check;

// One folder for the run, under the runtime directory when there is one.
const std::string& Folder() {
  static const std::string folder = [] {
    const char* base = std::getenv("QEV_RUNTIME_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/settings_fuzz.XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "a folder of its own");
    return pattern;
  }();
  return folder;
}

// What a walk sees: every key's path with its values, in enumeration order.
// Walked without recursion, and within a budget: a key's every call finds it
// again from its root, so a key costs as much as its depth, and the walk
// stops (`whole` false) once the depths of the keys seen pass kWalkBudget.
struct Seen {
  std::vector<std::string> lines;
  bool whole = true;
  bool operator==(const Seen&) const = default;
};

constexpr size_t kWalkBudget = 8192;

// The value the target writes.
constexpr const char* kWritten = "FuzzWritten";

Seen Walk(const std::shared_ptr<reg::Store>& store) {
  Seen seen;
  size_t spent = 0;
  for (reg::Root root : {reg::Root::LocalMachine, reg::Root::CurrentUser}) {
    std::vector<std::pair<std::string, size_t>> pending{{"", 0}};
    while (!pending.empty()) {
      auto [path, depth] = std::move(pending.back());
      pending.pop_back();
      spent += depth + 1;
      if (spent > kWalkBudget) {
        seen.whole = false;
        return seen;
      }
      reg::Key key;
      if (store->OpenKey(root, path, reg::KEY_READ, &key) != 0) {
        seen.lines.push_back("unopened " + path);
        continue;
      }
      seen.lines.push_back("K " + path);
      reg::KeyInfo info;
      Check(key.QueryInfo(&info) == 0, "key info");
      for (uint32_t i = 0;; ++i) {
        std::string name;
        if (key.EnumValue(i, &name) != 0) break;
        uint32_t type = 0;
        uint32_t length = 0;
        Check(key.QueryValue(name, &type, nullptr, &length) == 0, "value size");
        Check(length <= info.max_value_data_length, "value within the key's longest");
        std::vector<uint8_t> data(length);
        uint32_t got = length;
        Check(key.QueryValue(name, &type, data.empty() ? nullptr : data.data(), &got) == 0 ||
                  data.empty(),
              "value read");
        std::string text;
        (void)key.QueryString(name, &text);
        std::vector<std::string> texts;
        (void)key.QueryMultiString(name, &texts);
        seen.lines.push_back("V " + std::to_string(type) + " " + name + " " +
                             std::string(data.begin(), data.end()));
      }
      for (uint32_t i = 0;; ++i) {
        std::string name;
        if (key.EnumKey(i, &name) != 0) break;
        pending.emplace_back(path.empty() ? name : path + "\\" + name, depth + 1);
      }
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size == 0) return 0;
  const std::string& folder = Folder();
  std::filesystem::remove_all(folder);
  Check(::mkdir(folder.c_str(), 0700) == 0, "folder made again");
  {
    std::ofstream file(folder + "/registry.dat", std::ios::binary);
    if ((data[0] & 1) == 0) file << "QEVREG 1 7\n";
    file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }

  std::shared_ptr<reg::Store> store = reg::Store::AtDirectory(folder);
  // Bits 1 and 2 of the first byte: the write dies after the temporary file
  // is written, or just before the rename (the file must stay as it was).
  const uint8_t dies = (data[0] >> 1) & 3;
  if (dies == 1 || dies == 2) {
    const reg::WriteStage at =
        dies == 1 ? reg::WriteStage::TempWritten : reg::WriteStage::BeforeRename;
    store->SetWriteFaultHook([at](reg::WriteStage stage) { return stage != at; });
  }
  const Seen before = Walk(store);

  // The writer: one more value at the user root, written with the whole
  // tree (one file write per input: each is synced to disk).
  reg::Key root;
  uint32_t rc = store->OpenKey(reg::Root::CurrentUser, "", reg::KEY_ALL_ACCESS, &root);
  const bool had_value = rc == 0 && root.QueryValue(kWritten, nullptr, nullptr, nullptr) == 0;
  if (rc == 0) rc = root.SetString(kWritten, "value");
  root.Close();
  if (rc != 0) {
    // A write that failed leaves the store as it was read.
    if (dies == 1 || dies == 2) {
      Check(Walk(reg::Store::AtDirectory(folder)) == before, "a failed write changed the store");
    }
    return 0;  // the file could not be replaced: nothing more to compare
  }

  std::shared_ptr<reg::Store> again = reg::Store::AtDirectory(folder);
  std::string value;
  Check(again->OpenKey(reg::Root::CurrentUser, "", reg::KEY_READ, &root) == 0 &&
            root.QueryString(kWritten, &value) == 0 && value == "value",
        "written value read back");
  root.Close();
  if (had_value || !before.whole) return 0;
  // Without the written value, the tree is the one first read.
  Seen after = Walk(again);
  std::erase(after.lines, std::string("V 1 ") + kWritten + " value" + std::string(1, '\0'));
  Check(after == before, "the tree survives a write and a read");
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
