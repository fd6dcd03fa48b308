// Copies a text into a null-terminated heap buffer that the caller releases
// with free(): the form in which the HTTP clients hand replies over.
#ifndef NIMBRET_DHT_UTILS_HEAP_TEXT_H
#define NIMBRET_DHT_UTILS_HEAP_TEXT_H

#include <cstdlib>
#include <cstring>
#include <string>

// Null when memory cannot be had.
static inline char* to_heap_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

#endif  // NIMBRET_DHT_UTILS_HEAP_TEXT_H
