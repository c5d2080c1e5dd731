// CCOPParser_T<N>: splits a byte stream into lines and dispatches each line
// through the derived class's message map of up to N key layers
// ("Key: value" lines for N = 1).
// Threading: one parser belongs to one connection, used by one thread at a time.
#pragma once

#include <strings.h>
#include <cassert>
#include <cstring>
#include <string>

// The part of a message-map entry the line dispatcher reads: N key names and
// how many of them must match (0 ends the map).
template <unsigned N>
struct COPMapEntryHead {
  const char* names[N];
  unsigned layers;
};

// A full entry of a derived class T: the head plus T's member handler, which
// receives the entry's names, the value and its length.
template <class T, unsigned N>
struct COPMapEntry : COPMapEntryHead<N> {
  bool (T::*handler)(const char* const* names, const char* value, unsigned long length);
};

// Blanks, tabs, carriage returns and line feeds: what is trimmed off tokens.
inline bool IsCopSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline void TrimCopSpace(const char*& begin, const char*& end) {
  while (begin < end && IsCopSpace(*begin)) ++begin;
  while (end > begin && IsCopSpace(end[-1])) --end;
}

template <unsigned N>
class CCOPParser_T {
 public:
  CCOPParser_T() = default;
  virtual ~CCOPParser_T() = default;

  // The first entry of the derived class's map and the size of one entry;
  // null when there is no map.
  virtual const COPMapEntryHead<N>* GetParserMessageMap(unsigned long& entry_size) const {
    entry_size = 0;
    return nullptr;
  }
  // Runs the handler of map entry `index`.
  virtual bool OnParserMessage(unsigned long index, const char* value, unsigned long length) { return false; }

  // Takes complete lines from the block and hands each to ParserLine. Answers
  // where taking stopped: the end of the block (a partial line waits in the
  // line buffer), or just past the line after which ParserLine set the stop
  // flag. With the stop flag already set nothing is taken.
  virtual const char* ParserMessage(const char* data, unsigned long length) {
    if (m_stop) return data;
    const char* p = data;
    const char* end = data + length;
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(p, m_delimiter, static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        m_line.append(p, static_cast<size_t>(end - p));
        return end;
      }
      m_line.append(p, static_cast<size_t>(nl - p));
      p = nl + 1;
      ParserLine(m_line);
      m_line.clear();
      if (m_stop) return p;
    }
  }

  // Dispatches one line (without its '\n') through the message map; answers
  // the fired handler's result, false when none fired.
  virtual bool ParserLine(const std::string& line) {
    unsigned long entry_size = 0;
    const COPMapEntryHead<N>* map = GetParserMessageMap(entry_size);
    if (map == nullptr) return false;
    const char* base = reinterpret_cast<const char*>(map);
    auto entry = [&](unsigned long i) { return reinterpret_cast<const COPMapEntryHead<N>*>(base + i * entry_size); };
    unsigned long count = 0;
    while (entry(count)->layers != 0) ++count;
    if (count == 0) return false;

    // Candidates still in the race, by index; a small fixed set keeps this
    // allocation-free for the maps this parser is used with.
    constexpr unsigned long kMaxEntries = 64;
    assert(count <= kMaxEntries);
    bool alive[kMaxEntries];
    for (unsigned long i = 0; i < count; ++i) alive[i] = true;

    const char* pos = line.data();
    const char* line_end = line.data() + line.size();
    for (unsigned layer = 0;; ++layer) {
      const char* sep = static_cast<const char*>(memchr(pos, m_separator, static_cast<size_t>(line_end - pos)));
      const char* tok_begin = pos;
      const char* tok_end = sep ? sep : line_end;
      TrimCopSpace(tok_begin, tok_end);
      size_t tok_len = static_cast<size_t>(tok_end - tok_begin);
      bool any = false;
      for (unsigned long i = 0; i < count; ++i) {
        if (!alive[i]) continue;
        const COPMapEntryHead<N>* e = entry(i);
        assert(e->layers <= N);
        if (layer >= N || e->layers <= layer) {
          alive[i] = false;
          continue;
        }
        const char* name = e->names[layer];
        if (name == nullptr || strlen(name) != tok_len || strncasecmp(name, tok_begin, tok_len) != 0) {
          alive[i] = false;
          continue;
        }
        if (e->layers == layer + 1) {
          const char* value = sep ? sep + 1 : line.data();
          unsigned long value_len = static_cast<unsigned long>(line_end - value);
          return OnParserMessage(i, value, value_len);
        }
        any = true;
      }
      if (!any || sep == nullptr) return false;
      pos = sep + 1;
    }
  }

 protected:
  bool m_stop = false;      // while set, ParserMessage takes no more lines
  char m_delimiter = '\n';  // ends a line
  char m_separator = ':';   // ends a key layer within a line
  std::string m_line;       // the current, not yet complete line
};
