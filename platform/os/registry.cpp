#include "platform/os/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>

#include "platform/os/paths.h"
#include "platform/os/state_file.h"
#include "platform/os/unique_fd.h"

namespace plat::registry {
namespace {

constexpr const char* kFileName = "registry.dat";
// The temporary a change is written to before it replaces the file, with
// the process's id after it: processes never write into each other's.
constexpr std::string_view kTempName = "registry.dat.tmp";
// Generations this store draws have twenty digits, [10^19, 2^64): a file it
// writes is formatted and read in the same steps whatever the draw.
constexpr uint64_t kGenerationFloor = 10'000'000'000'000'000'000ull;
constexpr uint64_t kGenerationSpan = UINT64_MAX - kGenerationFloor + 1;
constexpr const char* kLockName = "registry.lock";
constexpr const char* kMagic = "QEVREG";

// The largest store file read. The service keeps a handful of settings and a
// reservation mirror in it, a few kilobytes; even thousands of reservations
// stay well below a megabyte. At 4 MiB a load still takes milliseconds and a
// few tens of megabytes of memory, while a file planted to be huge is refused
// before any of it is read.
constexpr uint64_t kMaxStoreBytes = kMaxStoreFileBytes;

char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldChar(c);
  return out;
}

struct Value {
  std::string name;
  std::string folded;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

struct Node {
  std::string name;
  std::string folded;
  std::vector<Node> children;  // sorted by folded name
  std::vector<Value> values;   // in the order first set

  Node* Child(const std::string& folded_name) {
    auto it = std::lower_bound(children.begin(), children.end(), folded_name,
                               [](const Node& n, const std::string& f) { return n.folded < f; });
    return (it != children.end() && it->folded == folded_name) ? &*it : nullptr;
  }
  Node* AddChild(const std::string& spelled) {
    std::string f = Fold(spelled);
    auto it = std::lower_bound(children.begin(), children.end(), f,
                               [](const Node& n, const std::string& x) { return n.folded < x; });
    if (it != children.end() && it->folded == f) return &*it;
    Node n;
    n.name = spelled;
    n.folded = std::move(f);
    return &*children.insert(it, std::move(n));
  }
  Value* FindValue(const std::string& folded_name) {
    for (Value& v : values) {
      if (v.folded == folded_name) return &v;
    }
    return nullptr;
  }
};

// The bytes a key's line takes in the file ("K <root> <path>\n"), from the
// bytes of its escaped path.
constexpr size_t KeyLineBytes(size_t path_bytes) { return 5 + path_bytes; }

struct Tree {
  Node roots[2];
  size_t keys = 0;  // below the roots
  // The bytes of the file this tree is written as, its header not counted:
  // kept up to date by every change, so that a change the size bound
  // refuses is known without writing the file out.
  size_t text_bytes = 2 * KeyLineBytes(0);
};

size_t RootIndex(Root r) { return r == Root::LocalMachine ? 0 : 1; }

Node* FindNode(Tree& tree, Root root, const std::vector<std::string>& path) {
  Node* n = &tree.roots[RootIndex(root)];
  for (const std::string& f : path) {
    n = n->Child(f);
    if (n == nullptr) return nullptr;
  }
  return n;
}

// Splits "A\B\C" into its components. A leading separator, an empty
// component or a component longer than the limit is refused; one trailing
// separator is tolerated.
bool SplitPath(std::string_view subkey, std::vector<std::string>* parts) {
  parts->clear();
  if (subkey.empty()) return true;
  if (subkey.front() == '\\') return false;
  if (subkey.back() == '\\') subkey.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t sep = subkey.find('\\', start);
    std::string_view part = subkey.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part.empty() || part.size() > kMaxKeyNameLength) return false;
    parts->emplace_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return true;
}

uint32_t ErrnoToWin32(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    default: return ERROR_WRITE_FAULT;
  }
}

// ---- file format ----------------------------------------------------------
// Line oriented text:
//   QEVREG 1 <generation>
//   K <root 0|1> <escaped components joined by '\'>
//   V <type> <hex data or -> <escaped value name>
// Value lines belong to the key line above them. Escaping turns every byte
// outside '!'..'~', and '%' and '\', into %XX.

// Where a store's text goes: a string, or a count of its bytes.
struct ByteCount {
  size_t bytes = 0;
  void push_back(char) { ++bytes; }
  void append(std::string_view s) { bytes += s.size(); }
};

template <typename Out>
void AppendEscaped(Out* out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E || c == '%' || c == '\\') {
      out->push_back('%');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

void AppendHex(std::string* out, const std::vector<uint8_t>& data) {
  static const char* hex = "0123456789abcdef";
  for (uint8_t b : data) {
    out->push_back(hex[b >> 4]);
    out->push_back(hex[b & 15]);
  }
}

void AppendHex(ByteCount* out, const std::vector<uint8_t>& data) { out->bytes += 2 * data.size(); }

size_t EscapedBytes(std::string_view s) {
  ByteCount count;
  AppendEscaped(&count, s);
  return count.bytes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = HexDigit(s[i + 1]);
    int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

template <typename Out>
void AppendValueLine(Out* out, const Value& v) {
  out->append("V ");
  out->append(std::to_string(v.type));
  out->push_back(' ');
  if (v.data.empty()) out->push_back('-');
  AppendHex(out, v.data);
  out->push_back(' ');
  AppendEscaped(out, v.name);
  out->push_back('\n');
}

size_t ValueLineBytes(const Value& v) {
  ByteCount count;
  AppendValueLine(&count, v);
  return count.bytes;
}

template <typename Out>
void AppendKeyLine(Out* out, size_t root, std::string_view path, const Node& node) {
  out->append("K ");
  out->push_back(static_cast<char>('0' + root));
  out->push_back(' ');
  out->append(path);
  out->push_back('\n');
  for (const Value& v : node.values) AppendValueLine(out, v);
}

// Writes a key line only for a key that holds values or has no subkeys: the
// reader makes every missing parent of a path, so the keys in between need
// no line of their own. Each line written thus stands for one the file had
// (or one a change made), and the written size stays in proportion to the
// store's content however deep it nests. The walk keeps its own stack and
// one path that grows and shrinks with it, never recursing.
bool HasKeyLine(const Node& node) { return !node.values.empty() || node.children.empty(); }

template <typename Out>
void SerializeRoot(Out* out, size_t root, const Node& top) {
  struct Frame {
    const Node* node;
    size_t next_child;
    size_t path_length;  // the path's length before this node's component
  };
  std::string path;
  std::vector<Frame> stack;
  stack.push_back(Frame{&top, 0, 0});
  if (HasKeyLine(top)) AppendKeyLine(out, root, path, top);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next_child == frame.node->children.size()) {
      path.resize(frame.path_length);
      stack.pop_back();
      continue;
    }
    const Node& child = frame.node->children[frame.next_child++];
    const size_t before = path.size();
    if (!path.empty()) path.push_back('\\');
    AppendEscaped(&path, child.name);
    if (HasKeyLine(child)) AppendKeyLine(out, root, path, child);
    stack.push_back(Frame{&child, 0, before});
  }
}

std::string Header(uint64_t generation) {
  return std::string(kMagic) + " 1 " + std::to_string(generation) + "\n";
}

std::string Serialize(const Tree& tree, uint64_t generation) {
  std::string out = Header(generation);
  out.reserve(out.size() + tree.text_bytes);
  for (size_t r = 0; r < 2; ++r) SerializeRoot(&out, r, tree.roots[r]);
  return out;
}

// The bytes of the file a tree is written as, its header not counted: a
// walk over its keys and values (not their data), for a tree just read.
size_t TextBytes(const Tree& tree) {
  ByteCount count;
  for (size_t r = 0; r < 2; ++r) SerializeRoot(&count, r, tree.roots[r]);
  return count.bytes;
}

// The bytes of a key's escaped path, from its folded components (folding
// changes no byte's escaping).
size_t PathBytes(const std::vector<std::string>& path) {
  size_t bytes = path.empty() ? 0 : path.size() - 1;
  for (const std::string& part : path) bytes += EscapedBytes(part);
  return bytes;
}

bool ParseHeader(std::string_view line, uint64_t* generation) {
  std::string prefix = std::string(kMagic) + " 1 ";
  if (line.substr(0, prefix.size()) != prefix) return false;
  std::string_view num = line.substr(prefix.size());
  if (num.empty()) return false;
  uint64_t g = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    g = g * 10 + static_cast<uint64_t>(c - '0');
  }
  *generation = g;
  return true;
}

// Reads a store file into *tree; on failure *why says what is wrong with it.
// The work stays in proportion to the text whatever order or nesting it
// holds: keys and values are found as the lines are read (in the order this
// store writes, without any lookup; otherwise by a short scan or a hash
// index), a key's subkeys that came out of order are sorted once at the
// end, and the tree is put together from the deepest keys up without
// recursing. A path nested
// deeper than kMaxKeyDepth is refused.
bool Parse(std::string_view text, Tree* tree, uint64_t* generation, std::string* why) {
  *tree = Tree();
  *why = "damaged";
  size_t pos = 0;
  auto next_line = [&](std::string_view* line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return false;  // every line ends with a newline
    *line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(&line) || !ParseHeader(line, generation)) return false;

  // Keys by number (0 and 1 are the roots); a key's number is above its
  // parent's.
  struct Flat {
    std::string name;
    std::string folded;
    std::vector<Value> values;
    std::vector<size_t> children;
    bool ascending = true;  // children in strictly rising name order so far
    bool indexed = false;   // children in key_index
  };
  std::vector<Flat> keys(2);
  // At most one key per path component: room for them all, so that the
  // table is never moved as it grows (the memory is touched only as used).
  keys.reserve(2 + static_cast<size_t>(std::count(text.begin(), text.end(), '\\')) +
               static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  // A file this store wrote lists every key's subkeys in name order, one
  // path after the other: a name is then either the last subkey's or a new
  // one past it, found without any lookup. Out of order, a key with few
  // subkeys looks through them; one with more has them in a hash index
  // under "<key>/<folded name>".
  constexpr size_t kScanLimit = 8;
  std::unordered_map<std::string, size_t> key_index;
  std::unordered_map<std::string, size_t> value_index;  // "<key>/<folded name>"
  auto index_name = [](size_t id, const std::string& folded) {
    return std::to_string(id) + "/" + folded;
  };
  auto child_of = [&](size_t parent, std::string&& name, std::string&& folded) {
    Flat& key = keys[parent];
    std::vector<size_t>& children = key.children;
    const size_t id = keys.size();
    if (!children.empty() && keys[children.back()].folded == folded) return children.back();
    if (!key.indexed) {
      if (key.ascending && (children.empty() || keys[children.back()].folded < folded)) {
        // A new name past the others.
      } else if (children.size() <= kScanLimit) {
        for (size_t child : children) {
          if (keys[child].folded == folded) return child;
        }
        key.ascending = false;
      } else {
        for (size_t child : children) {
          key_index.emplace(index_name(parent, keys[child].folded), child);
        }
        key.indexed = true;
        key.ascending = false;
      }
    }
    if (key.indexed) {
      auto [it, added] = key_index.try_emplace(index_name(parent, folded), id);
      if (!added) return it->second;
    }
    children.push_back(id);
    keys.push_back(Flat{std::move(name), std::move(folded), {}, {}});  // `key` is stale now
    return id;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;
  std::string scratch;
  while (next_line(&line)) {
    if (line.size() >= 4 && line.substr(0, 2) == "K " && (line[2] == '0' || line[2] == '1') &&
        line[3] == ' ') {
      current = static_cast<size_t>(line[2] - '0');
      std::string_view path = line.substr(4);
      size_t depth = 0;
      while (!path.empty()) {
        if (++depth > kMaxKeyDepth) {
          *why = "a key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels";
          return false;
        }
        size_t sep = path.find('\\');
        std::string_view part = path.substr(0, sep);
        if (!Unescape(part, &scratch) || scratch.empty()) return false;
        std::string folded = Fold(scratch);
        current = child_of(current, std::string(scratch), std::move(folded));
        if (keys.size() - 2 > kMaxStoreKeys) {
          *why = "more than " + std::to_string(kMaxStoreKeys) + " keys";
          return false;
        }
        if (sep == std::string_view::npos) break;
        path = path.substr(sep + 1);
        if (path.empty()) return false;
      }
    } else if (line.size() >= 2 && line.substr(0, 2) == "V " && current != kNone) {
      std::string_view rest = line.substr(2);
      size_t s1 = rest.find(' ');
      if (s1 == std::string_view::npos || s1 == 0) return false;
      uint64_t type = 0;
      for (char c : rest.substr(0, s1)) {
        if (c < '0' || c > '9') return false;
        type = type * 10 + static_cast<uint64_t>(c - '0');
        if (type > 0xFFFFFFFFu) return false;
      }
      rest = rest.substr(s1 + 1);
      size_t s2 = rest.find(' ');
      if (s2 == std::string_view::npos) return false;
      std::string_view hex = rest.substr(0, s2);
      Value v;
      v.type = static_cast<uint32_t>(type);
      if (hex != "-") {
        if (hex.empty() || hex.size() % 2 != 0) return false;
        v.data.reserve(hex.size() / 2);
        for (size_t i = 0; i < hex.size(); i += 2) {
          int hi = HexDigit(hex[i]);
          int lo = HexDigit(hex[i + 1]);
          if (hi < 0 || lo < 0) return false;
          v.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
      }
      if (!Unescape(rest.substr(s2 + 1), &v.name)) return false;
      v.folded = Fold(v.name);
      // A key's few values are looked through; past that they are indexed.
      std::vector<Value>& values = keys[current].values;
      size_t found = values.size();
      if (values.size() <= kScanLimit) {
        for (size_t i = 0; i < values.size(); ++i) {
          if (values[i].folded == v.folded) found = i;
        }
        if (found == values.size() && values.size() == kScanLimit) {
          for (size_t i = 0; i < values.size(); ++i) {
            value_index.emplace(index_name(current, values[i].folded), i);
          }
          value_index.emplace(index_name(current, v.folded), values.size());
        }
      } else if (auto [it, added] =
                     value_index.try_emplace(index_name(current, v.folded), values.size());
                 !added) {
        found = it->second;
      }
      if (found < values.size()) {
        values[found] = std::move(v);
      } else {
        values.push_back(std::move(v));
      }
    } else {
      return false;
    }
  }
  if (pos != text.size()) return false;

  // From the last key back to the roots: every subkey is complete before
  // its parent takes it.
  std::vector<Node> built(keys.size());
  for (size_t id = keys.size(); id-- > 0;) {
    Flat& flat = keys[id];
    Node& node = built[id];
    node.name = std::move(flat.name);
    node.folded = std::move(flat.folded);
    node.values = std::move(flat.values);
    if (!flat.ascending) {
      std::sort(flat.children.begin(), flat.children.end(),
                [&](size_t a, size_t b) { return built[a].folded < built[b].folded; });
    }
    node.children.reserve(flat.children.size());
    for (size_t child : flat.children) node.children.push_back(std::move(built[child]));
  }
  tree->roots[0] = std::move(built[0]);
  tree->roots[1] = std::move(built[1]);
  tree->keys = keys.size() - 2;
  tree->text_bytes = TextBytes(*tree);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // False when the lock cannot be taken (an fd of -1 included).
  bool Take(int fd, int op) {
    Release();
    if (fd < 0) return false;
    while (::flock(fd, op) != 0) {
      if (errno != EINTR) return false;
    }
    fd_ = fd;
    return true;
  }
  void Release() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when the file open as `fd` starts with a store header naming
// `generation`.
bool HeaderNames(int fd, uint64_t generation) {
  char head[64];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const std::string_view text(head, static_cast<size_t>(n));
  const size_t nl = text.find('\n');
  uint64_t file_generation = 0;
  return nl != std::string_view::npos && ParseHeader(text.substr(0, nl), &file_generation) &&
         file_generation == generation;
}

// The process id a store temporary's name ends in; 0 for another name.
pid_t TemporaryOwner(std::string_view name) {
  if (name.substr(0, kTempName.size()) != kTempName || name.size() <= kTempName.size() ||
      name[kTempName.size()] != '.') {
    return 0;
  }
  const std::string_view digits = name.substr(kTempName.size() + 1);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// True when `fd` is the file now at `path` (not a link to it).
bool IsFileAt(int fd, const std::string& path) {
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

}  // namespace

// ---- the store ------------------------------------------------------------

// Takes a change to a tree back (see Store::Impl::Modify).
using Undo = std::function<void(Tree&)>;

void EraseChild(Node* parent, const std::string& folded_name) {
  Node* child = parent->Child(folded_name);
  parent->children.erase(parent->children.begin() + (child - parent->children.data()));
}

struct Store::Impl {
  mutable std::mutex mutex;
  Tree tree;
  bool read_only[2] = {false, false};
  std::function<bool(WriteStage)> hook;

  // File backing (directory empty for an in-memory store).
  std::string directory;
  UniqueFd lock_fd;
  bool loaded = false;
  bool leaves_unusable_files = false;  // another program's store
  bool unreadable_reported = false;
  bool lock_reported = false;
  uint64_t generation = 0;
  std::mt19937_64 random{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};

  // Refusals a writer may provoke on every change: rate-limited.
  state_file::ReportLimit refusals;

  bool file_backed() const { return !directory.empty(); }
  std::string FilePath() const { return directory + "/" + kFileName; }
  std::string LockPath() const { return directory + "/" + kLockName; }

  uint32_t OpenLockFile(bool for_write) {
    if (lock_fd) return ERROR_SUCCESS;
    int rc = paths::MakeDirs(directory, 0700);
    if (rc != 0) return for_write ? ErrnoToWin32(rc) : ERROR_SUCCESS;
    std::string path = LockPath();
    // The lock file holds nothing; it only needs to be a regular file.
    const state_file::Result opened = state_file::OpenForAppend(path, 0600, &lock_fd);
    if (opened.ok()) return ERROR_SUCCESS;
    if (!lock_reported) {
      lock_reported = true;
      state_file::ReportProblem(state_file::Describe("settings store lock", path, opened));
    }
    if (!for_write) return ERROR_SUCCESS;
    return opened.error != 0 ? ErrnoToWin32(opened.error) : ERROR_ACCESS_DENIED;
  }

  // Brings the tree up to date with the file (lock held). A file that is not
  // a store (refused by its kind or size, or not in the store's format) is
  // moved aside under a new name, reported, and the store starts empty; one
  // that cannot be read at all is reported once and fails every operation,
  // so it is never overwritten.
  uint32_t Refresh() {
    std::string text;
    const std::string path = FilePath();
    UniqueFd fd;
    state_file::Result read = state_file::OpenForRead(path, kMaxStoreBytes, &fd);
    if (read.ok()) {
      // A file whose header names the generation in memory is the one read
      // before: the rest of it is not read again.
      if (loaded && HeaderNames(fd.get(), generation)) return ERROR_SUCCESS;
      read = state_file::ReadRest(fd.get(), kMaxStoreBytes, &text);
    }
    if (read.outcome == state_file::Outcome::Absent) {
      if (!loaded || generation != 0) StartEmpty();
      return ERROR_SUCCESS;
    }
    if (read.outcome == state_file::Outcome::Failed) {
      if (!unreadable_reported) {
        unreadable_reported = true;
        state_file::ReportProblem(state_file::Describe("settings store", path, read) +
                                  "; its settings are not used");
      }
      return ERROR_BADDB;
    }
    if (read.outcome == state_file::Outcome::Refused) return SetAside(read.reason);
    size_t nl = text.find('\n');
    uint64_t file_generation = 0;
    if (nl == std::string::npos ||
        !ParseHeader(std::string_view(text).substr(0, nl), &file_generation)) {
      return SetAside("not a settings store");
    }
    if (loaded && file_generation == generation) return ERROR_SUCCESS;
    Tree fresh;
    std::string why;
    if (!Parse(text, &fresh, &file_generation, &why)) return SetAside(why);
    tree = std::move(fresh);
    generation = file_generation;
    loaded = true;
    return ERROR_SUCCESS;
  }

  void StartEmpty() {
    tree = Tree();
    generation = 0;
    loaded = true;
  }

  // Keeps the user's file under a new name and starts empty; when it cannot
  // be moved, the store fails (ERROR_BADDB) rather than replace it. Another
  // program's store fails the same way without moving the file: its owner
  // keeps it aside and says so where its user looks (the service's event
  // log); moved first by a reader, it would vanish without a word there.
  uint32_t SetAside(const std::string& why) {
    const std::string path = FilePath();
    if (leaves_unusable_files) {
      if (!unreadable_reported) {
        unreadable_reported = true;
        state_file::ReportProblem("settings store " + path + ": refused, " + why +
                                  "; its settings are not used");
      }
      return ERROR_BADDB;
    }
    std::string kept;
    const int err = state_file::SetAside(path, "unusable", &kept);
    if (err == ENOENT) {  // another store moved it first
      StartEmpty();
      return ERROR_SUCCESS;
    }
    if (err != 0) {
      if (!unreadable_reported) {
        unreadable_reported = true;
        state_file::ReportProblem("settings store " + path + ": refused, " + why +
                                  "; it cannot be moved aside (" + std::strerror(err) +
                                  "), its settings are not used");
      }
      return ERROR_BADDB;
    }
    state_file::ReportProblem("settings store " + path + ": refused, " + why + "; kept as " + kept +
                              ", starting with empty settings");
    StartEmpty();
    return ERROR_SUCCESS;
  }

  // Takes the lock on the lock file that is at its path once locked: one
  // removed or replaced since it was opened is opened again, so that every
  // process locks the same file. False when no lock could be had (for a
  // write, *error says why).
  bool LockAtPath(bool for_write, FileLock* file_lock, uint32_t* error) {
    constexpr int kAttempts = 8;  // each a replacement raced in between
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      *error = OpenLockFile(for_write);
      if (*error != ERROR_SUCCESS) return false;
      if (!file_lock->Take(lock_fd.get(), for_write ? LOCK_EX : LOCK_SH)) {
        *error = ERROR_WRITE_FAULT;
        return false;
      }
      if (IsFileAt(lock_fd.get(), LockPath())) return true;
      file_lock->Release();
      lock_fd.Reset();
    }
    *error = ERROR_WRITE_FAULT;
    return false;
  }

  bool Stage(WriteStage stage) { return !hook || hook(stage); }

  // Removes the temporaries of writers that have gone (lock held). A writer
  // makes its temporary only while it holds the store's lock, so under the
  // lock none of ours is being written; one whose process no longer runs
  // cannot be written again by anyone and goes. One whose process id runs
  // stays: the id may have passed to another program, which might write
  // the file without taking our lock; it goes once that process has ended.
  void RemoveTemporariesOfGoneWriters() {
    UniqueFd dfd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = dfd ? ::fdopendir(dfd.get()) : nullptr;
    if (dir == nullptr) return;
    dfd.Release();  // the stream owns it now
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
      const pid_t owner = TemporaryOwner(entry->d_name);
      if (owner == 0 || owner == self) continue;
      if (::kill(owner, 0) != 0 && errno == ESRCH) {
        // A folder of that name is no temporary and stays (EISDIR).
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
    }
    ::closedir(dir);
  }

  // Writes the tree atomically (lock held).
  uint32_t Save(const Tree& t, uint64_t new_generation) {
    RemoveTemporariesOfGoneWriters();
    // A file the reader would refuse is never written: the change fails and
    // the last good file stays. The tree knows its size, so a refusal costs
    // no writing out.
    const size_t bytes = Header(new_generation).size() + t.text_bytes;
    std::string text;
    if (bytes <= kMaxStoreBytes) text = Serialize(t, new_generation);
    if (bytes > kMaxStoreBytes || text.size() > kMaxStoreBytes) {
      state_file::ReportProblemLimited(
          refusals,
          "settings store " + FilePath() + ": a change refused, it would make the store " +
              std::to_string(std::max(bytes, text.size())) + " bytes, over the limit of " +
              std::to_string(kMaxStoreBytes) + "; the store is kept as it was");
      return ERROR_NOT_ENOUGH_QUOTA;
    }
    // One temporary file per process: its name ends in the process id,
    // formatted by the C library so that a write takes the same steps
    // whatever the id's length.
    char pid[24];
    std::snprintf(pid, sizeof pid, ".%ld", static_cast<long>(::getpid()));
    std::string temp = directory + "/" + std::string(kTempName) + pid;
    UniqueFd fd;
    const state_file::Result created = state_file::CreateFresh(temp, 0600, &fd);
    if (!created.ok()) {
      state_file::ReportProblemLimited(refusals,
                                       state_file::Describe("settings store", temp, created));
      return created.error != 0 ? ErrnoToWin32(created.error) : ERROR_WRITE_FAULT;
    }
    // A failed step removes the temp file and reports the step's errno.
    auto discard_temp = [&temp] {
      const int err = errno;
      ::unlink(temp.c_str());
      return ErrnoToWin32(err);
    };
    if (!WriteAll(fd.get(), text)) return discard_temp();
    if (!Stage(WriteStage::TempWritten)) return ERROR_WRITE_FAULT;
    if (::fsync(fd.get()) != 0) return discard_temp();
    fd.Reset();
    if (!Stage(WriteStage::BeforeRename)) return ERROR_WRITE_FAULT;
    if (::rename(temp.c_str(), FilePath().c_str()) != 0) return discard_temp();
    UniqueFd dfd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
    return ERROR_SUCCESS;
  }

  // Runs a read-only operation on the current tree.
  template <typename Fn>
  uint32_t Read(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!file_backed()) return fn(tree);
    // A reader without the lock file still reads (the file is replaced
    // whole, never written in place).
    FileLock file_lock;
    uint32_t ignored = 0;
    (void)LockAtPath(false, &file_lock, &ignored);
    uint32_t rc = Refresh();
    if (rc != ERROR_SUCCESS) return rc;
    return fn(tree);
  }

  // Runs a modifying operation: fn(tree, &undo) returns a status and, when
  // it altered the tree, sets undo to what takes the change back (the key
  // count and the text size are put back here). A file-backed store changes
  // its tree in place; a change that is not written (refused, or the write
  // failed) is taken back, so the tree stays the file's without reading the
  // file again.
  template <typename Fn>
  uint32_t Modify(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex);
    Undo undo;
    if (!file_backed()) return fn(tree, &undo);
    FileLock file_lock;
    uint32_t rc = ERROR_SUCCESS;
    if (!LockAtPath(true, &file_lock, &rc)) return rc;
    rc = Refresh();
    if (rc != ERROR_SUCCESS) return rc;
    const size_t keys = tree.keys;
    const size_t text_bytes = tree.text_bytes;
    rc = fn(tree, &undo);
    if (!undo) return rc;
    if (rc == ERROR_SUCCESS) {
      uint64_t new_generation = 0;
      while (new_generation == 0 || new_generation == generation) {
        new_generation = kGenerationFloor + random() % kGenerationSpan;
      }
      rc = Save(tree, new_generation);
      if (rc == ERROR_SUCCESS) generation = new_generation;
    }
    if (rc != ERROR_SUCCESS) {
      undo(tree);
      tree.keys = keys;
      tree.text_bytes = text_bytes;
    }
    return rc;
  }

  // Creates or opens root\base\subkey.
  uint32_t CreateAt(const std::shared_ptr<Store>& self, Root root,
                    const std::vector<std::string>& base, uint32_t parent_access,
                    std::string_view subkey, uint32_t access, Key* out, bool* created);
  uint32_t OpenAt(const std::shared_ptr<Store>& self, Root root,
                  const std::vector<std::string>& base, std::string_view subkey, uint32_t access,
                  Key* out);
  uint32_t DeleteAt(Root root, const std::vector<std::string>& base, std::string_view subkey);

  static void FillKey(Key* out, const std::shared_ptr<Store>& store, Root root,
                      std::vector<std::string> folded_path, uint32_t access) {
    out->store_ = store;
    out->root_ = root;
    out->path_ = std::move(folded_path);
    out->access_ = access;
  }

  bool RefusedForRights(Root root, uint32_t access) {
    std::lock_guard<std::mutex> lock(mutex);
    return read_only[RootIndex(root)] && (access & kModifyingRights) != 0;
  }
};

uint32_t Store::Impl::CreateAt(const std::shared_ptr<Store>& self, Root root,
                               const std::vector<std::string>& base, uint32_t parent_access,
                               std::string_view subkey, uint32_t access, Key* out, bool* created) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> parts;
  if (!SplitPath(subkey, &parts)) return ERROR_INVALID_PARAMETER;
  if (RefusedForRights(root, access)) return ERROR_ACCESS_DENIED;
  std::vector<std::string> full = base;
  for (const std::string& p : parts) full.push_back(Fold(p));
  if (full.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;

  // Open when it exists; create only when it does not (a read-only root or
  // a parent without the create right refuses the creation).
  bool exists = false;
  uint32_t rc = Read([&](Tree& t) {
    Node* base_node = FindNode(t, root, base);
    if (base_node == nullptr) return ERROR_KEY_DELETED;
    exists = FindNode(t, root, full) != nullptr;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  bool made = false;
  if (!exists) {
    if ((parent_access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (read_only[RootIndex(root)]) return ERROR_ACCESS_DENIED;
    }
    rc = Modify([&](Tree& t, Undo* undo) {
      if (FindNode(t, root, base) == nullptr) return ERROR_KEY_DELETED;
      // The deepest key that exists, and the keys missing below it, counted
      // before any is made.
      size_t depth = base.size();
      Node* parent = FindNode(t, root, base);
      while (depth < full.size()) {
        Node* child = parent->Child(full[depth]);
        if (child == nullptr) break;
        parent = child;
        ++depth;
      }
      const size_t missing = full.size() - depth;
      if (missing == 0) return ERROR_SUCCESS;
      if (t.keys + missing > kMaxStoreKeys) {
        if (file_backed()) {
          state_file::ReportProblemLimited(
              refusals, "settings store " + FilePath() + ": a new key refused, the store holds " +
                            std::to_string(t.keys) + " keys, the most it keeps is " +
                            std::to_string(kMaxStoreKeys));
        }
        return ERROR_NOT_ENOUGH_QUOTA;
      }
      std::vector<std::string> parent_path(full.begin(),
                                           full.begin() + static_cast<ptrdiff_t>(depth));
      // Only the new leaf has a line of its own; the parent loses its line
      // when that line stood only for a key without subkeys.
      const bool parent_had_line = HasKeyLine(*parent);
      Node* n = parent;
      for (size_t i = parts.size() - missing; i < parts.size(); ++i) n = n->AddChild(parts[i]);
      t.keys += missing;
      t.text_bytes += KeyLineBytes(PathBytes(full));
      if (parent_had_line && !HasKeyLine(*parent)) {
        t.text_bytes -= KeyLineBytes(PathBytes(parent_path));
      }
      *undo = [root, parent_path, first = full[depth]](Tree& tree) {
        EraseChild(FindNode(tree, root, parent_path), first);
      };
      made = true;
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (created != nullptr) *created = made;
  FillKey(out, self, root, std::move(full), access);
  return ERROR_SUCCESS;
}

uint32_t Store::Impl::OpenAt(const std::shared_ptr<Store>& self, Root root,
                             const std::vector<std::string>& base, std::string_view subkey,
                             uint32_t access, Key* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> parts;
  if (!SplitPath(subkey, &parts)) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> full = base;
  for (const std::string& p : parts) full.push_back(Fold(p));
  uint32_t rc = Read([&](Tree& t) {
    if (FindNode(t, root, base) == nullptr) return ERROR_KEY_DELETED;
    return FindNode(t, root, full) != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (RefusedForRights(root, access)) return ERROR_ACCESS_DENIED;
  FillKey(out, self, root, std::move(full), access);
  return ERROR_SUCCESS;
}

uint32_t Store::Impl::DeleteAt(Root root, const std::vector<std::string>& base,
                               std::string_view subkey) {
  std::vector<std::string> parts;
  if (!SplitPath(subkey, &parts) || parts.empty()) return ERROR_INVALID_PARAMETER;
  if (RefusedForRights(root, DELETE_ACCESS)) return ERROR_ACCESS_DENIED;
  std::vector<std::string> parent_path = base;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent_path.push_back(Fold(parts[i]));
  std::string leaf = Fold(parts.back());
  return Modify([&](Tree& t, Undo* undo) {
    if (FindNode(t, root, base) == nullptr) return ERROR_KEY_DELETED;
    Node* parent = FindNode(t, root, parent_path);
    if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    Node* victim = parent->Child(leaf);
    if (victim == nullptr) return ERROR_FILE_NOT_FOUND;
    if (!victim->children.empty()) return ERROR_ACCESS_DENIED;
    // The victim's line and its values' go; its parent may be left without
    // subkeys, and so with a line of its own.
    std::vector<std::string> victim_path = parent_path;
    victim_path.push_back(leaf);
    size_t removed = KeyLineBytes(PathBytes(victim_path));
    for (const Value& v : victim->values) removed += ValueLineBytes(v);
    const bool parent_had_line = HasKeyLine(*parent);
    const ptrdiff_t at = victim - parent->children.data();
    Node kept = std::move(*victim);
    parent->children.erase(parent->children.begin() + at);
    --t.keys;
    t.text_bytes -= removed;
    if (!parent_had_line && HasKeyLine(*parent)) {
      t.text_bytes += KeyLineBytes(PathBytes(parent_path));
    }
    *undo = [root, parent_path, at, kept = std::move(kept)](Tree& tree) mutable {
      std::vector<Node>& children = FindNode(tree, root, parent_path)->children;
      children.insert(children.begin() + at, std::move(kept));
    };
    return ERROR_SUCCESS;
  });
}

std::shared_ptr<Store> Store::InMemory() {
  return std::shared_ptr<Store>(new Store(std::make_unique<Impl>()));
}

std::shared_ptr<Store> Store::AtDirectory(const std::string& directory) {
  auto impl = std::make_unique<Impl>();
  impl->directory = directory.empty() ? std::string(".") : directory;
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

std::shared_ptr<Store> Store::OfAnotherProgramAt(const std::string& directory) {
  std::shared_ptr<Store> store = AtDirectory(directory);
  store->impl_->leaves_unusable_files = true;
  return store;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() = default;

uint32_t Store::CreateKey(Root root, std::string_view subkey, uint32_t access, Key* out,
                          bool* created) {
  return impl_->CreateAt(shared_from_this(), root, {}, KEY_ALL_ACCESS, subkey, access, out,
                         created);
}

uint32_t Store::OpenKey(Root root, std::string_view subkey, uint32_t access, Key* out) {
  return impl_->OpenAt(shared_from_this(), root, {}, subkey, access, out);
}

uint32_t Store::DeleteKey(Root root, std::string_view subkey) {
  return impl_->DeleteAt(root, {}, subkey);
}

void Store::SetReadOnly(Root root, bool read_only) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->read_only[RootIndex(root)] = read_only;
}

bool Store::IsReadOnly(Root root) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->read_only[RootIndex(root)];
}

void Store::SetWriteFaultHook(std::function<bool(WriteStage)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

std::string Store::FilePath() const {
  return impl_->file_backed() ? impl_->FilePath() : std::string();
}

// ---- keys ---

Key::~Key() = default;
Key::Key(Key&& other) noexcept = default;
Key& Key::operator=(Key&& other) noexcept = default;

uint32_t Key::Close() {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  store_.reset();
  path_.clear();
  access_ = 0;
  return ERROR_SUCCESS;
}

uint32_t Key::CreateKey(std::string_view subkey, uint32_t access, Key* out, bool* created) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  return store_->impl_->CreateAt(store_, root_, path_, access_, subkey, access, out, created);
}

uint32_t Key::OpenKey(std::string_view subkey, uint32_t access, Key* out) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  return store_->impl_->OpenAt(store_, root_, path_, subkey, access, out);
}

uint32_t Key::DeleteKey(std::string_view subkey) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  return store_->impl_->DeleteAt(root_, path_, subkey);
}

namespace {

// Copies a value out with the length rules of QueryValue.
uint32_t CopyOut(const Value& v, uint32_t* type, uint8_t* data, uint32_t* length) {
  if (type != nullptr) *type = v.type;
  uint32_t size = static_cast<uint32_t>(v.data.size());
  if (data == nullptr) {
    if (length != nullptr) *length = size;
    return ERROR_SUCCESS;
  }
  if (*length < size) {
    *length = size;
    return ERROR_MORE_DATA;
  }
  if (size != 0) std::memcpy(data, v.data.data(), size);
  *length = size;
  return ERROR_SUCCESS;
}

uint32_t CopyName(const std::string& name, char* out, uint32_t* chars) {
  if (out == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (*chars <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *chars = static_cast<uint32_t>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t Key::QueryValue(std::string_view name, uint32_t* type, uint8_t* data,
                         uint32_t* length) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if (data != nullptr && length == nullptr) return ERROR_INVALID_PARAMETER;
  if ((access_ & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string folded = Fold(name);
  return store_->impl_->Read([&](Tree& t) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    Value* v = n->FindValue(folded);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    return CopyOut(*v, type, data, length);
  });
}

uint32_t Key::SetValue(std::string_view name, uint32_t type, const uint8_t* data,
                       uint32_t length) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if ((data == nullptr && length != 0) || name.size() > kMaxValueNameLength) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((access_ & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return store_->impl_->Modify([&](Tree& t, Undo* undo) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    // A key with subkeys gets a line of its own with its first value.
    if (!HasKeyLine(*n)) t.text_bytes += KeyLineBytes(PathBytes(path_));
    std::string folded = Fold(name);
    Value fresh{std::string(name), folded, type, std::vector<uint8_t>(data, data + length)};
    t.text_bytes += ValueLineBytes(fresh);
    Value* v = n->FindValue(folded);
    if (v == nullptr) {
      n->values.push_back(std::move(fresh));
      *undo = [root = root_, path = path_](Tree& tree) {
        FindNode(tree, root, path)->values.pop_back();
      };
      return ERROR_SUCCESS;
    }
    // The value keeps the spelling it was created with; the one replaced is
    // kept for the undo.
    t.text_bytes -= ValueLineBytes(*v);
    fresh.name = v->name;
    std::swap(*v, fresh);
    *undo = [root = root_, path = path_, old = std::move(fresh)](Tree& tree) mutable {
      std::swap(*FindNode(tree, root, path)->FindValue(old.folded), old);
    };
    return ERROR_SUCCESS;
  });
}

uint32_t Key::DeleteValue(std::string_view name) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if ((access_ & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string folded = Fold(name);
  return store_->impl_->Modify([&](Tree& t, Undo* undo) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    auto it = std::find_if(n->values.begin(), n->values.end(),
                           [&](const Value& v) { return v.folded == folded; });
    if (it == n->values.end()) return ERROR_FILE_NOT_FOUND;
    t.text_bytes -= ValueLineBytes(*it);
    const ptrdiff_t at = it - n->values.begin();
    Value kept = std::move(*it);
    n->values.erase(it);
    // A key with subkeys loses its line with its last value.
    if (!HasKeyLine(*n)) t.text_bytes -= KeyLineBytes(PathBytes(path_));
    *undo = [root = root_, path = path_, at, kept = std::move(kept)](Tree& tree) mutable {
      std::vector<Value>& values = FindNode(tree, root, path)->values;
      values.insert(values.begin() + at, std::move(kept));
    };
    return ERROR_SUCCESS;
  });
}

uint32_t Key::EnumKey(uint32_t index, char* name, uint32_t* name_chars) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr || name_chars == nullptr) return ERROR_INVALID_PARAMETER;
  if ((access_ & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  return store_->impl_->Read([&](Tree& t) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    if (index >= n->children.size()) return ERROR_NO_MORE_ITEMS;
    return CopyName(n->children[index].name, name, name_chars);
  });
}

uint32_t Key::EnumKey(uint32_t index, std::string* name) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if ((access_ & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  return store_->impl_->Read([&](Tree& t) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    if (index >= n->children.size()) return ERROR_NO_MORE_ITEMS;
    *name = n->children[index].name;
    return ERROR_SUCCESS;
  });
}

uint32_t Key::EnumValue(uint32_t index, char* name, uint32_t* name_chars, uint32_t* type,
                        uint8_t* data, uint32_t* length) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr || name_chars == nullptr || (data != nullptr && length == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((access_ & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return store_->impl_->Read([&](Tree& t) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    if (index >= n->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = n->values[index];
    uint32_t rc = CopyName(v.name, name, name_chars);
    if (rc != ERROR_SUCCESS) return rc;
    return CopyOut(v, type, data, length);
  });
}

uint32_t Key::EnumValue(uint32_t index, std::string* name) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if ((access_ & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return store_->impl_->Read([&](Tree& t) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    if (index >= n->values.size()) return ERROR_NO_MORE_ITEMS;
    *name = n->values[index].name;
    return ERROR_SUCCESS;
  });
}

uint32_t Key::QueryInfo(KeyInfo* info) const {
  if (store_ == nullptr) return ERROR_INVALID_HANDLE;
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  if ((access_ & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return store_->impl_->Read([&](Tree& t) {
    Node* n = FindNode(t, root_, path_);
    if (n == nullptr) return ERROR_KEY_DELETED;
    KeyInfo result;
    result.subkeys = static_cast<uint32_t>(n->children.size());
    for (const Node& c : n->children) {
      result.max_subkey_name_length =
          std::max(result.max_subkey_name_length, static_cast<uint32_t>(c.name.size()));
    }
    result.values = static_cast<uint32_t>(n->values.size());
    for (const Value& v : n->values) {
      result.max_value_name_length =
          std::max(result.max_value_name_length, static_cast<uint32_t>(v.name.size()));
      result.max_value_data_length =
          std::max(result.max_value_data_length, static_cast<uint32_t>(v.data.size()));
    }
    *info = result;
    return ERROR_SUCCESS;
  });
}

uint32_t Key::SetDword(std::string_view name, uint32_t value) const {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, REG_DWORD, b, 4);
}

uint32_t Key::SetQword(std::string_view name, uint64_t value) const {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, REG_QWORD, b, 8);
}

uint32_t Key::SetString(std::string_view name, std::string_view value) const {
  std::vector<uint8_t> bytes(value.begin(), value.end());
  bytes.push_back(0);
  return SetValue(name, REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t Key::SetMultiString(std::string_view name, const std::vector<std::string>& values) const {
  std::vector<uint8_t> bytes;
  for (const std::string& v : values) {
    if (v.empty()) return ERROR_INVALID_PARAMETER;  // an empty string would end the list
    bytes.insert(bytes.end(), v.begin(), v.end());
    bytes.push_back(0);
  }
  bytes.push_back(0);
  return SetValue(name, REG_MULTI_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t Key::QueryDword(std::string_view name, uint32_t* value) const {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  uint8_t b[4];
  uint32_t type = 0;
  uint32_t length = sizeof b;
  uint32_t rc = QueryValue(name, &type, b, &length);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || length != 4) return ERROR_INVALID_DATA;
  *value = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return ERROR_SUCCESS;
}

uint32_t Key::QueryQword(std::string_view name, uint64_t* value) const {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  uint8_t b[8];
  uint32_t type = 0;
  uint32_t length = sizeof b;
  uint32_t rc = QueryValue(name, &type, b, &length);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_QWORD || length != 8) return ERROR_INVALID_DATA;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  *value = v;
  return ERROR_SUCCESS;
}

namespace {

// Reads a whole value of any size; the size may change between the two
// queries when another writer is active, so it retries on 234.
uint32_t QueryWhole(const Key& key, std::string_view name, uint32_t* type,
                    std::vector<uint8_t>* bytes) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t length = 0;
    uint32_t rc = key.QueryValue(name, type, nullptr, &length);
    if (rc != ERROR_SUCCESS) return rc;
    bytes->assign(length + 1u, 0);
    rc = key.QueryValue(name, type, bytes->data(), &length);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return rc;
    bytes->resize(length);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

uint32_t Key::QueryString(std::string_view name, std::string* value) const {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  uint32_t rc = QueryWhole(*this, name, &type, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  if (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  value->assign(bytes.begin(), bytes.end());
  return ERROR_SUCCESS;
}

uint32_t Key::QueryMultiString(std::string_view name, std::vector<std::string>* values) const {
  if (values == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  uint32_t rc = QueryWhole(*this, name, &type, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  values->clear();
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = start;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    if (end == start) break;  // the empty string ends the list
    values->emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start),
                         bytes.begin() + static_cast<ptrdiff_t>(end));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// ---- the process's store --------------------------------------------------

namespace {

std::mutex& ProcessStoreMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Store>& ProcessStoreSlot() {
  static std::shared_ptr<Store>* slot = new std::shared_ptr<Store>();
  return *slot;
}

}  // namespace

std::shared_ptr<Store> ProcessStore() {
  std::lock_guard<std::mutex> lock(ProcessStoreMutex());
  std::shared_ptr<Store>& slot = ProcessStoreSlot();
  if (slot == nullptr) slot = Store::AtDirectory(paths::StateRoot());
  return slot;
}

void SetProcessStore(std::shared_ptr<Store> store) {
  std::lock_guard<std::mutex> lock(ProcessStoreMutex());
  ProcessStoreSlot() = std::move(store);
}

ScopedProcessStore::ScopedProcessStore(std::shared_ptr<Store> store) {
  std::lock_guard<std::mutex> lock(ProcessStoreMutex());
  previous_ = ProcessStoreSlot();
  ProcessStoreSlot() = std::move(store);
}

ScopedProcessStore::~ScopedProcessStore() {
  std::lock_guard<std::mutex> lock(ProcessStoreMutex());
  ProcessStoreSlot() = std::move(previous_);
}

}  // namespace plat::registry
