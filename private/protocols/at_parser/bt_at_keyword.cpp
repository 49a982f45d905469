// Keyword automaton of the AT parser: a character trie over the response
// keywords, built at compile time into one constant table.
#include <array>
#include <cstddef>

#include "private/protocols/at_parser/bt_at_internal.h"

namespace {

struct KeywordDef {
  const char* text;  // upper case, as the gateway writes it
  AT_KEYWORD_TYPE type;
};

constexpr KeywordDef kKeywords[] = {
    {"CALL", AT_KEYWORD_CALL},
    {"ERROR", AT_KEYWORD_ERROR},
    {"OK", AT_KEYWORD_OK},
    {"NO CARRIER", AT_KEYWORD_NO_CARRIER},
    {"BUSY", AT_KEYWORD_BUSY},
    {"NO ANSWER", AT_KEYWORD_NO_ANSWER},
    {"DELAYED", AT_KEYWORD_DELAYED},
    {"BLACKLISTED", AT_KEYWORD_BLACKLISTED},
    {"RING", AT_KEYWORD_RING},
    {"+CCWA:", AT_KEYWORD_CCWA},
    {"+CIND:", AT_KEYWORD_CIND},
    {"+CLCC:", AT_KEYWORD_CLCC},
    {"+CHLD:", AT_KEYWORD_CHLD},
    {"+COPS:", AT_KEYWORD_COPS},
    {"+CME ERROR:", AT_KEYWORD_CME_ERROR},
    {"+CLIP:", AT_KEYWORD_CLIP},
    {"+CIEV:", AT_KEYWORD_CIEV},
    {"+CNUM:", AT_KEYWORD_CNUM},
    {"+BINP:", AT_KEYWORD_BINP},
    {"+BVRA:", AT_KEYWORD_BVRA},
    {"+BRSF:", AT_KEYWORD_BRSF},
    {"+VGM:", AT_KEYWORD_VGM},
    {"+VGS:", AT_KEYWORD_VGS},
    {"+VGM=", AT_KEYWORD_VGM_SET},
    {"+VGS=", AT_KEYWORD_VGS_SET},
    {"+BSIR:", AT_KEYWORD_BSIR},
    {"+BTRH:", AT_KEYWORD_BTRH},
    {"+BCS:", AT_KEYWORD_BCS},
    {"+BIND:", AT_KEYWORD_BIND},
    {"CALLSETUP", AT_KEYWORD_CALLSETUP},
    {"CALL_SETUP", AT_KEYWORD_CALL_SETUP},
    {"SERVICE", AT_KEYWORD_SERVICE},
    {"SIGNAL", AT_KEYWORD_SIGNAL},
    {"ROAM", AT_KEYWORD_ROAM},
    {"BATTCHG", AT_KEYWORD_BATTCHG},
    {"CALLHELD", AT_KEYWORD_CALLHELD},
};

// A node holds the keyword that ends at it (AT_KEYWORD_NONE when none) and a
// contiguous run of edges to its children.
struct TrieNode {
  AT_KEYWORD_TYPE keyword;
  uint8_t edge_count;
  uint16_t first_edge;
};

struct TrieEdge {
  uint8_t ch;
  uint16_t child;
};

constexpr size_t kMaxNodes = 256;
constexpr size_t kMaxChildren = 16;

struct Trie {
  std::array<TrieNode, kMaxNodes> nodes{};
  std::array<TrieEdge, kMaxNodes> edges{};
  uint16_t node_count = 0;
  uint16_t edge_count = 0;
};

constexpr Trie BuildTrie() {
  // First a plain trie with a fixed child array per node, then the edges of
  // each node laid out one after another.
  struct Plain {
    AT_KEYWORD_TYPE keyword = AT_KEYWORD_NONE;
    uint8_t count = 0;
    std::array<uint8_t, kMaxChildren> ch{};
    std::array<uint16_t, kMaxChildren> child{};
  };
  std::array<Plain, kMaxNodes> plain{};
  uint16_t count = 1;
  for (const KeywordDef& kw : kKeywords) {
    uint16_t node = 0;
    for (const char* p = kw.text; *p != '\0'; ++p) {
      const uint8_t c = static_cast<uint8_t>(*p);
      uint16_t next = 0;
      for (uint8_t e = 0; e < plain[node].count; ++e) {
        if (plain[node].ch[e] == c) next = plain[node].child[e];
      }
      if (next == 0) {
        next = count++;
        const uint8_t slot = plain[node].count++;
        plain[node].ch[slot] = c;  // out of range here fails the build
        plain[node].child[slot] = next;
      }
      node = next;
    }
    plain[node].keyword = kw.type;
  }

  Trie trie;
  trie.node_count = count;
  uint16_t edge = 0;
  for (uint16_t n = 0; n < count; ++n) {
    trie.nodes[n] = TrieNode{plain[n].keyword, plain[n].count, edge};
    for (uint8_t e = 0; e < plain[n].count; ++e) {
      trie.edges[edge++] = TrieEdge{plain[n].ch[e], plain[n].child[e]};
    }
  }
  trie.edge_count = edge;
  return trie;
}

constexpr Trie kTrie = BuildTrie();
static_assert(kTrie.node_count < kMaxNodes, "keyword trie table too small");
static_assert(kTrie.edge_count + 1 == kTrie.node_count, "keyword trie is not a tree");

// Child of a node for a character, 0 (the root, never a child) when none.
inline uint16_t Child(uint16_t node, uint8_t c) {
  const TrieNode& n = kTrie.nodes[node];
  for (uint16_t e = n.first_edge; e < n.first_edge + n.edge_count; ++e) {
    if (kTrie.edges[e].ch == c) return kTrie.edges[e].child;
  }
  return 0;
}

}  // namespace

uint16_t at_keyword_scan(const uint8_t* text, uint16_t index, uint16_t end, uint16_t limit,
                         AT_KEYWORD_TYPE* type, uint16_t* next_index) {
  if (end > limit) end = limit;
  *type = AT_KEYWORD_NONE;
  *next_index = index;
  if (index >= end) return AT_PARSER_RESULT_INCOMPLETE;
  if (text == nullptr) return AT_PARSER_RESULT_NO_KEYWORD;

  AT_KEYWORD_TYPE found = AT_KEYWORD_NONE;
  uint16_t found_end = limit;
  uint16_t node = 0;
  uint16_t i = index;
  while (i < end) {
    uint8_t c = text[i++];
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    const uint16_t next = Child(node, c);
    if (next != 0) {
      node = next;
      const AT_KEYWORD_TYPE kw = kTrie.nodes[node].keyword;
      if (kw != AT_KEYWORD_NONE) {
        found = kw;
        found_end = i;
        // "CALL" may still grow into one of the indicator names.
        if (kw != AT_KEYWORD_CALL) break;
      }
      continue;
    }
    if (at_is_blank(c)) continue;  // a blank between the characters is skipped
    break;
  }

  // A keyword that ends the text may still be the start of a longer line
  // (or of a longer keyword): not complete yet.
  if (found == AT_KEYWORD_NONE || found_end == limit) {
    *next_index = i;
    return i == end ? AT_PARSER_RESULT_INCOMPLETE : AT_PARSER_RESULT_NO_KEYWORD;
  }
  *type = found;
  *next_index = found_end;
  return AT_PARSER_RESULT_SUCCESS;
}

uint16_t BT_at_find_at_keyword_type(AT_PARSER_RESULT* record) {
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "Entered BT_at_find_at_keyword_type()\n");
  uint16_t ret = AT_PARSER_RESULT_NO_KEYWORD;
  if (record != nullptr) {
    const uint16_t end =
        record->end_index < record->index_limit ? record->end_index : record->index_limit;
    if (record->current_index >= end) {
      ret = AT_PARSER_RESULT_INCOMPLETE;
    } else {
      AT_KEYWORD_TYPE type = AT_KEYWORD_NONE;
      uint16_t next = record->current_index;
      ret = at_keyword_scan(record->text, record->current_index, end, record->index_limit, &type,
                            &next);
      // The consumed count follows the index (back to the keyword's end on success).
      if (next >= record->current_index) {
        record->consumed = static_cast<uint16_t>(record->consumed + (next - record->current_index));
      }
      record->current_index = next;
      record->keyword_type = type;
    }
  }
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "Returning from BT_at_find_at_keyword_type() 0x%04X\n", ret);
  return ret;
}
