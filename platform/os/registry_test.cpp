#include "platform/os/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/os/debug_output.h"
#include "platform/os/paths.h"

namespace plat::registry {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RegistryTest : public ::testing::Test {
 protected:
  paths::ScopedTempRoot root_;
  std::string dir() const { return root_.path() + "/state"; }
};

TEST_F(RegistryTest, ValuesOfEachTypeRoundTripWithCaseInsensitiveNames) {
  auto store = Store::InMemory();
  Key key;
  bool created = false;
  ASSERT_EQ(
      store->CreateKey(Root::LocalMachine, "Software\\Maker\\App", KEY_ALL_ACCESS, &key, &created),
      ERROR_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_EQ(key.SetDword("Level", 0x11223344), ERROR_SUCCESS);
  EXPECT_EQ(key.SetQword("Big", 0x0102030405060708ull), ERROR_SUCCESS);
  EXPECT_EQ(key.SetString("Name", "hello"), ERROR_SUCCESS);
  EXPECT_EQ(key.SetMultiString("List", {"a", "bc"}), ERROR_SUCCESS);
  const uint8_t blob[] = {0, 1, 2};
  EXPECT_EQ(key.SetValue("Blob", REG_BINARY, blob, 3), ERROR_SUCCESS);
  EXPECT_EQ(key.SetValue("Empty", REG_NONE, nullptr, 0), ERROR_SUCCESS);

  // A second open with other spelling finds the same key and values.
  Key again;
  ASSERT_EQ(store->OpenKey(Root::LocalMachine, "SOFTWARE\\maker\\APP\\", KEY_READ, &again),
            ERROR_SUCCESS);
  uint32_t d = 0;
  EXPECT_EQ(again.QueryDword("LEVEL", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0x11223344u);
  uint8_t raw[4];
  uint32_t type = 0, len = 4;
  EXPECT_EQ(again.QueryValue("level", &type, raw, &len), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(raw[0], 0x44);  // little-endian
  EXPECT_EQ(raw[3], 0x11);
  uint64_t q = 0;
  EXPECT_EQ(again.QueryQword("big", &q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x0102030405060708ull);
  std::string s;
  EXPECT_EQ(again.QueryString("name", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "hello");
  std::vector<std::string> list;
  EXPECT_EQ(again.QueryMultiString("list", &list), ERROR_SUCCESS);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "bc"}));
  len = 0;
  EXPECT_EQ(again.QueryValue("empty", &type, nullptr, &len), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_NONE);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(again.QueryDword("Name", &d), ERROR_MORE_DATA);  // 6 bytes into 4
  EXPECT_EQ(again.QueryDword("Blob", &d), ERROR_INVALID_DATA);
  EXPECT_EQ(again.QueryValue("absent", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  // Replacing keeps the original spelling; deleting removes it.
  EXPECT_EQ(key.SetDword("LEVEL", 7), ERROR_SUCCESS);
  std::string first;
  EXPECT_EQ(again.EnumValue(0, &first), ERROR_SUCCESS);
  EXPECT_EQ(first, "Level");
  EXPECT_EQ(key.DeleteValue("level"), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue("level"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(again.QueryDword("Level", &d), ERROR_FILE_NOT_FOUND);

  // Opening an absent key does not create it; creating it again does not report creation.
  Key none;
  EXPECT_EQ(store->OpenKey(Root::LocalMachine, "Software\\Other", KEY_READ, &none),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(none.IsOpen());
  EXPECT_EQ(store->CreateKey(Root::LocalMachine, "software\\MAKER", KEY_READ, &none, &created),
            ERROR_SUCCESS);
  EXPECT_FALSE(created);
  // The roots are separate.
  EXPECT_EQ(store->OpenKey(Root::CurrentUser, "Software\\Maker", KEY_READ, &none),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, QueryLengthRules) {
  auto store = Store::InMemory();
  Key key;
  ASSERT_EQ(store->CreateKey(Root::LocalMachine, "K", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(key.SetValue("v", REG_BINARY, six, 6), ERROR_SUCCESS);

  uint32_t type = 0;
  uint32_t len = 0;
  EXPECT_EQ(key.QueryValue("v", &type, nullptr, &len), ERROR_SUCCESS);  // size only
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(type, REG_BINARY);

  uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  len = 4;
  EXPECT_EQ(key.QueryValue("v", nullptr, buf, &len), ERROR_MORE_DATA);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(buf[0], 9);  // nothing copied
  len = 6;
  EXPECT_EQ(key.QueryValue("v", nullptr, buf, &len), ERROR_SUCCESS);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(buf[5], 6);
  EXPECT_EQ(buf[6], 9);
  EXPECT_EQ(key.QueryValue("v", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetValue("w", REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, EnumerationAndInfo) {
  auto store = Store::InMemory();
  Key key;
  ASSERT_EQ(store->CreateKey(Root::CurrentUser, "Top", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  for (const char* sub : {"beta", "Alpha", "GammaLong"}) {
    Key k;
    ASSERT_EQ(key.CreateKey(sub, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  }
  ASSERT_EQ(key.SetDword("zeta", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("a", "twelve chars"), ERROR_SUCCESS);

  KeyInfo info;
  ASSERT_EQ(key.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 3u);
  EXPECT_EQ(info.max_subkey_name_length, 9u);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.max_value_name_length, 4u);
  EXPECT_EQ(info.max_value_data_length, 13u);

  std::vector<std::string> names;
  char buf[10];
  uint32_t index = 0;
  uint32_t rc;
  while (true) {
    uint32_t chars = sizeof buf;
    rc = key.EnumKey(index, buf, &chars);
    if (rc != ERROR_SUCCESS) break;
    EXPECT_EQ(chars, std::string(buf).size());
    names.emplace_back(buf);
    ++index;
  }
  EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "GammaLong"}));

  // A name buffer must hold the terminator too.
  uint32_t chars = 9;
  EXPECT_EQ(key.EnumKey(2, buf, &chars), ERROR_MORE_DATA);

  // Values enumerate in the order first set, with their data.
  std::string v0, v1;
  EXPECT_EQ(key.EnumValue(0, &v0), ERROR_SUCCESS);
  EXPECT_EQ(key.EnumValue(1, &v1), ERROR_SUCCESS);
  EXPECT_EQ(key.EnumValue(2, &v1), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(v0, "zeta");
  EXPECT_EQ(v1, "a");
  uint32_t type = 0;
  uint8_t data[4];
  uint32_t len = sizeof data;
  chars = sizeof buf;
  EXPECT_EQ(key.EnumValue(1, buf, &chars, &type, data, &len), ERROR_MORE_DATA);
  EXPECT_EQ(len, 13u);
  chars = sizeof buf;
  len = sizeof data;
  EXPECT_EQ(key.EnumValue(0, buf, &chars, &type, data, &len), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data[0], 1);

  // An empty key.
  Key empty;
  ASSERT_EQ(key.OpenKey("alpha", KEY_READ, &empty), ERROR_SUCCESS);
  ASSERT_EQ(empty.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 0u);
  EXPECT_EQ(info.values, 0u);
  std::string name;
  EXPECT_EQ(empty.EnumKey(0, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(empty.EnumValue(0, &name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, ReadOnlyRootAndHandleRights) {
  auto store = Store::InMemory();
  {
    Key k;
    ASSERT_EQ(store->CreateKey(Root::LocalMachine, "Svc", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("x", 3), ERROR_SUCCESS);
  }
  store->SetReadOnly(Root::LocalMachine, true);
  Key k;
  struct Case {
    uint32_t access;
    uint32_t expected;
  };
  for (const Case& c : {Case{KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
                        Case{KEY_READ | KEY_SET_VALUE, ERROR_ACCESS_DENIED},
                        Case{KEY_READ | KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED},
                        Case{KEY_WRITE, ERROR_ACCESS_DENIED}, Case{KEY_READ, ERROR_SUCCESS},
                        Case{KEY_QUERY_VALUE, ERROR_SUCCESS}}) {
    SCOPED_TRACE(c.access);
    EXPECT_EQ(store->CreateKey(Root::LocalMachine, "Svc", c.access, &k), c.expected);
    EXPECT_EQ(store->OpenKey(Root::LocalMachine, "Svc", c.access, &k), c.expected);
  }
  // Reading still works; creating a missing key is refused even for reading.
  ASSERT_EQ(store->OpenKey(Root::LocalMachine, "Svc", KEY_READ, &k), ERROR_SUCCESS);
  uint32_t v = 0;
  EXPECT_EQ(k.QueryDword("x", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
  Key missing;
  EXPECT_EQ(store->CreateKey(Root::LocalMachine, "Svc\\New", KEY_READ, &missing),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(store->DeleteKey(Root::LocalMachine, "Svc"), ERROR_ACCESS_DENIED);
  // The other root stays writable.
  Key user;
  EXPECT_EQ(store->CreateKey(Root::CurrentUser, "Svc", KEY_ALL_ACCESS, &user), ERROR_SUCCESS);

  // A handle can do only what it was opened for.
  EXPECT_EQ(k.SetDword("x", 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(k.DeleteValue("x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(k.CreateKey("Sub", KEY_READ, &missing), ERROR_ACCESS_DENIED);
  Key set_only;
  ASSERT_EQ(user.OpenKey("", KEY_SET_VALUE, &set_only), ERROR_SUCCESS);
  EXPECT_EQ(set_only.SetDword("y", 1), ERROR_SUCCESS);
  EXPECT_EQ(set_only.QueryDword("y", &v), ERROR_ACCESS_DENIED);
  std::string name;
  EXPECT_EQ(set_only.EnumKey(0, &name), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, BadNamesAndClosedOrDeletedKeys) {
  auto store = Store::InMemory();
  Key k;
  for (const char* bad : {"\\Lead", "A\\\\B", "\\"}) {
    EXPECT_EQ(store->CreateKey(Root::LocalMachine, bad, KEY_ALL_ACCESS, &k),
              ERROR_INVALID_PARAMETER)
        << bad;
  }
  EXPECT_EQ(store->CreateKey(Root::LocalMachine, std::string(256, 'k'), KEY_ALL_ACCESS, &k),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store->CreateKey(Root::LocalMachine, std::string(255, 'k'), KEY_ALL_ACCESS, &k),
            ERROR_SUCCESS);

  Key parent, child;
  ASSERT_EQ(store->CreateKey(Root::LocalMachine, "P\\C", KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
  ASSERT_EQ(store->OpenKey(Root::LocalMachine, "P", KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  EXPECT_EQ(store->DeleteKey(Root::LocalMachine, "P"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(parent.DeleteKey("c"), ERROR_SUCCESS);
  EXPECT_EQ(parent.DeleteKey("c"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(child.SetDword("x", 1), ERROR_KEY_DELETED);

  Key moved = std::move(parent);
  EXPECT_FALSE(parent.IsOpen());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(parent.SetDword("x", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(moved.SetDword("x", 1), ERROR_SUCCESS);
  EXPECT_EQ(moved.Close(), ERROR_SUCCESS);
  EXPECT_EQ(moved.Close(), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, FileStorePersistsAcrossInstancesAndSeesOtherWriters) {
  auto a = Store::AtDirectory(dir());
  {
    Key k;
    ASSERT_EQ(a->CreateKey(Root::LocalMachine, "Soft\\App", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // Names and data that need escaping in the file.
    ASSERT_EQ(k.SetString("with space %\\ and\nnewline", "x y\n"), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("", 9), ERROR_SUCCESS);
    const uint8_t bytes[] = {0, 0xFF, '\n', ' '};
    ASSERT_EQ(k.SetValue("bin", REG_BINARY, bytes, 4), ERROR_SUCCESS);
    Key sub;
    ASSERT_EQ(k.CreateKey("Sp ace%", KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
  }
  auto b = Store::AtDirectory(dir());
  Key kb;
  ASSERT_EQ(b->OpenKey(Root::LocalMachine, "soft\\app", KEY_ALL_ACCESS, &kb), ERROR_SUCCESS);
  std::string s;
  EXPECT_EQ(kb.QueryString("WITH SPACE %\\ AND\nNEWLINE", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "x y\n");
  uint32_t d = 0;
  EXPECT_EQ(kb.QueryDword("", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 9u);
  uint8_t bytes[4];
  uint32_t len = 4;
  EXPECT_EQ(kb.QueryValue("bin", nullptr, bytes, &len), ERROR_SUCCESS);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], '\n');
  std::string sub;
  EXPECT_EQ(kb.EnumKey(0, &sub), ERROR_SUCCESS);
  EXPECT_EQ(sub, "Sp ace%");

  // A change through b is seen by a, which still holds its older copy.
  ASSERT_EQ(kb.SetDword("", 10), ERROR_SUCCESS);
  Key ka;
  ASSERT_EQ(a->OpenKey(Root::LocalMachine, "Soft\\App", KEY_ALL_ACCESS, &ka), ERROR_SUCCESS);
  EXPECT_EQ(ka.QueryDword("", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 10u);
  ASSERT_EQ(ka.DeleteValue("bin"), ERROR_SUCCESS);
  EXPECT_EQ(kb.QueryValue("bin", nullptr, nullptr, &len), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, InterruptedWriteLeavesTheOldFile) {
  auto store = Store::AtDirectory(dir());
  Key k;
  ASSERT_EQ(store->CreateKey(Root::LocalMachine, "App", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword("v", 1), ERROR_SUCCESS);
  const std::string before = ReadAll(store->FilePath());
  ASSERT_FALSE(before.empty());

  for (WriteStage stage : {WriteStage::TempWritten, WriteStage::BeforeRename}) {
    store->SetWriteFaultHook([stage](WriteStage s) { return s != stage; });
    EXPECT_EQ(k.SetDword("v", 2), ERROR_WRITE_FAULT);
    Key other;
    EXPECT_EQ(k.CreateKey("New", KEY_ALL_ACCESS, &other), ERROR_WRITE_FAULT);
    EXPECT_EQ(ReadAll(store->FilePath()), before);
    // Neither this store nor a fresh one sees the failed change.
    uint32_t v = 0;
    EXPECT_EQ(k.QueryDword("v", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    auto fresh = Store::AtDirectory(dir());
    Key fk;
    ASSERT_EQ(fresh->OpenKey(Root::LocalMachine, "App", KEY_READ, &fk), ERROR_SUCCESS);
    EXPECT_EQ(fk.QueryDword("v", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(fresh->OpenKey(Root::LocalMachine, "App\\New", KEY_READ, &fk), ERROR_FILE_NOT_FOUND);
  }
  // The next write, uninterrupted, replaces the leftover temporary file.
  store->SetWriteFaultHook(nullptr);
  EXPECT_EQ(k.SetDword("v", 3), ERROR_SUCCESS);
  auto fresh = Store::AtDirectory(dir());
  Key fk;
  uint32_t v = 0;
  ASSERT_EQ(fresh->OpenKey(Root::LocalMachine, "App", KEY_READ, &fk), ERROR_SUCCESS);
  EXPECT_EQ(fk.QueryDword("v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
}

// What sits at a path, told apart well enough to see that it was kept as it
// was: its kind, and its bytes, link target or size.
std::string Fingerprint(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    char target[256] = {};
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (st.st_size > (1 << 20)) return "file of " + std::to_string(st.st_size) + " bytes";
  return "file: " + ReadAll(path);
}

// The entries found at the path moved aside ("<path>.unusable-...").
std::vector<std::string> KeptAside(const std::string& dir) {
  std::vector<std::string> kept;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind("registry.dat.unusable-", 0) == 0) {
        kept.push_back(dir + "/" + e->d_name);
      }
    }
    ::closedir(d);
  }
  return kept;
}

struct UnusableStoreCase {
  const char* name;
  std::function<void(const std::string& path)> plant;
  friend void PrintTo(const UnusableStoreCase& c, std::ostream* os) { *os << c.name; }
};

class UnusableStoreTest : public RegistryTest,
                          public ::testing::WithParamInterface<UnusableStoreCase> {};

// Whatever another program leaves at the store's path, the store opens
// without waiting on it, keeps the entry under a new name exactly as it
// was, says so on the debug output, and works on from empty settings. The
// time bound is far above the open's time even under a sanitizer on a busy
// machine: only a wait or a blow-up in the file's size trips it (how fast
// the store reads is registry_bench's to say).
TEST_P(UnusableStoreTest, IsKeptAsideAndTheStoreStartsEmpty) {
  ASSERT_EQ(paths::MakeDirs(dir(), 0700), 0);
  const std::string path = dir() + "/registry.dat";
  GetParam().plant(path);
  const std::string planted = Fingerprint(path);
  debug_output::Capture capture;

  const auto start = std::chrono::steady_clock::now();
  auto store = Store::AtDirectory(dir());
  Key key;
  EXPECT_EQ(store->OpenKey(Root::LocalMachine, "A", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  const std::vector<std::string> kept = KeptAside(dir());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Fingerprint(kept[0]), planted);
  EXPECT_TRUE(capture.Contains("settings store " + path + ": refused"));
  EXPECT_TRUE(capture.Contains("kept as " + kept[0]));

  ASSERT_EQ(store->CreateKey(Root::LocalMachine, "A", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Level", 4), ERROR_SUCCESS);
  uint32_t level = 0;
  auto again = Store::AtDirectory(dir());
  ASSERT_EQ(again->OpenKey(Root::LocalMachine, "A", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryDword("Level", &level), ERROR_SUCCESS);
  EXPECT_EQ(level, 4u);
  EXPECT_EQ(Fingerprint(kept[0]), planted);  // the next write did not touch it
}

// Another program's store (the service's, read by an application) leaves
// the entry where it is, for its owner to keep aside and report: the reader
// says so once and gets nothing from it, writes included, until the owner
// has moved it; then it reads the owner's fresh store.
TEST_P(UnusableStoreTest, AnotherProgramsStoreLeavesItToItsOwner) {
  ASSERT_EQ(paths::MakeDirs(dir(), 0700), 0);
  const std::string path = dir() + "/registry.dat";
  GetParam().plant(path);
  const std::string planted = Fingerprint(path);
  debug_output::Capture capture;

  auto reader = Store::OfAnotherProgramAt(dir());
  Key key;
  EXPECT_EQ(reader->OpenKey(Root::LocalMachine, "A", KEY_READ, &key), ERROR_BADDB);
  EXPECT_EQ(reader->CreateKey(Root::LocalMachine, "A", KEY_ALL_ACCESS, &key), ERROR_BADDB);
  EXPECT_EQ(Fingerprint(path), planted);
  EXPECT_TRUE(KeptAside(dir()).empty());
  EXPECT_EQ(capture.Count("settings store " + path + ": refused"), 1u);
  EXPECT_TRUE(capture.Contains("its settings are not used"));

  auto owner = Store::AtDirectory(dir());
  ASSERT_EQ(owner->CreateKey(Root::LocalMachine, "A", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Level", 4), ERROR_SUCCESS);
  const std::vector<std::string> kept = KeptAside(dir());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Fingerprint(kept[0]), planted);
  uint32_t level = 0;
  ASSERT_EQ(reader->OpenKey(Root::LocalMachine, "A", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryDword("Level", &level), ERROR_SUCCESS);
  EXPECT_EQ(level, 4u);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, UnusableStoreTest,
    ::testing::Values(
        UnusableStoreCase{"Fifo",
                          [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        UnusableStoreCase{"Directory",
                          [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        UnusableStoreCase{"SymlinkToAStore",
                          [](const std::string& p) {
                            WriteText(p + ".elsewhere", "QEVREG 1 5\nK 0 \nK 0 A\n");
                            ASSERT_EQ(::symlink((p + ".elsewhere").c_str(), p.c_str()), 0);
                          }},
        UnusableStoreCase{
            "SymlinkToADevice",
            [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
        UnusableStoreCase{"LargerThanFourMegabytes",
                          [](const std::string& p) {
                            WriteText(p, "QEVREG 1 5\n");
                            ASSERT_EQ(::truncate(p.c_str(), (4 << 20) + 1), 0);
                          }},
        UnusableStoreCase{
            "Truncated", [](const std::string& p) { WriteText(p, "QEVREG 1 5\nK 0 A\nV 4 0a00"); }},
        UnusableStoreCase{"Garbage",
                          [](const std::string& p) {
                            WriteText(p,
                                      "\x7f"
                                      "ELF\x02\x01\x01 junk\n");
                          }},
        UnusableStoreCase{
            "UnknownLine",
            [](const std::string& p) { WriteText(p, "QEVREG 1 5\nK 0 A\nX nonsense\n"); }},
        UnusableStoreCase{"BadValueType",
                          [](const std::string& p) {
                            WriteText(p, "QEVREG 1 5\nK 0 A\nV dword 0a000000 Level\n");
                          }},
        UnusableStoreCase{"NestedDeeperThanTheLimit",
                          [](const std::string& p) {
                            std::string path = "k";
                            for (size_t i = 1; i <= kMaxKeyDepth; ++i) path += "\\k";
                            WriteText(p, "QEVREG 1 5\nK 0 " + path + "\nV 4 0a000000 Level\n");
                          }},
        UnusableStoreCase{"TwoMegabytesOfOneNestedKey",
                          [](const std::string& p) {
                            std::string path = "k";
                            while (path.size() < (2u << 20)) path += "\\k";
                            WriteText(p, "QEVREG 1 5\nK 0 " + path + "\n");
                          }},
        // Small in bytes, but each key costs far more in memory than on disk.
        UnusableStoreCase{"MoreKeysThanTheLimit",
                          [](const std::string& p) {
                            std::string text = "QEVREG 1 5\n";
                            for (size_t i = 0; i <= kMaxStoreKeys; ++i) {
                              text += "K 0 k" + std::to_string(i) + "\n";
                            }
                            WriteText(p, text);
                          }},
        UnusableStoreCase{"TypeBeyond32Bits",
                          [](const std::string& p) {
                            WriteText(p, "QEVREG 1 5\nK 0 A\nV 4294967296 0a000000 Level\n");
                          }}),
    [](const ::testing::TestParamInfo<UnusableStoreCase>& info) { return info.param.name; });

// A key at the deepest level allowed reads and writes back at about the size
// it was read at (the keys in between need no line of their own); one level
// more is refused at creation.
TEST_F(RegistryTest, DeepestKeyRoundTripsAtItsOwnSize) {
  ASSERT_EQ(paths::MakeDirs(dir(), 0700), 0);
  const std::string path = dir() + "/registry.dat";
  std::string deepest = "k";
  for (size_t i = 1; i < kMaxKeyDepth; ++i) deepest += "\\k";
  WriteText(path, "QEVREG 1 5\nK 0 " + deepest + "\nV 4 0a000000 Level\n");
  const size_t planted = ReadAll(path).size();

  auto store = Store::AtDirectory(dir());
  Key key;
  ASSERT_EQ(store->OpenKey(Root::LocalMachine, deepest, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  uint32_t level = 0;
  EXPECT_EQ(key.QueryDword("Level", &level), ERROR_SUCCESS);
  EXPECT_EQ(level, 10u);
  Key deeper;
  EXPECT_EQ(key.CreateKey("one-more", KEY_ALL_ACCESS, &deeper), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(key.SetDword("Level", 11), ERROR_SUCCESS);
  EXPECT_LT(ReadAll(path).size(), planted + 64);
  EXPECT_TRUE(KeptAside(dir()).empty());

  auto again = Store::AtDirectory(dir());
  ASSERT_EQ(again->OpenKey(Root::LocalMachine, deepest, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryDword("Level", &level), ERROR_SUCCESS);
  EXPECT_EQ(level, 11u);
}

// A file written by hand: subkeys out of order (few and many), a key named
// again later, and a value set twice (the later wins) read as the store
// would have written them.
TEST_F(RegistryTest, OutOfOrderFileReadsAsItsSortedTwin) {
  ASSERT_EQ(paths::MakeDirs(dir(), 0700), 0);
  std::string text = "QEVREG 1 5\n";
  for (int i = 30; i-- > 0;) text += "K 0 Many\\k" + std::to_string(100 + i) + "\n";
  text += "K 0 Few\\b\nK 0 Few\\a\nV 4 01000000 One\nK 0 Few\\B\nV 4 02000000 Two\n";
  for (int i = 0; i < 20; ++i)
    text += "V 4 0" + std::to_string(i % 10) + "000000 v" + std::to_string(i) + "\n";
  text += "V 4 09000000 V3\nK 0 Many\\K100\nV 4 07000000 Seven\n";
  WriteText(dir() + "/registry.dat", text);

  auto store = Store::AtDirectory(dir());
  Key few, many, b;
  ASSERT_EQ(store->OpenKey(Root::LocalMachine, "Few", KEY_READ, &few), ERROR_SUCCESS);
  std::string name;
  ASSERT_EQ(few.EnumKey(0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "a");
  ASSERT_EQ(few.EnumKey(1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(few.EnumKey(2, &name), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(few.OpenKey("B", KEY_READ, &b), ERROR_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(b.QueryDword("Two", &value), ERROR_SUCCESS);
  EXPECT_EQ(b.QueryDword("v3", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 9u);
  KeyInfo info;
  ASSERT_EQ(b.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 21u);
  ASSERT_EQ(store->OpenKey(Root::LocalMachine, "Many", KEY_READ, &many), ERROR_SUCCESS);
  ASSERT_EQ(many.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 30u);
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_EQ(many.EnumKey(i, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, "k" + std::to_string(100 + i));
  }
  ASSERT_EQ(many.OpenKey("k100", KEY_READ, &b), ERROR_SUCCESS);
  EXPECT_EQ(b.QueryDword("Seven", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
}

// A change that would make the file larger than the reader accepts fails
// with its own error; the file and every setting stay as they were, and a
// change that fits still goes through.
TEST_F(RegistryTest, ChangePastTheSizeLimitFailsAndKeepsTheStore) {
  auto store = Store::AtDirectory(dir());
  Key key;
  ASSERT_EQ(store->CreateKey(Root::LocalMachine, "A", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Level", 4), ERROR_SUCCESS);
  const std::vector<uint8_t> filler((kMaxStoreFileBytes / 2) - 4096, 0xab);
  ASSERT_EQ(key.SetValue("Filler", REG_BINARY, filler.data(), static_cast<uint32_t>(filler.size())),
            ERROR_SUCCESS);
  const std::string before = ReadAll(store->FilePath());

  debug_output::Capture capture;
  const std::vector<uint8_t> more(8192, 0xcd);
  EXPECT_EQ(key.SetValue("More", REG_BINARY, more.data(), static_cast<uint32_t>(more.size())),
            ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_TRUE(capture.Contains("over the limit of " + std::to_string(kMaxStoreFileBytes)));
  uint32_t type = 0;
  uint32_t length = 0;
  EXPECT_EQ(key.QueryValue("More", &type, nullptr, &length), ERROR_FILE_NOT_FOUND);

  auto again = Store::AtDirectory(dir());
  ASSERT_EQ(again->OpenKey(Root::LocalMachine, "A", KEY_READ, &key), ERROR_SUCCESS);
  uint32_t level = 0;
  EXPECT_EQ(key.QueryDword("Level", &level), ERROR_SUCCESS);
  EXPECT_EQ(level, 4u);
  EXPECT_TRUE(KeptAside(dir()).empty());
  ASSERT_EQ(key.Close(), ERROR_SUCCESS);
  ASSERT_EQ(again->OpenKey(Root::LocalMachine, "A", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetDword("Level", 5), ERROR_SUCCESS);
  EXPECT_NE(ReadAll(again->FilePath()), before);
}

// Everything a store holds, key by key, as text: what a change that was not
// made must leave as it was.
std::string Contents(const std::shared_ptr<Store>& store) {
  std::string out;
  for (Root root : {Root::LocalMachine, Root::CurrentUser}) {
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
      const std::string path = pending.back();
      pending.pop_back();
      Key key;
      if (store->OpenKey(root, path, KEY_READ, &key) != ERROR_SUCCESS) return "unreadable";
      out += "K " + path + "\n";
      std::string name;
      for (uint32_t i = 0; key.EnumValue(i, &name) == ERROR_SUCCESS; ++i) {
        uint32_t type = 0;
        uint32_t length = 0;
        (void)key.QueryValue(name, &type, nullptr, &length);
        out += "V " + name + " " + std::to_string(type) + " " + std::to_string(length) + "\n";
      }
      for (uint32_t i = 0; key.EnumKey(i, &name) == ERROR_SUCCESS; ++i) {
        pending.push_back(path.empty() ? name : path + "\\" + name);
      }
    }
  }
  return out;
}

// A store file of exactly the size bound, under a short generation number:
// any change that does not shrink the file by more than the number grows
// (19 digits) is refused.
void WriteFullStore(const std::string& path) {
  std::string text =
      "QEVREG 1 5\nK 0 App\nV 4 03000000 Level\nV 1 6100 Name\nK 0 App\\Empty\nK 0 Filler\nV 3 ";
  const size_t room = kMaxStoreFileBytes - text.size() - 3;  // " F\n"
  text.append(room - room % 2, 'a');
  text += room % 2 == 0 ? " F\n" : " FG\n";
  ASSERT_EQ(text.size(), kMaxStoreFileBytes);
  WriteText(path, text);
}

// Each kind of change refused at the bound leaves the store as it was, in
// this store and in a fresh one, and the file untouched. The refusal does
// not make the store read the file again: a file changed in place under the
// same generation (which no writer of ours does) is not seen.
TEST_F(RegistryTest, ChangesRefusedAtTheBoundLeaveTheStoreAsItWas) {
  ASSERT_EQ(paths::MakeDirs(dir(), 0700), 0);
  auto store = Store::AtDirectory(dir());
  ASSERT_NO_FATAL_FAILURE(WriteFullStore(store->FilePath()));
  const std::string file = ReadAll(store->FilePath());
  const std::string contents = Contents(store);
  Key app;
  ASSERT_EQ(store->OpenKey(Root::LocalMachine, "App", KEY_ALL_ACCESS, &app), ERROR_SUCCESS);
  const std::vector<uint8_t> longer(8, 0x11);
  struct Case {
    const char* what;
    std::function<uint32_t()> change;
  } cases[] = {
      {"a new value", [&] { return app.SetDword("Sink", 1); }},
      {"a value replaced", [&] { return app.SetDword("Level", 4); }},
      {"a value made longer", [&] { return app.SetValue("Name", REG_BINARY, longer.data(), 8); }},
      {"a new key under a key with values",
       [&] {
         Key made;
         return app.CreateKey("New\\Deeper", KEY_ALL_ACCESS, &made);
       }},
      {"a new key under a key without values",
       [&] {
         Key made;
         return store->CreateKey(Root::LocalMachine, "App\\Empty\\Sub", KEY_ALL_ACCESS, &made);
       }},
      {"a value deleted", [&] { return app.DeleteValue("Name"); }},
      {"a key deleted", [&] { return store->DeleteKey(Root::LocalMachine, "App\\Empty"); }},
  };
  std::string edited = file;
  const std::string level = "V 4 03000000 Level";
  edited.replace(edited.find(level), level.size(), "V 4 07000000 Level");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.change(), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(ReadAll(store->FilePath()), file);
    WriteText(store->FilePath(), edited);
    uint32_t value = 0;
    EXPECT_EQ(app.QueryDword("Level", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 3u) << "the file was read again";
    WriteText(store->FilePath(), file);
    EXPECT_EQ(Contents(store), contents);
    EXPECT_EQ(Contents(Store::AtDirectory(dir())), contents);
  }
}

// The store knows the size of the file a change makes without writing it
// out: after every kind of change, a filler value that brings the file to
// exactly the bound is taken, and one a byte longer is refused.
TEST_F(RegistryTest, TheSizeBoundHoldsToTheByteAfterEveryKindOfChange) {
  auto store = Store::AtDirectory(dir());
  Key filler;
  ASSERT_EQ(store->CreateKey(Root::LocalMachine, "Filler", KEY_ALL_ACCESS, &filler), ERROR_SUCCESS);
  std::string filler_name;
  // Fills the file to the bound: a line "V 3 <hex> <name>\n" of the bytes
  // left, the name's length taking up an odd byte.
  auto fill_to_the_bound = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(store->FilePath().c_str(), &st), 0);
    const size_t line = kMaxStoreFileBytes - static_cast<size_t>(st.st_size);
    filler_name = (line - 6) % 2 == 1 ? "F" : "FF";
    const std::vector<uint8_t> data((line - 6 - filler_name.size()) / 2, 0x5a);
    const uint32_t length = static_cast<uint32_t>(data.size());
    EXPECT_EQ(filler.SetValue(filler_name + "X", REG_BINARY, data.data(), length),
              ERROR_NOT_ENOUGH_QUOTA);
    ASSERT_EQ(filler.SetValue(filler_name, REG_BINARY, data.data(), length), ERROR_SUCCESS);
    ASSERT_EQ(::stat(store->FilePath().c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMaxStoreFileBytes);
  };
  auto key = [&](Root root, const char* path) {
    Key k;
    EXPECT_EQ(store->CreateKey(root, path, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    return k;
  };
  const std::vector<uint8_t> hundred(100, 0x33);
  const Root lm = Root::LocalMachine;
  struct Step {
    const char* what;
    std::function<uint32_t()> change;
  } steps[] = {
      {"a value on a new key", [&] { return key(lm, "Soft\\App").SetDword("v", 1); }},
      {"a subkey under a key with values",
       [&] { return key(lm, "Soft\\App\\Sub").SetDword("w", 2); }},
      {"keys under a key without values", [&] { return key(lm, "Soft\\Bare\\Deep\\Er").Close(); }},
      {"an escaped value name on a key with subkeys",
       [&] { return key(lm, "Soft\\Bare").SetString("with space %\\", "x y"); }},
      {"a value replaced by a longer one",
       [&] { return key(lm, "Soft\\App").SetValue("v", REG_BINARY, hundred.data(), 100); }},
      {"a value replaced by an empty one",
       [&] { return key(lm, "Soft\\App").SetValue("v", REG_NONE, nullptr, 0); }},
      {"the last value of a key with subkeys deleted",
       [&] { return key(lm, "Soft\\Bare").DeleteValue("with space %\\"); }},
      {"a leaf deleted, its parent left without subkeys",
       [&] { return store->DeleteKey(lm, "Soft\\Bare\\Deep\\Er"); }},
      {"a leaf with a value deleted", [&] { return store->DeleteKey(lm, "Soft\\App\\Sub"); }},
      {"an escaped key name", [&] { return key(lm, "Soft\\Sp ace%\\x").Close(); }},
      {"the first key under the other root",
       [&] { return key(Root::CurrentUser, "User").SetQword("q", 7); }},
      {"a value of a root's own", [&] { return key(lm, "").SetDword("", 9); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!filler_name.empty()) {
      ASSERT_EQ(filler.DeleteValue(filler_name), ERROR_SUCCESS);
    }
    ASSERT_EQ(step.change(), ERROR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(fill_to_the_bound());
  }
}

// A writer that died leaves its temporary behind: the next writer removes
// those of processes that no longer run, under the store's lock, and
// leaves every other entry (a running process's, a folder, other names).
// A reader removes nothing.
TEST_F(RegistryTest, TheNextWriterRemovesTheTemporariesOfWritersThatAreGone) {
  auto store = Store::AtDirectory(dir());
  Key key;
  ASSERT_EQ(store->CreateKey(Root::LocalMachine, "App", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // Processes that have ended (and were waited for).
  auto gone_pid = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::to_string(child);
  };
  const std::string gone = gone_pid();
  const std::string gone_folder = gone_pid();
  const std::string running = std::to_string(::getppid());
  const std::string temp = dir() + "/registry.dat.tmp.";
  struct Entry {
    std::string path;
    bool stays;
  } entries[] = {
      {temp + gone, false},
      {temp + running, true},
      {temp + "0" + gone, true},
      {temp + gone + ".x", true},
      {temp, true},
      {dir() + "/registry.dat.tmp" + gone, true},
      {temp + "99999999999", true},
  };
  for (const Entry& e : entries) WriteText(e.path, std::string(4096, 'x'));
  ASSERT_EQ(::mkdir((temp + gone_folder).c_str(), 0700), 0);

  uint32_t value = 0;
  EXPECT_EQ(key.QueryDword("v", &value), ERROR_FILE_NOT_FOUND);
  struct stat st {};
  EXPECT_EQ(::lstat(entries[0].path.c_str(), &st), 0) << "a reader removed a temporary";
  ASSERT_EQ(key.SetDword("v", 1), ERROR_SUCCESS);
  for (const Entry& e : entries) {
    EXPECT_EQ(::lstat(e.path.c_str(), &st) == 0, e.stays) << e.path;
  }
  EXPECT_EQ(::lstat((temp + gone_folder).c_str(), &st), 0);
}

// Two stores on one directory (two lock descriptions, as two processes
// have) each write `writes` values into "Shared" at the same time.
void WriteAtOnce(std::shared_ptr<Store> a, std::shared_ptr<Store> b, int writes) {
  auto writer = [writes](std::shared_ptr<Store> store, std::string prefix) {
    Key k;
    ASSERT_EQ(store->CreateKey(Root::LocalMachine, "Shared", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    for (int i = 0; i < writes; ++i) {
      ASSERT_EQ(k.SetDword(prefix + std::to_string(i), static_cast<uint32_t>(i)), ERROR_SUCCESS);
    }
  };
  std::thread ta(writer, std::move(a), "a");
  std::thread tb(writer, std::move(b), "b");
  ta.join();
  tb.join();
}

// The number of values in "Shared", read by a new store.
uint32_t ValuesOfShared(const std::string& dir) {
  auto store = Store::AtDirectory(dir);
  Key k;
  KeyInfo info;
  EXPECT_EQ(store->OpenKey(Root::LocalMachine, "Shared", KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);
  return info.values;
}

// The store bounds its keys as well as its bytes: a create that would pass
// the bound fails with 1816 and makes none of its keys; deleting one makes
// room again, and the count holds across a reload of the file.
TEST_F(RegistryTest, KeysAreBoundedAsWellAsBytes) {
  auto store = Store::AtDirectory(dir());
  Key top;
  ASSERT_EQ(store->CreateKey(Root::CurrentUser, "", KEY_ALL_ACCESS, &top), ERROR_SUCCESS);
  // Many keys in one file write each: a few hundred parents of up to 256
  // children, made through an in-memory twin and written once.
  std::string text = "QEVREG 1 5\n";
  for (size_t i = 0; i + 1 < kMaxStoreKeys; ++i) {
    if (i % 257 == 0) {
      text += "K 1 p" + std::to_string(i / 257) + "\n";
    } else {
      text += "K 1 p" + std::to_string(i / 257) + "\\c" + std::to_string(i % 257) + "\n";
    }
  }
  WriteText(store->FilePath(), text);
  Key key;
  debug_output::Capture capture;
  // One key left: a create of two levels is refused whole.
  EXPECT_EQ(top.CreateKey("Two\\Levels", KEY_ALL_ACCESS, &key), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(store->OpenKey(Root::CurrentUser, "Two", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("the most it keeps is " + std::to_string(kMaxStoreKeys)));
  ASSERT_EQ(top.CreateKey("One", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(top.CreateKey("Another", KEY_ALL_ACCESS, &key), ERROR_NOT_ENOUGH_QUOTA);
  // Values still change under the bound.
  ASSERT_EQ(store->OpenKey(Root::CurrentUser, "One", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetDword("Level", 3), ERROR_SUCCESS);

  auto again = Store::AtDirectory(dir());
  Key other;
  EXPECT_EQ(again->CreateKey(Root::CurrentUser, "Another", KEY_ALL_ACCESS, &other),
            ERROR_NOT_ENOUGH_QUOTA);
  ASSERT_EQ(again->DeleteKey(Root::CurrentUser, "One"), ERROR_SUCCESS);
  EXPECT_EQ(again->CreateKey(Root::CurrentUser, "Another", KEY_ALL_ACCESS, &other), ERROR_SUCCESS);
}

// Another program replaces the lock file while a store holds the old one
// open: each change still locks the file at the path, so a writer that
// opens the new one waits for it, and every value each reported written is
// in the store. Each process writes through a temporary of its own.
TEST_F(RegistryTest, ReplacedLockFileLosesNoValue) {
  auto a = Store::AtDirectory(dir());
  Key key;
  ASSERT_EQ(a->CreateKey(Root::LocalMachine, "Shared", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("first", 1), ERROR_SUCCESS);  // the lock file is open now
  const std::string lock_path = dir() + "/registry.lock";
  WriteText(lock_path + ".new", "");
  ASSERT_EQ(::rename((lock_path + ".new").c_str(), lock_path.c_str()), 0);

  // While the write's temporary is there, the lock at the path is held, and
  // the temporary is this process's own.
  int free_lock_seen = 0;
  bool own_temp_seen = false;
  a->SetWriteFaultHook([&](WriteStage stage) {
    if (stage != WriteStage::TempWritten) return true;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++free_lock_seen;
      ::close(fd);
    }
    struct stat st {};
    own_temp_seen =
        ::lstat((dir() + "/registry.dat.tmp." + std::to_string(::getpid())).c_str(), &st) == 0;
    return true;
  });
  EXPECT_EQ(key.SetDword("second", 2), ERROR_SUCCESS);
  EXPECT_EQ(free_lock_seen, 0);
  EXPECT_TRUE(own_temp_seen);
  a->SetWriteFaultHook(nullptr);

  // Two stores write at once after another replacement.
  WriteText(lock_path + ".new", "");
  ASSERT_EQ(::rename((lock_path + ".new").c_str(), lock_path.c_str()), 0);
  constexpr int kWrites = 30;
  WriteAtOnce(a, Store::AtDirectory(dir()), kWrites);
  EXPECT_EQ(ValuesOfShared(dir()), 2u + 2 * kWrites);
}

// The store file removed, or set aside by the store's own checks, while a
// key is open: the key's writes fail as on a deleted key (a caller opens it
// again), a key opened afterwards writes into a new file, and nothing of
// the old tree comes back.
TEST_F(RegistryTest, StoreRemovedWhileRunningStartsAFreshFile) {
  for (const bool set_aside : {false, true}) {
    SCOPED_TRACE(set_aside ? "set aside" : "removed");
    paths::RemoveTree(dir());
    auto store = Store::AtDirectory(dir());
    Key key;
    ASSERT_EQ(store->CreateKey(Root::LocalMachine, "S", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("Old", 1), ERROR_SUCCESS);
    if (set_aside) {
      WriteText(store->FilePath(), "not a store\n");
    } else {
      ASSERT_EQ(::unlink(store->FilePath().c_str()), 0);
    }
    EXPECT_EQ(key.SetDword("New", 2), ERROR_KEY_DELETED);
    Key fresh;
    ASSERT_EQ(store->CreateKey(Root::LocalMachine, "S", KEY_ALL_ACCESS, &fresh), ERROR_SUCCESS);
    ASSERT_EQ(fresh.SetDword("New", 2), ERROR_SUCCESS);
    auto again = Store::AtDirectory(dir());
    ASSERT_EQ(again->OpenKey(Root::LocalMachine, "S", KEY_READ, &key), ERROR_SUCCESS);
    uint32_t value = 0;
    EXPECT_EQ(key.QueryDword("New", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(key.QueryDword("Old", &value), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(RegistryTest, ConcurrentWritersThroughTwoStoresLoseNothing) {
  constexpr int kWrites = 15;
  WriteAtOnce(Store::AtDirectory(dir()), Store::AtDirectory(dir()), kWrites);
  EXPECT_EQ(ValuesOfShared(dir()), 2u * kWrites);
}

TEST_F(RegistryTest, ConcurrentWriterInAnotherProcessLosesNothing) {
  auto parent = Store::AtDirectory(dir());
  Key k;
  ASSERT_EQ(parent->CreateKey(Root::LocalMachine, "Shared", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  constexpr int kWrites = 15;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = Store::AtDirectory(dir());
    Key ck;
    int failures = own->OpenKey(Root::LocalMachine, "Shared", KEY_ALL_ACCESS, &ck) != 0;
    for (int i = 0; i < kWrites; ++i) {
      failures += ck.SetDword("child" + std::to_string(i), 1) != ERROR_SUCCESS;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(k.SetDword("parent" + std::to_string(i), 1), ERROR_SUCCESS);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  KeyInfo info;
  ASSERT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);  // the parent's store re-reads the file
  EXPECT_EQ(info.values, 2u * kWrites);
}

TEST_F(RegistryTest, ProcessStoreCanBeReplaced) {
  auto mem = Store::InMemory();
  {
    ScopedProcessStore scoped(mem);
    EXPECT_EQ(ProcessStore(), mem);
  }
  EXPECT_NE(ProcessStore(), mem);
}

}  // namespace
}  // namespace plat::registry
