// Writing JSON documents: the one escaping rule every text value goes through.
#ifndef NIMBRET_UTILS_JSON_H
#define NIMBRET_UTILS_JSON_H

#include <string>

namespace NIMBRET {
namespace UTILS {

// `text` as a JSON string, quotes included. Quotes, backslashes, control
// bytes and bytes past ASCII are written as escapes, so the document stays
// valid whatever bytes a peer or a setting put in the text.
std::string json_string(const std::string& text);

}  // namespace UTILS
}  // namespace NIMBRET

#endif  // NIMBRET_UTILS_JSON_H
